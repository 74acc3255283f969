#pragma once
// Start at login: the XDG autostart entry of the user, which starts the program hidden.
#include <filesystem>
#include <optional>
#include <string>

namespace hand {

inline constexpr const char* APP_ID = "com.quillomere.tembrel-assistant";

// "$XDG_CONFIG_HOME/autostart/com.quillomere.tembrel-assistant.desktop" (else under ~/.config).
std::filesystem::path autostart_entry_path();

// The entry's text: launches `program` with the one argument "--hidden".
std::string autostart_entry_text(const std::filesystem::path& program);

// Whether the entry exists and is not hidden; any failure reads as off.
bool autostart_enabled();

// Writes (on) or removes (off) the entry; the error text on failure.
std::optional<std::string> set_autostart(bool on, const std::filesystem::path& program);

}  // namespace hand
