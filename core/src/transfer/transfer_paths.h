#pragma once
// Names the transfers derive from paths.
#include <filesystem>
#include <string>

namespace hand {

// The last component as text (invalid UTF-8 replaced by U+FFFD); "file" when there is none.
std::string file_name_text(const std::filesystem::path& path);

// ".{name}.tembrel-{pid}-{ms}.part" in the target's own folder, a long name shortened so that
// every name the target may have fits (`hidden_name_beside`); {ms} is the time, made unique
// within the process.
std::filesystem::path part_file_path(const std::filesystem::path& target);

}  // namespace hand
