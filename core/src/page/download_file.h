#pragma once
// Where a download of an assistant window goes: a name of its own in the downloads folder,
// never one a file has already, reserved by creating it.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hand {

// The name a page suggested, made fit for one folder entry: valid UTF-8, only its last path
// component, no leading dots, no control characters, white space trimmed at its ends, "未命名"
// for nothing left, short enough that a number and `suffix` still fit in one name.
std::string download_file_name(std::string_view suggested, std::string_view suffix = {});

// The name with " (n)" before its extension ("keep.txt" → "keep (1).txt", "a.tar.gz" →
// "a (1).tar.gz", ".profile" → ".profile (1)"); the name itself for 0.
std::string numbered_file_name(const std::string& name, unsigned n);

struct ReservedDownload {
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Creates an empty file under the first free numbered name in `folder` and returns it: a name
// is free when neither it nor it with `partial_suffix` (where the web view keeps the data
// while it arrives) exists. None when no name could be made (the folder cannot be written, or
// every number up to 9999 is taken).
std::optional<ReservedDownload> reserve_download_file(const std::filesystem::path& folder, std::string_view suggested,
                                                      std::string_view partial_suffix);

// Removes the reserved file when it is still the empty file reserve_download_file made: a
// download that failed before it wrote anything leaves nothing of its own behind, and never
// removes what stands there otherwise.
void drop_reserved_download(const ReservedDownload& reserved);

}  // namespace hand
