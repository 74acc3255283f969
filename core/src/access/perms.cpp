#include "access/perms.h"

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/platform.h"
#include "state/fs_values.h"
#include "state/state.h"
#include "util/utf8.h"

namespace hand {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ROOT_MARK = "/";  // stands for the root in a component list

const char* const MSG_BAD_CHAR = "路径里有非法字符";
const char* const MSG_BAD_PATH = "路径无效:";
const char* const MSG_OWN_READ = "这是「Tembrel助手」自己的配置,不能访问";
const char* const MSG_OUTSIDE_READ =
    " 不在你授权给Tembrel的文件夹里。可以在「Tembrel助手」客户端里添加这个文件夹,或者改成「整台电脑」";
const char* const MSG_OWN_WRITE = "这是「Tembrel助手」自己的配置,不能修改";
const char* const MSG_READ_ONLY = " 所在的文件夹是只读授权,Tembrel不能修改。可以在客户端里把它改成「可写」";
const char* const MSG_OUTSIDE_WRITE = " 不在你授权给Tembrel的文件夹里";
const char* const MSG_ROOT_OR_HOME = "不能删除或移走磁盘根目录 / 主目录";
const char* const MSG_GRANTED_ITSELF = "这是授权给Tembrel的文件夹本身,不能删除或移走(要撤销授权请在客户端里移除它)";
const char* const MSG_HOLDS_OWN = "这里面有「Tembrel助手」自己的配置,不能删除或移走";
const char* const MSG_NO_ROOTS = "还没有授权任何文件夹:请先在「Tembrel助手」客户端里添加一个文件夹";
const char* const MSG_NO_WORK_DIR = "工作目录不存在:";

OpError denied(std::string message) { return OpError{std::move(message), "denied"}; }

std::string display(const fs::path& p) { return lossy_utf8(p.native()); }

// Names of a path without empty and "." parts; a leading "/" gives ROOT_MARK first.
std::vector<std::string_view> components(const fs::path& p) {
  const std::string_view s = p.native();
  std::vector<std::string_view> out;
  if (!s.empty() && s.front() == '/') out.push_back(ROOT_MARK);
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t end = s.find('/', pos);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view name = s.substr(pos, end - pos);
    if (!name.empty() && name != ".") out.push_back(name);
    pos = end + 1;
  }
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// "/" (or nothing at all): the only path on Linux without a parent.
bool has_no_parent(const fs::path& p) {
  const auto c = components(p);
  return c.empty() || (c.size() == 1 && c.front() == ROOT_MARK);
}

bool is_protected(const AccessScope& scope, const fs::path& p) {
  for (const auto& entry : scope.protected_paths) {
    if (path_within(p, entry)) return true;
  }
  return false;
}

bool any_resolved(const AccessScope& scope) {
  for (const auto& r : scope.roots) {
    if (r.resolved) return true;
  }
  return false;
}

class LinkErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "hand.links"; }
  std::string message(int) const override { return "符号链接层数太多"; }
};

}  // namespace

const std::error_category& link_error_category() {
  static const LinkErrorCategory category;
  return category;
}

std::error_code too_many_links_error() { return std::error_code(1, link_error_category()); }

fs::path expand_tilde(std::string_view text, const fs::path& home) {
  if (text == "~") return home;
  if (text.size() >= 2 && text.substr(0, 2) == "~/") return home / fs::path(std::string(text.substr(2)));
  return fs::path(std::string(text));
}

fs::path normalize_lexically(const fs::path& p) {
  std::vector<std::string_view> names;
  bool absolute = false;
  for (const auto c : components(p)) {
    if (c == ROOT_MARK && names.empty() && !absolute) {
      absolute = true;
    } else if (c == "..") {
      if (!names.empty()) names.pop_back();
    } else {
      names.push_back(c);
    }
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '/';
    out.append(names[i]);
  }
  return fs::path(std::move(out));
}

