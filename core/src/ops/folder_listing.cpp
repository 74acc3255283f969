#include "ops/folder_listing.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include <glib.h>

#include "ops/dir_walk.h"
#include "state/fs_values.h"
#include "util/utf8.h"

namespace hand {

namespace fs = std::filesystem;

namespace {

const char* const MSG_NOT_A_FOLDER = " 是文件,不是文件夹(读内容用 read)";

// Unicode lower case of a text (valid UTF-8 after lossy_utf8).
std::string lower_case(const std::string& text) {
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  if (lowered == nullptr) return text;
  std::string out(lowered);
  g_free(lowered);
  return out;
}

bool is_folder_entry(const Json& e) {
  const Json* kind = member(e, "kind");
  return kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "dir";
}

std::string sort_name(const Json& e) {
  const Json* name = member(e, "name");
  return name != nullptr && name->is_string() ? lower_case(name->get<std::string>()) : std::string();
}

Json granted_folder_listing(const AccessScope& scope) {
  Json entries = Json::array();
  for (const auto& root : scope.roots) {
    const std::string text = root.resolved ? path_to_string(*root.resolved) : root.path;
    entries.push_back(Json::object({{"kind", "dir"},
                                    {"missing", !root.resolved.has_value()},
                                    {"name", text},
                                    {"path", text},
                                    {"root", true},
                                    {"write", root.write}}));
  }
  return Json::object({{"entries", std::move(entries)}, {"parent", nullptr}, {"path", ""}, {"virtual", true}, {"write", false}});
}

// One item of the folder. A link is described by where it leads only when that may be read;
// otherwise it shows its own facts and never reveals the target.
Json folder_entry(const AccessScope& scope, int dir_fd, const fs::path& folder, const std::string& name) {
  std::optional<Facts> facts;
  bool link = false;
  auto own = facts_at(dir_fd, name);
  if (auto* f = std::get_if<Facts>(&own)) {
    facts = *f;
    link = f->is_link();
    if (link) {
      auto target = resolve_through_links(folder / name);
      if (auto* t = std::get_if<fs::path>(&target); t != nullptr && !std::holds_alternative<OpError>(check_read(scope, *t))) {
        // The resolved target has no link left; its own facts are the facts through the link.
        if (auto tf = own_facts(*t); auto* ok = std::get_if<Facts>(&tf)) facts = *ok;
      }
    }
  }
  const bool dir = facts && facts->is_dir();
  return Json::object({{"kind", dir ? "dir" : "file"},
                       {"link", link},
                       {"mtime", facts ? facts->mtime_ms : 0},
                       {"name", lossy_utf8(name)},
                       {"size", dir || !facts ? Json(nullptr) : Json(facts->size)}});
}

Json parent_of(const AccessScope& scope, const fs::path& folder) {
  if (scope.mode == Mode::folders) {
    for (const auto& root : scope.roots) {
      if (root.resolved && path_within(*root.resolved, folder)) return "";
    }
  }
  const auto [parent, name] = split_last(folder);
  if (name.empty() || parent.empty()) return nullptr;
  if (std::holds_alternative<OpError>(check_read(scope, parent))) return nullptr;
  return path_to_string(parent);
}

}  // namespace

void sort_entries(std::vector<Json>& entries) {
  if (entries.size() < 2) return;
  // Folders first, then the lower-cased names as unsigned bytes (std::string compares them so);
  // each name is lower-cased once, not once per comparison.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    keys.emplace_back((is_folder_entry(entries[i]) ? "0" : "1") + sort_name(entries[i]), i);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<Json> sorted;
  sorted.reserve(entries.size());
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.second]));
  entries = std::move(sorted);
}

Outcome<Json> list_dir(const AccessScope& scope, const Json& args) {
  const std::string path = trim_unicode_ws(arg_text(args, "path"));
  const bool all = arg_flag(args, "all");
  if (path.empty() && scope.mode == Mode::folders) return granted_folder_listing(scope);

  fs::path folder = scope.home;
  if (!path.empty()) {
    auto resolved = resolve_user_path(scope, path);
    if (auto* e = std::get_if<OpError>(&resolved)) return std::move(*e);
    folder = std::get<fs::path>(std::move(resolved));
  }
  auto readable = check_read(scope, folder);
  if (auto* e = std::get_if<OpError>(&readable)) return std::move(*e);
  const bool writable = std::get<bool>(readable);

  auto facts = own_facts(folder);
  if (auto* e = std::get_if<std::error_code>(&facts)) return map_io_error(*e);
  if (!std::get<Facts>(facts).is_dir()) return OpError{path_to_string(folder) + MSG_NOT_A_FOLDER, "bad_request"};

  auto opened = open_dir_for_listing(folder);
  if (auto* e = std::get_if<std::error_code>(&opened)) return map_io_error(*e);
  DIR* dir = ::fdopendir(std::get<UniqueFd>(opened).get());
  if (dir == nullptr) return map_io_error(errno_error(errno));
  std::get<UniqueFd>(opened).release();  // the DIR owns it now

  std::vector<Json> entries;
  std::uint64_t total = 0;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) break;  // the end, or an item that cannot be enumerated: what came is kept
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    if (!all && name.front() == '.') continue;
    ++total;
    if (entries.size() >= LIST_MAX_ENTRIES) continue;
    entries.push_back(folder_entry(scope, ::dirfd(dir), folder, name));
  }
  ::closedir(dir);
  sort_entries(entries);

  const bool write = writable && !check_write(scope, folder / "x").has_value();
  return Json::object({{"entries", std::move(entries)},
                       {"parent", parent_of(scope, folder)},
                       {"path", path_to_string(folder)},
                       {"total", total},
                       {"truncated", total > LIST_MAX_ENTRIES},
                       {"write", write}});
}

}  // namespace hand
