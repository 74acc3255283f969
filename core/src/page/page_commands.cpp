#include "page/page_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "access/confirm.h"
#include "ops/session_registry.h"
#include "login/link.h"
#include "login/logout.h"
#include "net/outbound.h"
#include "page/ui_state.h"
#include "settings/settings.h"
#include "util/utf8.h"

namespace hand {

namespace {

// An argument that is missing or of the wrong JSON type; the command does not run.
struct ArgError {
  std::string text;
};

std::string json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + to_json_text(v);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + to_json_text(v) + "`";
    case Json::value_t::number_float: return "floating point `" + to_json_text(v) + "`";
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

class Args {
 public:
  Args(const std::string& command, const Json& args) : command_(command), args_(args) {}

  std::string text(const char* key) const {
    const Json& v = required(key);
    if (!v.is_string()) throw invalid(key, "invalid type: " + json_kind(v) + ", expected a string");
    return v.get<std::string>();
  }
  bool boolean(const char* key) const {
    const Json& v = required(key);
    if (!v.is_boolean()) throw invalid(key, "invalid type: " + json_kind(v) + ", expected a boolean");
    return v.get<bool>();
  }
  std::optional<bool> optional_boolean(const char* key) const {
    const Json* v = args_.is_object() ? member(args_, key) : nullptr;
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) throw invalid(key, "invalid type: " + json_kind(*v) + ", expected a boolean");
    return v->get<bool>();
  }
  std::uint64_t unsigned_int(const char* key, std::uint64_t max, const char* width) const {
    const Json& v = required(key);
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
      const auto n = v.get<std::uint64_t>();
      if (n <= max) return n;
      throw invalid(key, "invalid value: integer `" + to_json_text(v) + "`, expected " + width);
    }
    if (v.is_number_integer()) throw invalid(key, "invalid value: integer `" + to_json_text(v) + "`, expected " + width);
    throw invalid(key, "invalid type: " + json_kind(v) + ", expected " + width);
  }

 private:
  const Json& required(const char* key) const {
    const Json* v = args_.is_object() ? member(args_, key) : nullptr;
    if (!v) throw ArgError{"command " + command_ + " missing required key " + key};
    return *v;
  }
  ArgError invalid(const char* key, const std::string& reason) const {
    return ArgError{"invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason};
  }

  const std::string& command_;
  const Json& args_;
};

PageAnswer settings_change(const PageContext& ctx, const std::function<void(Config&)>& change) {
  if (auto err = apply_settings_change(*ctx.core, change)) return PageAnswer::failure(err->message);
  if (ctx.hooks.refresh_tray) ctx.hooks.refresh_tray();
  return PageAnswer::success();
}

void erase_roots(std::vector<Root>& roots, const std::string& path) {
  std::erase_if(roots, [&](const Root& r) { return r.path == path; });
}

Failure unavailable(const char* what) { return std::string(what) + " is not available"; }

void spawn_login(const PageContext& ctx, PageReply reply) {
  auto open = ctx.hooks.open_login_page;
  auto callback = [open](std::string url) {
    if (open) open(std::move(url));
  };
  asio::co_spawn(
      ctx.executor,
      [](Core core, std::function<void(std::string)> cb, PageReply reply) -> asio::awaitable<void> {
        std::optional<std::string> err;
        try {
          err = co_await run_device_login(core, std::move(cb));
        } catch (const std::exception& e) {
          err = std::string(e.what());
        }
        reply(err ? PageAnswer::failure(*err) : PageAnswer::success());
      }(ctx.core, std::move(callback), std::move(reply)),
      asio::detached);
}

}  // namespace

std::pair<std::optional<std::string>, std::string> normalise_granted_path(const std::string& path) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec || path.empty()) {
    const std::string reason = ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
    return {std::nullopt, "文件夹不存在:" + reason};
  }
  return {lossy_utf8(canonical.native()), {}};
}

Failure request_rename(CoreState& core, const std::string& name) {
  const std::string wanted = first_chars(trim_unicode_ws(name), RENAME_MAX_CHARS);
  if (wanted.empty()) return "名字不能为空";
  if (!std::holds_alternative<StatusOnline>(status_snapshot(core))) return "连接上之后才能改名";
  auto sender = outbound_sender(core);
  if (!sender) return "连接上之后才能改名";
  if (!sender->try_send(text_message(Json{{"name", wanted}, {"t", "rename"}}))) return "没发出去,稍后再试";
  return std::nullopt;
}

