// The settings window: the embedded page under its own scheme, the bridge of page commands
// (answered by the program) and the app events.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>

#include <webkit2/webkit2.h>

#include "access/confirm.h"
#include "web.h"
#include "util/clock.h"
#include "util/json.h"

namespace hand {

namespace {

constexpr const char* PAGE_URL = "tembrel://app/index.html";
constexpr const char* PAGE_CSP =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'none'; "
    "object-src 'none'; frame-ancestors 'none'";

// Runs before the page's own scripts: the page's only way to the program.
constexpr const char* BRIDGE_SCRIPT = R"JS((function () {
  if (window.handBridge) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.hand;
  const listeners = [];
  let announced = false;
  let keeper = null;
  const bridge = {
    invoke(command, args) {
      if (!handler) return Promise.reject("no bridge");
      return handler.postMessage({ command: String(command), args: args == null ? {} : args }).then((r) =>
        r && r.ok ? r.value : Promise.reject(r && typeof r.error === "string" ? r.error : "no answer"));
    },
    open(options) { return bridge.invoke("dialog_open", { options: options || {} }); },
    ask(message, options) { return bridge.invoke("dialog_ask", { message: String(message), options: options || {} }); },
    listen(callback) {
      if (typeof callback === "function") listeners.push(callback);
      // From now on events reach the page; what it missed before it reads with its state.
      if (handler && !announced) {
        announced = true;
        handler.postMessage({ command: "page_listening", args: {} }).catch(() => {});
      }
      return () => {
        const i = listeners.indexOf(callback);
        if (i >= 0) listeners.splice(i, 1);
      };
    },
    // What the page holds that the agent does not: handed to the shell before the page is let
    // go, and back to the next page.
    keep(provider) { if (typeof provider === "function") keeper = provider; },
    restore() { return bridge.invoke("page_kept", {}); },
    __kept() {
      try { return keeper ? JSON.stringify(keeper()) : null; } catch (e) { return null; }
    },
    __emit(payload) {
      for (const cb of listeners.slice()) {
        try { cb(payload); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, "handBridge", { value: Object.freeze(bridge), writable: false, configurable: false });
})();)JS";

const char* content_type_of(const std::string& path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

void serve_page_asset(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  const bool known = path == "/index.html" || path == "/app.js" || path == "/style.css";
  GBytes* bytes = nullptr;
  if (known && webkit_uri_scheme_request_get_web_view(request) == web().main_view) {
    const std::string resource = std::string(RESOURCE_PREFIX) + "/ui" + path;
    bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  if (!bytes) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, content_type_of(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", PAGE_CSP);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", content_type_of(path));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void page_listening();
void on_main_renderer_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer);

// Page commands sent to the program and waiting for its answer, by id.
std::uint64_t g_command_counter = 0;
std::map<std::uint64_t, PageReply>& g_waiting_commands = *new std::map<std::uint64_t, PageReply>;

std::string answer_json(const PageAnswer& a) {
  Json j = a.ok ? Json{{"ok", true}, {"value", a.value}} : Json{{"ok", false}, {"error", a.error}};
  return to_json_text(j);
}

gboolean on_page_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  std::string command;
  Json args = Json::object();
  if (char* text = jsc_value_to_json(value, 0)) {
    if (auto msg = parse_json(text); msg && msg->is_object()) {
      command = string_member(*msg, "command").value_or("");
      if (const Json* a = member(*msg, "args")) args = *a;
    }
    g_free(text);
  }
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  PageReply answer = [js, reply, answered](PageAnswer a) {
    if (answered->exchange(true)) return;
    JSCValue* v = jsc_value_new_from_json(js, answer_json(a).c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  if (command == "page_listening") {
    page_listening();
    answer(PageAnswer::success());
    return TRUE;
  }
  if (command == "page_kept") {
    // Once: a page loaded later starts afresh.
    Json kept = std::move(web().kept_page);
    web().kept_page = nullptr;
    answer(PageAnswer::success(std::move(kept)));
    return TRUE;
  }
  if (dispatch_dialog(command, args, answer)) return TRUE;
  // Everything else is the program's.
  const std::uint64_t id = ++g_command_counter;
  g_waiting_commands.emplace(id, std::move(answer));
  send_to_program(Json{{"t", "cmd"}, {"id", id}, {"command", command}, {"args", args}});
  return TRUE;
}

// The settings page stays on its own pages; nothing opens new windows from it.
gboolean on_main_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && g_str_has_prefix(uri, "tembrel://app/")) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_main_delete(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

// The page and its web processes cost far more than the rest of the program together: a
// hidden window gives them back after a while and the next show loads the page again.
constexpr std::chrono::seconds VIEW_RELEASE_DELAY{60};

void release_main_view() {
  Web& s = web();
  if (!s.main_view) return;
  GtkWidget* view = GTK_WIDGET(s.main_view);
  s.main_view = nullptr;
  s.page_listening = false;
  gtk_widget_destroy(view);
  // What the page's objects held goes back to the system, not only to the allocator.
  malloc_trim(0);
  report_if_idle();
}

// The page is asked for what it holds before it goes; a page that does not answer in time
// goes without.
constexpr guint SETTINGS_PAGE_KEEP_WAIT_MS = 2000;
std::uint64_t g_settings_page_keep_round = 0;

bool settings_page_release_wanted() {
  Web& s = web();
  return s.main_view && !gtk_widget_get_visible(GTK_WIDGET(s.main_window)) && s.pending_confirms.empty();
}

void keep_settings_page_state(const Json& kept) {
  web().kept_page = kept;
  // The program outlives this process: the next one gets it back from there.
  send_to_program(Json{{"t", "keep"}, {"page", kept}});
}

void release_settings_page_after_asking() {
  Web& s = web();
  if (!settings_page_release_wanted()) return;
  if (!s.page_listening) {
    // Not loaded yet: what it was to get back is kept for the next one.
    if (!s.kept_page.is_null()) keep_settings_page_state(s.kept_page);
    release_main_view();
    return;
  }
  const std::uint64_t round = ++g_settings_page_keep_round;
  auto finish = [round](const Json& kept) {
    if (round != g_settings_page_keep_round) return;
    ++g_settings_page_keep_round;
    if (!settings_page_release_wanted()) return;
    keep_settings_page_state(kept);
    release_main_view();
  };
  using Finish = decltype(finish);
  webkit_web_view_call_async_javascript_function(
      s.main_view, "return window.handBridge && window.handBridge.__kept ? window.handBridge.__kept() : null;", -1,
      nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Finish> fin(static_cast<Finish*>(data));
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        Json kept = nullptr;
        if (v && jsc_value_is_string(v)) {
          char* text = jsc_value_to_string(v);
          if (auto parsed = parse_json(text ? text : ""); parsed && parsed->is_object()) kept = std::move(*parsed);
          g_free(text);
        }
        if (v) g_object_unref(v);
        (*fin)(kept);
      },
      new Finish(finish));
  g_timeout_add_full(G_PRIORITY_DEFAULT, SETTINGS_PAGE_KEEP_WAIT_MS, +[](gpointer p) -> gboolean {
    (*static_cast<Finish*>(p))(nullptr);
    return G_SOURCE_REMOVE;
  }, new Finish(finish), [](gpointer p) { delete static_cast<Finish*>(p); });
}

gboolean on_release_timer(gpointer) {
  web().release_timer = 0;
  release_settings_page_after_asking();
  return G_SOURCE_REMOVE;
}

void cancel_release() {
  Web& s = web();
  if (s.release_timer) g_source_remove(s.release_timer);
  s.release_timer = 0;
}

void schedule_release() {
  Web& s = web();
  cancel_release();
  if (!s.main_view) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(scaled(VIEW_RELEASE_DELAY)).count();
#ifdef HAND_TEST_HOOKS
  if (const char* test_ms = std::getenv("TEMBREL_HAND_TEST_RELEASE_MS")) ms = std::atoll(test_ms);
#endif
  s.release_timer = g_timeout_add(static_cast<guint>(std::max<long long>(ms, 1)), on_release_timer, nullptr);
}

void create_main_view() {
  Web& s = web();
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, PAGE_SCHEME, serve_page_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(ucm, "script-message-with-reply-received::hand", G_CALLBACK(on_page_command), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "hand", nullptr);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A small page: software drawing keeps the GL stack out of the program.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_main_decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_main_renderer_ended), nullptr);

  gtk_container_add(GTK_CONTAINER(s.main_window), view);
  gtk_widget_show(view);
  s.main_view = WEBKIT_WEB_VIEW(view);
  s.page_listening = false;
  webkit_web_view_load_uri(s.main_view, PAGE_URL);
}

// The event again, with the seconds of the 60 that the core still waits for an answer.
std::string settings_confirm_with_time_left(const Web::PendingConfirm& pending) {
  auto ev = parse_json(pending.event);
  if (!ev || !ev->is_object()) return pending.event;
  const double limit = std::chrono::duration<double>(scaled(CONFIRM_TIMEOUT)).count();
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - pending.arrived).count();
  const double left = limit > 0 ? 60.0 * (1.0 - spent / limit) : 0.0;
  (*ev)["remaining"] = std::clamp(static_cast<int>(std::ceil(left)), 1, 60);
  return to_json_text(*ev);
}

// A renderer that ended (killed, out of memory, crashed) leaves a window that shows its last
// picture and takes no clicks: load the page again at once, and again a moment later when it
// keeps dying, so that the questions still open reach a page.
constexpr std::chrono::seconds SETTINGS_PAGE_RELOAD_AGAIN_WITHIN{5};
constexpr guint SETTINGS_PAGE_RELOAD_PAUSE_MS = 1000;
std::chrono::steady_clock::time_point g_settings_page_reloaded_at{};
guint g_settings_page_reload_timer = 0;

gboolean reload_settings_page(gpointer) {
  Web& s = web();
  g_settings_page_reload_timer = 0;
  if (!s.main_view) return G_SOURCE_REMOVE;
  g_settings_page_reloaded_at = std::chrono::steady_clock::now();
  s.page_listening = false;
  webkit_web_view_load_uri(s.main_view, PAGE_URL);
  return G_SOURCE_REMOVE;
}

void on_main_renderer_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  Web& s = web();
  if (view != s.main_view || g_settings_page_reload_timer) return;
  s.page_listening = false;
  if (std::chrono::steady_clock::now() - g_settings_page_reloaded_at < SETTINGS_PAGE_RELOAD_AGAIN_WITHIN) {
    g_settings_page_reload_timer = g_timeout_add(SETTINGS_PAGE_RELOAD_PAUSE_MS, reload_settings_page, nullptr);
  } else {
    reload_settings_page(nullptr);
  }
}

