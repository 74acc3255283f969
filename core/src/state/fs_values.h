#pragma once
// What every file operation shares: one mapping of file-system errors to OpError, the small
// builders of answer values, and the readers of a call's arguments. An argument that is
// missing, or of another JSON type, counts as absent; when the arguments are not an object
// every argument is absent.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "state/op_error.h"
#include "util/json.h"

namespace hand {

// What a failed call was doing decides what ENOTDIR means: a look-up met a file where a folder
// was on the way (the name is not there: not found), making the missing folders of a path met a
// file where a folder is needed (something is there already: exists), a rename of two names that
// both exist put a folder onto a file (neither: io).
enum class FsStep { look_up, make_folders, replace };

// not_found (ENOENT, ENOTDIR by `step`), os_denied (EACCES, EPERM), exists (EEXIST), else io
// with the error's text.
OpError map_io_error(const std::error_code& error, FsStep step = FsStep::look_up);
// The same for an errno value.
OpError map_errno(int err, FsStep step = FsStep::look_up);

// The text of an error: "{system text} (os error N)" for a system error, its own description
// otherwise.
std::string io_error_text(const std::error_code& error);
// The text of a system error number: "{system text} (os error N)".
std::string sys_text(int err);

// The display text of a path; bytes that are not UTF-8 become U+FFFD.
std::string path_to_string(const std::filesystem::path& path);
Json string_value(std::string_view text);
// A JSON string, or null without a text.
Json optional_string_value(const std::optional<std::string>& text);
// A file name as text; bytes that are not UTF-8 become U+FFFD.
std::string os_str_to_string(const std::filesystem::path& name);
// The hidden name of a temporary file beside `name`: "." + name + tail, the name shortened (never
// inside a character) where the whole would not fit in one name (NAME_MAX, 255 bytes).
std::string hidden_name_beside(std::string_view name, std::string_view tail);
// The path with its last name replaced by `name`.
std::filesystem::path sibling_path(const std::filesystem::path& path, std::filesystem::path name);
// n zero bytes; 0 allocates nothing.
std::vector<char> zeroed_buffer(std::size_t n);

// Argument readers.
std::optional<std::string> arg_string(const Json& args, std::string_view key);
// The text, or "" when absent.
std::string arg_text(const Json& args, std::string_view key);
// Set only by the JSON value true.
bool arg_flag(const Json& args, std::string_view key);
// A non-negative JSON integer (never a fraction, 5.0 included, nor digits in a string).
std::optional<std::uint64_t> arg_uint(const Json& args, std::string_view key);
// A session id: the low 32 bits of a non-negative JSON integer, else 0.
std::uint32_t arg_sid(const Json& args, std::string_view key = "sid");
// Any JSON number (integer or fractional), as a double.
std::optional<double> arg_number(const Json& args, std::string_view key);
// A waiting time in seconds: the number, `fallback` when absent, clamped to [lo, hi].
double arg_wait_seconds(const Json& args, std::string_view key, double fallback, double lo, double hi);
// A JSON list, or null when absent.
const Json* arg_list(const Json& args, std::string_view key);

}  // namespace hand
