#pragma once
// The platform layer: what the agent needs of the operating system, in Linux terms.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace hand::platform {

// $XDG_CONFIG_HOME when absolute, else ~/.config; none when neither can be formed.
std::optional<std::filesystem::path> config_home();

// The user's profile folder: $HOME when absolute, else the password database; none otherwise.
std::optional<std::filesystem::path> home_folder();

// gethostname, then uname's nodename; none when both fail or give invalid UTF-8.
std::optional<std::string> host_name();
std::optional<std::string> node_name();

// realpath of /proc/self/exe.
std::optional<std::filesystem::path> program_file();

// Fills `out` from getrandom(2); falls back to /dev/urandom; leaves zeros on total failure.
void secure_random(std::uint8_t* out, std::size_t n);

// "Linux {release} ({PRETTY_NAME})", else "Unknown Linux".
std::string os_version_text();
// PRETTY_NAME of the first of `files` that exists, read alone (os-release(5) order); "Linux"
// when it names none or no file exists.
std::string os_pretty_name(const std::vector<std::filesystem::path>& files);

// Login name of the user the agent runs as; "unknown" when it cannot be read.
std::string login_name();

int process_id();

// Canonical form: every link followed; none when the path does not exist.
std::optional<std::filesystem::path> canonical(const std::filesystem::path& p);
// The same, with the reason of a failure in `ec`.
std::optional<std::filesystem::path> canonical(const std::filesystem::path& p, std::error_code& ec);

}  // namespace hand::platform
