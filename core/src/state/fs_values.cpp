#include "state/fs_values.h"

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "util/utf8.h"

namespace hand {

namespace fs = std::filesystem;

namespace {

const char* const MSG_NOT_FOUND = "文件或文件夹不存在";
const char* const MSG_OS_DENIED =
    "系统拒绝访问(权限不够;macOS 上可能要在「系统设置 → 隐私与安全性」里给「Tembrel助手」授权):";
const char* const MSG_EXISTS = "目标已经存在";

bool is_os_category(const std::error_category& cat) {
  return cat == std::system_category() || cat == std::generic_category();
}

}  // namespace

std::string sys_text(int err) {
  char buf[256];
  // GNU strerror_r: the text may live in buf or in static storage.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text != nullptr ? text : "Unknown error") + " (os error " + std::to_string(err) + ")";
}

std::string io_error_text(const std::error_code& error) {
  if (is_os_category(error.category())) return sys_text(error.value());
  return lossy_utf8(error.message());
}

OpError map_io_error(const std::error_code& error, FsStep step) {
  if (is_os_category(error.category())) {
    switch (error.value()) {
      case ENOTDIR:
        if (step == FsStep::make_folders) return OpError{MSG_EXISTS, "exists"};
        if (step == FsStep::replace) break;
        [[fallthrough]];
      case ENOENT:
        return OpError{MSG_NOT_FOUND, "not_found"};
      case EACCES:
      case EPERM:
        return OpError{MSG_OS_DENIED + sys_text(error.value()), "os_denied"};
      case EEXIST:
        return OpError{MSG_EXISTS, "exists"};
      default:
        break;
    }
  }
  // Any other kind, also an error the program made itself: its own text.
  return OpError{io_error_text(error), "io"};
}

OpError map_errno(int err, FsStep step) { return map_io_error(std::error_code(err, std::system_category()), step); }

std::string path_to_string(const fs::path& path) { return lossy_utf8(path.native()); }

Json string_value(std::string_view text) { return Json(std::string(text)); }

Json optional_string_value(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

std::string os_str_to_string(const fs::path& name) { return lossy_utf8(name.native()); }

std::string hidden_name_beside(std::string_view name, std::string_view tail) {
  constexpr std::size_t most = NAME_MAX;
  const std::size_t room = most - std::min(most, tail.size() + 1);
  std::string out = ".";
  out += utf8_prefix(name, room);
  out += tail;
  return out;
}

fs::path sibling_path(const fs::path& path, fs::path name) {
  fs::path out = path;
  out.replace_filename(std::move(name));
  return out;
}

std::vector<char> zeroed_buffer(std::size_t n) { return std::vector<char>(n, 0); }

std::optional<std::string> arg_string(const Json& args, std::string_view key) { return string_member(args, key); }

std::string arg_text(const Json& args, std::string_view key) { return arg_string(args, key).value_or(""); }

bool arg_flag(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<std::uint64_t> arg_uint(const Json& args, std::string_view key) {
  return non_negative_int(member(args, key));
}

std::uint32_t arg_sid(const Json& args, std::string_view key) { return low32_or_zero(member(args, key)); }

std::optional<double> arg_number(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

double arg_wait_seconds(const Json& args, std::string_view key, double fallback, double lo, double hi) {
  double v = arg_number(args, key).value_or(fallback);
  if (std::isnan(v)) v = fallback;
  return std::clamp(v, lo, hi);
}

const Json* arg_list(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

}  // namespace hand
