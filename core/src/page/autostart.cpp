#include "page/autostart.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "state/atomic_file.h"

namespace hand {

namespace {

std::filesystem::path config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home == '/' ? home : "/") / ".config";
}

// One argument of Exec: quoted, with the characters the entry format reserves escaped; then
// the backslashes escaped once more for the string value of the key file.
std::string exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char ch : arg) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') quoted += '\\';
    if (ch == '%') quoted += '%';
    quoted += ch;
  }
  quoted += '"';
  std::string out;
  for (char ch : quoted) {
    if (ch == '\\') out += '\\';
    if (ch == '\n') {
      out += "\\n";
      continue;
    }
    out += ch;
  }
  return out;
}

}  // namespace

std::filesystem::path autostart_entry_path() {
  return config_home() / "autostart" / (std::string(APP_ID) + ".desktop");
}

std::string autostart_entry_text(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tembrel助手\n"
         "Exec=" +
         exec_argument(program.string()) +
         " --hidden\n"
         "Icon=" +
         std::string(APP_ID) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_enabled() {
  std::ifstream in(autostart_entry_path());
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

std::optional<std::string> set_autostart(bool on, const std::filesystem::path& program) {
  const auto path = autostart_entry_path();
  std::error_code ec;
  if (!on) {
    std::filesystem::remove(path, ec);
    if (ec) return ec.message();
    return std::nullopt;
  }
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return ec.message();
  const auto tmp = path.parent_path() / (path.filename().string() + ".tmp");
  if (auto err = write_file_synced(tmp, autostart_entry_text(program))) return err.message();
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp);
    return ec.message();
  }
  return std::nullopt;
}

}  // namespace hand
