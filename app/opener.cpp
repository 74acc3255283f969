#include "opener.h"

#include <gio/gio.h>

namespace hand {

std::optional<std::string> open_with_system(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return "只能打开网址";
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return std::nullopt;
  std::string text = err ? err->message : "打不开";
  if (err) g_error_free(err);
  return text;
}

}  // namespace hand