void dispatch_ui_command(const PageContext& ctx, const std::string& name, const Json& args, PageReply reply) {
  CoreState& core = *ctx.core;
  const PageHooks& hooks = ctx.hooks;
  const Args a(name, args);
  auto answer = [&](Failure f) { reply(f ? PageAnswer::failure(*f) : PageAnswer::success()); };
  try {
    if (name == "get_state") return reply(PageAnswer::success(build_ui_state(core)));
    if (name == "login") return spawn_login(ctx, std::move(reply));
    if (name == "cancel_login") {
      cancel_login(core);
      return reply(PageAnswer::success());
    }
    if (name == "logout") {
      logout(ctx.core);
      return reply(PageAnswer::success());
    }
    if (name == "set_name") return answer(request_rename(core, a.text("name")));
    if (name == "open_tembrel") {
      if (a.optional_boolean("browser").value_or(false)) {
        return answer(hooks.open_assistant_in_browser ? hooks.open_assistant_in_browser()
                                                      : unavailable("the system browser"));
      }
      if (!hooks.open_assistant_window) return answer(unavailable("the assistant window"));
      return hooks.open_assistant_window([reply](Failure f) { reply(f ? PageAnswer::failure(*f) : PageAnswer::success()); });
    }
    if (name == "open_url") {
      const std::string url = a.text("url");
      if (!url.starts_with("https://") && !url.starts_with("http://")) return answer("只能打开网址");
      return answer(hooks.open_uri ? hooks.open_uri(url) : unavailable("the system opener"));
    }
    if (name == "set_mode") {
      const bool full = a.text("mode") == "full";
      return reply(settings_change(ctx, [full](Config& c) { c.mode = full ? Mode::full : Mode::folders; }));
    }
    if (name == "set_commands") {
      const std::string p = a.text("policy");
      const CommandPolicy policy = p == "ask" ? CommandPolicy::ask : p == "off" ? CommandPolicy::off : CommandPolicy::auto_run;
      return reply(settings_change(ctx, [policy](Config& c) { c.commands = policy; }));
    }
    if (name == "set_paused") {
      const bool paused = a.boolean("paused");
      return reply(settings_change(ctx, [paused](Config& c) { c.paused = paused; }));
    }
    if (name == "set_sandbox") {
      const bool on = a.boolean("on");
      return reply(settings_change(ctx, [on](Config& c) { c.sandbox = on; }));
    }
    if (name == "add_folder") {
      const std::string path = a.text("path");
      const bool write = a.boolean("write");
      auto [granted, error] = normalise_granted_path(path);
      if (!granted) return answer(error);
      return reply(settings_change(ctx, [&](Config& c) {
        erase_roots(c.roots, *granted);
        c.roots.push_back(Root{*granted, write});
      }));
    }
    if (name == "remove_folder") {
      const std::string path = a.text("path");
      return reply(settings_change(ctx, [&](Config& c) { erase_roots(c.roots, path); }));
    }
    if (name == "set_folder_write") {
      const std::string path = a.text("path");
      const bool write = a.boolean("write");
      return reply(settings_change(ctx, [&](Config& c) {
        for (Root& r : c.roots) {
          if (r.path == path) r.write = write;
        }
      }));
    }
    if (name == "respond_confirm") {
      const std::uint64_t id = a.unsigned_int("id", UINT64_MAX, "u64");
      const bool allow = a.boolean("allow");
      answer_confirmation(core, id, allow);
      return reply(PageAnswer::success());
    }
    if (name == "close_term") {
      const auto sid = static_cast<std::uint32_t>(a.unsigned_int("sid", UINT32_MAX, "u32"));
      close_session(core, sid);
      return reply(PageAnswer::success());
    }
    if (name == "get_autostart") {
      return reply(PageAnswer::success(hooks.autostart_enabled ? hooks.autostart_enabled() : false));
    }
    if (name == "set_autostart") {
      const bool on = a.boolean("on");
      return answer(hooks.set_autostart ? hooks.set_autostart(on) : unavailable("start at login"));
    }
  } catch (const ArgError& e) {
    return reply(PageAnswer::failure(e.text));
  }
  reply(PageAnswer::failure("Command " + name + " not found"));
}

}  // namespace hand
