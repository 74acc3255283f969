#pragma once
// Access scope and path checks. Every path the server names is resolved here (links followed,
// also for paths that do not exist yet) and judged by where it really is. Comparisons are
// byte-exact: on Linux "Docs" and "docs" are two folders, and "\" is an ordinary byte of a name.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "state/config.h"
#include "state/op_error.h"

namespace hand {

struct CoreState;

struct GrantedRoot {
  std::string path;                                // as configured, not expanded
  std::optional<std::filesystem::path> resolved;   // canonical folder; none grants nothing
  bool write = false;
};

// One consistent picture of the permission settings, built once per operation.
struct AccessScope {
  std::vector<GrantedRoot> roots;
  std::filesystem::path home;
  std::vector<std::filesystem::path> protected_paths;  // data folder, then the program file
  Mode mode = Mode::folders;
};

inline constexpr int MAX_LINK_FOLLOWS = 40;

// Category of the "too many links" failure of resolve_through_links; it is none of
// not found, permission denied or already exists.
const std::error_category& link_error_category();
std::error_code too_many_links_error();

// Looks every granted folder up on disk under the settings read lock. Never fails.
AccessScope access_scope(const CoreState& core);

// "~" alone, or "~/" and a rest; anything else unchanged.
std::filesystem::path expand_tilde(std::string_view text, const std::filesystem::path& home);

// Drops "." and resolves ".." against the names before it; touches no disk.
std::filesystem::path normalize_lexically(const std::filesystem::path& p);

// Every link followed, also when the last names do not exist yet (they are kept unchanged).
std::variant<std::filesystem::path, std::error_code> resolve_through_links(const std::filesystem::path& p);

// True when `path` is `base` or lies below it (whole names, byte-exact).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

// A path argument made absolute ("~" expanded, a relative one below the default folder), no
// link followed yet.
Outcome<std::filesystem::path> absolute_user_path(const AccessScope& scope, std::string_view text);

// A path argument turned into an absolute path with every link followed.
Outcome<std::filesystem::path> resolve_user_path(const AccessScope& scope, std::string_view text);

// The checks take a path that came out of resolve_user_path or resolve_through_links.
// check_read gives whether the path may also be written.
Outcome<bool> check_read(const AccessScope& scope, const std::filesystem::path& path);
std::optional<OpError> check_write(const AccessScope& scope, const std::filesystem::path& path);
std::optional<OpError> check_remove(const AccessScope& scope, const std::filesystem::path& path);

// The folder for relative paths and for commands without a working folder.
std::filesystem::path default_folder(const AccessScope& scope);

// The working folder of a command or terminal: resolved, allowed and existing.
Outcome<std::filesystem::path> resolve_work_dir(const AccessScope& scope, const std::optional<std::string>& text);

}  // namespace hand