namespace {

// One pass of the resolution. `untrusted` gets the error of a name that went onto the tail
// without being looked at (its lstat failed for another reason than a missing name).
std::variant<fs::path, std::error_code> resolve_once(const fs::path& p, int& links, std::error_code& untrusted) {
  fs::path current = normalize_lexically(p);
  std::vector<std::string> tail;  // missing names, the last one first
  for (;;) {
    std::error_code canon_error;
    if (auto c = platform::canonical(current, canon_error)) {
      fs::path out = std::move(*c);
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out /= *it;
      return out;
    }
    std::error_code ec;
    const auto st = fs::symlink_status(current, ec);
    if (!ec && fs::is_symlink(st)) {
      if (++links > MAX_LINK_FOLLOWS) return too_many_links_error();
      fs::path target = fs::read_symlink(current, ec);
      if (ec) return ec;
      current = normalize_lexically(target.is_absolute() ? target : current.parent_path() / target);
      continue;
    }
    // ELOOP, EACCES and the like say nothing about the name itself: it may well be a link.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory && !untrusted) {
      untrusted = ec;
    }
    const std::string& s = current.native();
    const std::size_t slash = s.rfind('/');
    if (slash == std::string::npos || slash + 1 == s.size()) return canon_error;  // bare name or "/"
    tail.push_back(s.substr(slash + 1));
    current = fs::path(slash == 0 ? std::string("/") : s.substr(0, slash));
  }
}

}  // namespace

std::variant<fs::path, std::error_code> resolve_through_links(const fs::path& p) {
  // A NUL would cut the path short in every system call and name something else.
  if (p.native().find('\0') != std::string::npos) return std::error_code(EINVAL, std::system_category());
  int links = 0;
  fs::path current = p;
  // A name appended unexamined is never trusted: the result is resolved again from its
  // canonical prefix until no such name is left, and fails when a pass changes nothing.
  for (int pass = 0; pass <= MAX_LINK_FOLLOWS; ++pass) {
    std::error_code untrusted;
    auto r = resolve_once(current, links, untrusted);
    if (!untrusted || std::holds_alternative<std::error_code>(r)) return r;
    fs::path& next = std::get<fs::path>(r);
    if (same_path(next, current)) return untrusted;
    current = std::move(next);
  }
  return too_many_links_error();
}

bool path_within(const fs::path& path, const fs::path& base) {
  const auto p = components(path);
  const auto b = components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return false;
  }
  return true;
}

AccessScope access_scope(const CoreState& core) {
  // Held through every lookup, so the scope shows one state of the settings.
  std::shared_lock lock(core.config_mu);
  AccessScope scope;
  const fs::path profile = platform::home_folder().value_or(fs::path("/"));
  for (const Root& root : core.config.roots) {
    GrantedRoot granted{root.path, std::nullopt, root.write};
    if (auto c = platform::canonical(expand_tilde(root.path, profile))) {
      std::error_code ec;
      if (fs::is_directory(fs::status(*c, ec))) granted.resolved = std::move(*c);
    }
    scope.roots.push_back(std::move(granted));
  }
  // The folder the system names, ".." after a link included; paper resolution only for a
  // folder that does not exist yet.
  std::optional<fs::path> data_dir = platform::canonical(core.data_dir);
  auto data = data_dir ? std::variant<fs::path, std::error_code>(std::move(*data_dir)) : resolve_through_links(core.data_dir);
  if (auto* resolved = std::get_if<fs::path>(&data)) {
    scope.protected_paths.push_back(std::move(*resolved));
  } else {
    scope.protected_paths.push_back(core.data_dir);
  }
  if (auto exe = platform::program_file()) scope.protected_paths.push_back(std::move(*exe));
  scope.home = platform::canonical(profile).value_or(profile);
  scope.mode = core.config.mode;
  return scope;
}

fs::path default_folder(const AccessScope& scope) {
  if (scope.mode == Mode::full) return scope.home;
  for (const auto& r : scope.roots) {
    if (r.resolved && r.write) return *r.resolved;
  }
  for (const auto& r : scope.roots) {
    if (r.resolved) return *r.resolved;
  }
  return scope.home;
}

