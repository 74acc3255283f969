#include "state/state.h"

#include <fstream>
#include <sstream>

#include "platform/platform.h"
#include "state/atomic_file.h"
#include "util/utf8.h"

namespace hand {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MACHINE_ID_MIN_BYTES = 16;

fs::path choose_data_dir(std::optional<fs::path> given) {
  fs::path dir;
  if (given) {
    dir = *given;
  } else if (const char* env = std::getenv("TEMBREL_HAND_DIR"); env != nullptr && is_valid_utf8(env)) {
    dir = env;
  } else if (auto base = platform::config_home()) {
    dir = *base / "tembrel-assistant";
  } else {
    dir = fs::path(".") / "tembrel-assistant";
  }
  // Made absolute once, so that later changes of the working folder cannot move it.
  // An empty value names the current folder (fs::absolute refuses an empty path).
  std::error_code ec;
  // Not normalised: ".." after a link names what the system finds there, not what is left
  // when the link's name is struck out on paper.
  fs::path abs = dir.empty() ? fs::current_path(ec) : fs::absolute(dir, ec);
  if (ec) return dir;
  fs::path out;
  for (const fs::path& part : abs) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

// The file's bytes; none when it cannot be opened or read.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string new_machine_id() {
  std::uint8_t bytes[16];
  platform::secure_random(bytes, sizeof bytes);
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (std::uint8_t b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 0xF];
  }
  return id;
}

// An invalid file is kept aside before the defaults replace it, so a hand-edited file with a
// typo does not silently lose the token and the granted folders for good.
void keep_invalid_file(const fs::path& dir) {
  std::error_code ec;
  fs::rename(dir / "config.json", dir / "config.json.bad", ec);
}

Config defaults_with_host_name() {
  Config c = default_config();
  c.device_name = default_device_name();
  return c;
}

}  // namespace

std::string default_device_name() {
  std::optional<std::string> name = platform::host_name();
  if (!name) name = platform::node_name();
  if (!name) name = "LocalHost";
  std::string cut = first_chars(trim_unicode_ws(*name), DEVICE_NAME_MAX_CHARS);
  if (cut.empty()) return "我的电脑";
  return cut;
}

Config config_snapshot(const CoreState& core) {
  std::shared_lock lock(core.config_mu);
  return clone_config(core.config);
}

Core init_core_state(std::optional<fs::path> data_folder) {
  // OpenSSL 3 initialises its single default provider on first use; nothing to install.
  auto core = std::make_shared<CoreState>();
  core->data_dir = choose_data_dir(std::move(data_folder));
  // Copies of the settings (with the token) that a killed run left behind.
  remove_stale_temporary_files(core->data_dir);

  Config config;
  const fs::path file = core->data_dir / "config.json";
  std::optional<Config> parsed;
  if (auto text = read_file(file)) {
    if (is_valid_utf8(*text)) parsed = parse_config(*text);
    if (!parsed) keep_invalid_file(core->data_dir);
  }
  config = parsed ? std::move(*parsed) : defaults_with_host_name();

  if (config.machine_id.size() < MACHINE_ID_MIN_BYTES) {
    config.machine_id = new_machine_id();
    (void)save_config(core->data_dir, config);
  }

  core->status = config.token ? Status{StatusConnecting{0, std::nullopt}} : Status{StatusLoggedOut{}};
  core->paused.store(config.paused);
  core->config = std::move(config);
  return core;
}

}  // namespace hand