// What the page missed while it was not listening: the questions still waiting for the
// user, and a verification address that no browser took.
void page_listening() {
  Web& s = web();
  s.page_listening = true;
  for (const auto& [id, pending] : s.pending_confirms) emit_hand_event(settings_confirm_with_time_left(pending));
  if (!s.login_open_failure.empty()) emit_hand_event(s.login_open_failure);
}

}  // namespace

void release_hidden_page_now() {
  cancel_release();
  release_settings_page_after_asking();
}

void shape_window(GtkWidget* window, const char* title, int width, int height, int min_width, int min_height) {
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GdkGeometry hints{};
  hints.min_width = min_width;
  hints.min_height = min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
}

void create_main_window() {
  Web& s = web();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  shape_window(window, PRODUCT_NAME, 460, 760, 380, 520);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_main_delete), nullptr);
  g_signal_connect(window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer) { schedule_release(); }), nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer) {
    if (gtk_window_is_active(GTK_WINDOW(w))) gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
  }), nullptr);
  gtk_widget_set_name(window, "main");
  s.main_window = GTK_WINDOW(window);
}

void show_main_window() {
  Web& s = web();
  if (!s.main_window) return;
  cancel_release();
  if (!s.main_view) create_main_view();
  gtk_window_deiconify(s.main_window);
  gtk_widget_show(GTK_WIDGET(s.main_window));
  gtk_window_present(s.main_window);
}

