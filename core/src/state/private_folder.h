#pragma once
// Folders that hold what only their user may read: the agent's data, the assistant windows'
// web data.
#include <filesystem>
#include <system_error>

namespace hand {

// Creates `folder` and its missing parents, each new one with mode 0700. A folder that exists
// already is left as it is.
std::error_code make_private_folders(const std::filesystem::path& folder);

// As make_private_folders, and `folder` itself made 0700 when it exists already with more. An
// error when it is not then a folder of this user's with mode 0700.
std::error_code make_folder_private(const std::filesystem::path& folder);

}  // namespace hand
