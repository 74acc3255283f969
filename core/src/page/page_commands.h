#pragma once
// The commands that the settings page invokes: matched by name, arguments read and checked
// by key and JSON type, answered with a JSON value or an error text. What only the desktop
// program can do (windows, the tray, the system opener, start at login) comes in as hooks,
// so everything else runs and is tested without a window.
#include <functional>
#include <optional>
#include <string>

#include "runtime/runtime.h"
#include "state/state.h"
#include "util/json.h"

namespace hand {

struct PageAnswer {
  bool ok = true;
  Json value;         // the answer when ok (null for commands without a value)
  std::string error;  // the text when not ok
  static PageAnswer success(Json v = nullptr) { return {true, std::move(v), {}}; }
  static PageAnswer failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

using PageReply = std::function<void(PageAnswer)>;
// None on success, else the error text.
using Failure = std::optional<std::string>;

struct PageHooks {
  std::function<void()> refresh_tray;
  // Shows the login's verification page; returns at once.
  std::function<void(std::string url)> open_login_page;
  // Opens the assistant window (no link); calls `done` when it is open or has failed.
  std::function<void(std::function<void(Failure)> done)> open_assistant_window;
  std::function<Failure()> open_assistant_in_browser;
  // The system opener for a web address.
  std::function<Failure(const std::string& url)> open_uri;
  std::function<bool()> autostart_enabled;
  std::function<Failure(bool on)> set_autostart;
};

struct PageContext {
  Core core;
  Executor executor;  // where the asynchronous commands run
  PageHooks hooks;
};

// Serves one invocation. Synchronous commands reply before returning; "login" and
// "open_tembrel" reply later from the runtime (or from the hook's thread).
void dispatch_ui_command(const PageContext& ctx, const std::string& name, const Json& args, PageReply reply);

// The canonical text under which a folder is granted, or "文件夹不存在:{error}".
std::pair<std::optional<std::string>, std::string> normalise_granted_path(const std::string& path);

inline constexpr std::size_t RENAME_MAX_CHARS = 60;

// The rename request to the server: trimmed, cut, only while online and queued without waiting.
Failure request_rename(CoreState& core, const std::string& name);

}  // namespace hand
