#pragma once
// The operation "read": a window of one file as text, with the exact number of file bytes
// that the text covers.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "access/perms.h"
#include "state/op_error.h"
#include "util/json.h"

namespace hand {

inline constexpr std::size_t READ_LIMIT_DEFAULT = 262144;
inline constexpr std::size_t READ_LIMIT_MAX = 1048576;
inline constexpr std::size_t BINARY_SNIFF_BYTES = 8000;

inline constexpr const char* BINARY_NOTE = "这是二进制文件,不能当文本读。要处理它请用 computer_copy 复制到工作区";

// Blocking. Only regular files are opened: a FIFO, socket or device is refused, never opened
// in a way that could wait.
Outcome<Json> read_file(const AccessScope& scope, const Json& args);

// The window of a regular file opened for reading at `fd`, `size` being what its metadata told
// before it was opened: the file may have shrunk or grown since, and a size of 0 tells nothing.
Outcome<Json> read_opened_file(int fd, const std::filesystem::path& path, std::uint64_t size, const Json& args);

}  // namespace hand
