#pragma once
// The persisted settings ("config.json"): the record, its strict reader and byte-exact writer.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace hand {

enum class Mode { folders, full };
enum class CommandPolicy { auto_run, ask, off };

std::string_view mode_name(Mode m);              // "folders" / "full"
std::string_view policy_name(CommandPolicy p);   // "auto" / "ask" / "off"

struct Root {
  std::string path;
  bool write = false;
  bool operator==(const Root&) const = default;
};

struct Config {
  std::string server;
  std::optional<std::string> token;
  std::optional<std::string> device_id;
  std::string device_name;
  std::optional<std::string> account;
  Mode mode = Mode::folders;
  std::vector<Root> roots;
  CommandPolicy commands = CommandPolicy::auto_run;
  bool paused = false;
  bool sandbox = true;
  bool autostart = false;
  std::string machine_id;
  bool operator==(const Config&) const = default;
};

// The record with every key at its default (`device_name` is the caller's business).
Config default_config();

// TEMBREL_HAND_SERVER when set and valid UTF-8 (even empty), else the built-in address.
std::string default_server_url();

Config clone_config(const Config& c);

// Parses the text of "config.json" by the strict rules; none when anything is invalid.
std::optional<Config> parse_config(std::string_view text);

// The exact bytes that save_config writes.
std::string serialize_config(const Config& c);

// A failure of save_config: the message (folder text or the file-system error's message)
// and the file-system error itself.
struct SaveError {
  std::string message;
  std::error_code code;
};

// Writes "config.json" in `folder` through a temporary file and a rename.
std::optional<SaveError> save_config(const std::filesystem::path& folder, const Config& c);

}  // namespace hand