void confirmation_pending(std::uint64_t id, std::string event_json, std::chrono::milliseconds age) {
  Web& s = web();
  s.pending_confirms.insert_or_assign(id,
                                      Web::PendingConfirm{std::move(event_json), std::chrono::steady_clock::now() - age});
  close_page_dialogs();
  show_main_window();
  // A window the user already looks at needs no hint; one that is not gets it until it is
  // looked at or the question is answered.
  if (s.main_window && !gtk_window_is_active(s.main_window)) gtk_window_set_urgency_hint(s.main_window, TRUE);
}

std::string confirmation_event_now(std::uint64_t id) {
  const auto it = web().pending_confirms.find(id);
  return it == web().pending_confirms.end() ? std::string() : settings_confirm_with_time_left(it->second);
}

void confirmation_done(std::uint64_t id) {
  Web& s = web();
  if (s.pending_confirms.erase(id) == 0 || !s.pending_confirms.empty() || !s.main_window) return;
  gtk_window_set_urgency_hint(s.main_window, FALSE);
  if (!gtk_widget_get_visible(GTK_WIDGET(s.main_window))) schedule_release();
}

void emit_hand_event(const std::string& event_json) {
  Web& s = web();
  // Before its listener is registered the page would drop the event; it reads its state next.
  if (!s.main_view || !s.page_listening) return;
  const std::string script = "window.handBridge && window.handBridge.__emit(" + event_json + ");";
  webkit_web_view_evaluate_javascript(s.main_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void answer_page_command(std::uint64_t id, PageAnswer answer) {
  auto it = g_waiting_commands.find(id);
  if (it == g_waiting_commands.end()) return;
  PageReply reply = std::move(it->second);
  g_waiting_commands.erase(it);
  reply(std::move(answer));
}

}  // namespace hand
