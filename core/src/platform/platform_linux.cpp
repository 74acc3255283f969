#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/platform.h"
#include "util/utf8.h"

namespace hand::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> passwd_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<std::size_t>(size));
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return std::nullopt;
  if (pw.pw_dir == nullptr || pw.pw_dir[0] != '/') return std::nullopt;
  return fs::path(pw.pw_dir);
}

}  // namespace

std::optional<fs::path> home_folder() {
  if (auto h = env_text("HOME"); h && !h->empty() && (*h)[0] == '/') return fs::path(*h);
  return passwd_home();
}

std::optional<fs::path> config_home() {
  if (auto x = env_text("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') return fs::path(*x);
  if (auto h = home_folder()) return *h / ".config";
  return std::nullopt;
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::optional<std::string> node_name() {
  utsname u{};
  if (uname(&u) != 0) return std::nullopt;
  std::string name(u.nodename);
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::optional<fs::path> program_file() { return canonical("/proc/self/exe"); }

std::optional<fs::path> canonical(const fs::path& p) {
  std::error_code ec;
  return platform::canonical(p, ec);
}

std::optional<fs::path> canonical(const fs::path& p, std::error_code& ec) {
  ec.clear();
  // c_str() would silently cut the path at a NUL and name its beginning instead.
  if (p.native().find('\0') != std::string::npos) {
    ec = std::error_code(EINVAL, std::system_category());
    return std::nullopt;
  }
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) {
    ec = std::error_code(errno, std::system_category());
    return std::nullopt;
  }
  fs::path out(r);
  std::free(r);
  return out;
}

void secure_random(std::uint8_t* out, std::size_t n) {
  std::memset(out, 0, n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  if (got == n) return;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
}

std::string os_pretty_name(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    std::ifstream in(file);
    if (!in) continue;  // the first file that exists is the only one read
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string pretty = line.substr(12);
      if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\'') && pretty.back() == pretty.front()) {
        pretty = pretty.substr(1, pretty.size() - 2);
      }
      if (!pretty.empty()) return pretty;
      break;
    }
    break;
  }
  return "Linux";
}

std::string os_version_text() {
  utsname u{};
  if (uname(&u) != 0) return "Unknown Linux";
  const std::string pretty = os_pretty_name({"/etc/os-release", "/usr/lib/os-release"});
  return lossy_utf8(std::string("Linux ") + u.release + " (" + pretty + ")");
}

std::string login_name() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<std::size_t>(size));
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr || pw.pw_name == nullptr) {
    return "unknown";
  }
  std::string name(pw.pw_name);
  if (name.empty() || !is_valid_utf8(name)) return "unknown";
  return name;
}

int process_id() { return static_cast<int>(::getpid()); }

}  // namespace hand::platform