Outcome<fs::path> absolute_user_path(const AccessScope& scope, std::string_view text) {
  const std::string trimmed = trim_unicode_ws(text);
  if (trimmed.find('\0') != std::string::npos) return OpError{MSG_BAD_CHAR, "bad_request"};
  fs::path p = expand_tilde(trimmed, scope.home);
  if (!p.is_absolute()) p = default_folder(scope) / p;
  return p;
}

Outcome<fs::path> resolve_user_path(const AccessScope& scope, std::string_view text) {
  auto absolute = absolute_user_path(scope, text);
  if (auto* e = std::get_if<OpError>(&absolute)) return std::move(*e);
  auto r = resolve_through_links(std::get<fs::path>(absolute));
  if (auto* ec = std::get_if<std::error_code>(&r)) {
    // A folder on the way that the system keeps closed is its refusal, as the operation
    // itself would have met it.
    if (*ec == std::errc::permission_denied || *ec == std::errc::operation_not_permitted) return map_io_error(*ec);
    return OpError{MSG_BAD_PATH + lossy_utf8(trim_unicode_ws(text)), "bad_request"};
  }
  return std::get<fs::path>(std::move(r));
}

Outcome<bool> check_read(const AccessScope& scope, const fs::path& path) {
  if (is_protected(scope, path)) return denied(MSG_OWN_READ);
  if (scope.mode == Mode::full) return true;
  bool inside = false;
  bool writable = false;
  for (const auto& r : scope.roots) {
    if (r.resolved && path_within(path, *r.resolved)) {
      inside = true;
      writable = writable || r.write;
    }
  }
  if (inside) return writable;
  return denied(display(path) + MSG_OUTSIDE_READ);
}

std::optional<OpError> check_write(const AccessScope& scope, const fs::path& path) {
  if (is_protected(scope, path)) return denied(MSG_OWN_WRITE);
  if (scope.mode == Mode::full) return std::nullopt;
  bool read_only_inside = false;
  for (const auto& r : scope.roots) {
    if (!r.resolved || !path_within(path, *r.resolved)) continue;
    if (r.write) return std::nullopt;
    read_only_inside = true;
  }
  if (read_only_inside) return denied(display(path) + MSG_READ_ONLY);
  return denied(display(path) + MSG_OUTSIDE_WRITE);
}

std::optional<OpError> check_remove(const AccessScope& scope, const fs::path& path) {
  if (auto e = check_write(scope, path)) return e;
  if (has_no_parent(path) || same_path(path, scope.home)) return denied(MSG_ROOT_OR_HOME);
  for (const auto& r : scope.roots) {
    if (r.resolved && same_path(path, *r.resolved)) return denied(MSG_GRANTED_ITSELF);
  }
  for (const auto& entry : scope.protected_paths) {
    if (path_within(entry, path)) return denied(MSG_HOLDS_OWN);
  }
  return std::nullopt;
}

Outcome<fs::path> resolve_work_dir(const AccessScope& scope, const std::optional<std::string>& text) {
  fs::path dir;
  if (text && !trim_unicode_ws(*text).empty()) {
    auto r = resolve_user_path(scope, *text);
    if (auto* e = std::get_if<OpError>(&r)) return std::move(*e);
    dir = std::get<fs::path>(std::move(r));
  } else {
    dir = default_folder(scope);
  }
  if (scope.mode == Mode::folders && !any_resolved(scope)) return denied(MSG_NO_ROOTS);
  if (auto r = check_read(scope, dir); auto* e = std::get_if<OpError>(&r)) return std::move(*e);
  std::error_code ec;
  if (!fs::is_directory(fs::status(dir, ec))) {
    return OpError{MSG_NO_WORK_DIR + display(dir), "not_found"};
  }
  return dir;
}

}  // namespace hand
