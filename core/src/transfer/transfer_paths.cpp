#include "transfer/transfer_paths.h"

#include <unistd.h>

#include "util/clock.h"
#include "util/utf8.h"

namespace hand {

std::string file_name_text(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return "file";
  return lossy_utf8(name);
}

std::filesystem::path part_file_path(const std::filesystem::path& target) {
  const std::string name = "." + file_name_text(target) + ".tembrel-" + std::to_string(::getpid()) + "-" +
                           std::to_string(now_ms()) + ".part";
  return target.parent_path() / name;
}

}  // namespace hand
