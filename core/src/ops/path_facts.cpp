#include "ops/path_facts.h"

#include "ops/dir_walk.h"
#include "state/fs_values.h"

namespace hand {

Outcome<Json> stat_path(const AccessScope& scope, const Json& args) {
  auto resolved = resolve_user_path(scope, arg_text(args, "path"));
  if (auto* e = std::get_if<OpError>(&resolved)) return std::move(*e);
  const auto& path = std::get<std::filesystem::path>(resolved);
  if (auto r = check_read(scope, path); auto* e = std::get_if<OpError>(&r)) return std::move(*e);
  // The resolved path has no link left; one swapped in since shows as itself, never its target.
  auto facts = own_facts(path);
  if (auto* e = std::get_if<std::error_code>(&facts)) return map_io_error(*e);
  const Facts& f = std::get<Facts>(facts);
  return Json::object({{"kind", f.is_dir() ? "dir" : "file"},
                       {"mtime", f.mtime_ms},
                       {"path", path_to_string(path)},
                       {"readonly", f.readonly()},
                       {"size", f.size},
                       {"write", !check_write(scope, path).has_value()}});
}

}  // namespace hand
