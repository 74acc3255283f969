// The assistant's own web application in windows of its own: a web context apart from the
// settings window's and no bridge at all.
#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>

#include <webkit2/webkit2.h>

#include "page/assistant_address.h"
#include "page/download_file.h"
#include "opener.h"
#include "state/private_folder.h"
#include "web.h"
#include "tunnel/link_route.h"
#include "util/json.h"
#include "util/utf8.h"

namespace hand {

namespace {

struct AssistantWindow {
  std::string label;
  std::string origin;
};

std::map<std::string, GtkWindow*> g_windows;  // label → window, main thread only
std::atomic<std::uint64_t> g_extra_counter{1};
WebKitWebContext* g_context = nullptr;

std::string origin_of_text(const std::string& text) { return address_origin(text).value_or("null"); }

void open_extra_window(const std::string& uri, const std::string& origin);

// A page asks for a new window (a link with a new-window target, or a script): the
// assistant's own origin gets a window of ours, other web sites the browser, the rest nothing.
void route_new_window(const AssistantWindow& win, const std::string& uri) {
  const std::string scheme = address_scheme(uri);
  if (origin_of_text(uri) == win.origin) {
    open_extra_window(uri, win.origin);
  } else if (scheme == "http" || scheme == "https") {
    open_with_system(uri);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* win = static_cast<AssistantWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  const std::string scheme = address_scheme(uri);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    route_new_window(*win, uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (scheme == "http" || scheme == "https" || scheme == "about" || scheme == "blob" || scheme == "data") {
    webkit_policy_decision_use(decision);
  } else {
    // mailto and tel stay here too: only web addresses go to the system opener.
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

std::string file_name_of(const std::string& path) {
  if (path.empty()) return "";
  std::string name = std::filesystem::path(path).filename().string();
  return lossy_utf8(name);
}

void reveal_file(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec)) return;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool shown = false;
  if (conn) {
    const gchar* uris[] = {uri, nullptr};
    GVariant* out = g_dbus_connection_call_sync(conn, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems",
                                                g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000,
                                                nullptr, nullptr);
    if (out) {
      shown = true;
      g_variant_unref(out);
    }
    g_object_unref(conn);
  }
  if (!shown) {
    gchar* dir = g_path_get_dirname(path.c_str());
    gchar* dir_uri = g_filename_to_uri(dir, nullptr, nullptr);
    if (dir_uri) g_app_info_launch_default_for_uri(dir_uri, nullptr, nullptr);
    g_free(dir_uri);
    g_free(dir);
  }
  g_free(uri);
}

void download_message(GtkWindow* parent, bool ok, const std::string& path) {
  const std::string name = file_name_of(path);
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, ok ? GTK_MESSAGE_INFO : GTK_MESSAGE_ERROR,
                                             ok ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s",
                                             ok ? ("「" + name + "」已经下载到「下载」文件夹。").c_str()
                                                : ("「" + name + "」没有下载完成,请再试一次。").c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), ok ? "下载完成" : "下载失败");
  if (ok) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "好", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "在文件夹中显示", GTK_RESPONSE_ACCEPT);
  }
  auto* held = new std::string(path);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
    std::unique_ptr<std::string> p(static_cast<std::string*>(data));
    if (response == GTK_RESPONSE_ACCEPT) reveal_file(*p);
    gtk_widget_destroy(GTK_WIDGET(d));
  }), held);
  gtk_widget_show(dialog);
}

// Where the web view would put downloads: the user's downloads folder, else the home folder.
std::filesystem::path downloads_folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return dir && *dir ? dir : g_get_home_dir();
}

// What the web view adds to a download's name while the data arrives.
constexpr const char* PARTIAL_DOWNLOAD_SUFFIX = ".wkdownload";

// A download may outlive its window: its message boxes go without a parent once the window is
// gone.
struct DownloadOutcome {
  GtkWindow* window = nullptr;  // weak
  bool failed = false;
  std::optional<ReservedDownload> reserved;
  ~DownloadOutcome() {
    if (window) g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
  }
};

void watch_download(WebKitDownload* download, GtkWindow* window) {
  using Outcome = DownloadOutcome;
  auto* outcome = new Outcome{window, false, std::nullopt};
  if (window) g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&outcome->window));
  // The web view's own choice would fail on a file of the same name and then delete that file:
  // the name is chosen here, never one that is taken, and reserved by creating it, which the
  // web view may then replace.
  g_signal_connect(download, "decide-destination", G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer data) {
    auto* o = static_cast<Outcome*>(data);
    const std::filesystem::path folder = downloads_folder();
    g_mkdir_with_parents(folder.c_str(), 0755);
    o->reserved = reserve_download_file(folder, suggested ? suggested : "", PARTIAL_DOWNLOAD_SUFFIX);
    gchar* uri = o->reserved ? g_filename_to_uri(o->reserved->path.c_str(), nullptr, nullptr) : nullptr;
    if (!uri) {
      if (o->reserved) drop_reserved_download(*o->reserved);
      o->reserved.reset();
      webkit_download_cancel(d);
      return TRUE;
    }
    webkit_download_set_allow_overwrite(d, TRUE);
    webkit_download_set_destination(d, uri);
    g_free(uri);
    return TRUE;
  }), outcome);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer data) {
    static_cast<Outcome*>(data)->failed = true;
  }), outcome);
  g_signal_connect_data(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer data) {
    auto* o = static_cast<Outcome*>(data);
    std::string path;
    if (const char* dest = webkit_download_get_destination(d)) {
      gchar* p = g_filename_from_uri(dest, nullptr, nullptr);
      if (!p) p = g_strdup(dest);
      path = p;
      g_free(p);
    }
    if (path.empty() && o->reserved) path = o->reserved->path.string();
    // The web view removes what it wrote; the reserved file goes when nothing replaced it.
    if (o->failed && o->reserved) drop_reserved_download(*o->reserved);
    download_message(o->window, !o->failed, path);
  }), outcome, [](gpointer data, GClosure*) { delete static_cast<Outcome*>(data); }, G_CONNECT_DEFAULT);
}

WebKitWebContext* assistant_context() {
  if (g_context) return g_context;
  const std::string data = std::string(g_get_user_data_dir()) + "/tembrel-assistant/web";
  const std::string cache = std::string(g_get_user_cache_dir()) + "/tembrel-assistant/web";
  // What the server's pages store (local storage, IndexedDB, cookies, visited hosts) is for
  // this user alone; folders that cannot be made so get none of it: the windows then keep
  // their data in memory only.
  const bool private_folders = !make_folder_private(data) && !make_folder_private(cache);
  WebKitWebsiteDataManager* manager =
      private_folders ? webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                        cache.c_str(), nullptr)
                      : webkit_website_data_manager_new_ephemeral();
  g_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  g_signal_connect(g_context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    if (!view) return;
    if (!g_object_get_data(G_OBJECT(view), "hand-window")) return;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    watch_download(download, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
  }), nullptr);
  return g_context;
}

// A renderer that ended leaves a dead picture: the page is loaded again, at once, or a moment
// later when it keeps dying.
void on_assistant_renderer_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  constexpr gint64 again_within_us = 5 * G_USEC_PER_SEC;
  const gint64 now = g_get_monotonic_time();
  auto* last = static_cast<gint64*>(g_object_get_data(G_OBJECT(view), "hand-reloaded"));
  const bool again = last && now - *last < again_within_us;
  auto* stamp = g_new(gint64, 1);
  *stamp = now;
  g_object_set_data_full(G_OBJECT(view), "hand-reloaded", stamp, g_free);
  if (!again) {
    webkit_web_view_reload(view);
    return;
  }
  // By label: the window may be closed meanwhile.
  auto* win = static_cast<AssistantWindow*>(g_object_get_data(G_OBJECT(view), "hand-window"));
  if (!win) return;
  g_timeout_add_full(G_PRIORITY_DEFAULT, 1000, +[](gpointer p) -> gboolean {
    if (auto it = g_windows.find(*static_cast<std::string*>(p)); it != g_windows.end()) {
      webkit_web_view_reload(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(it->second))));
    }
    return G_SOURCE_REMOVE;
  }, new std::string(win->label), [](gpointer p) { delete static_cast<std::string*>(p); });
}

std::optional<std::string> build_assistant_window(const std::string& label, const std::string& address,
                                                  const std::string& origin) {
  if (g_windows.count(label)) return "a window labelled `" + label + "` already exists";
  auto* win = new AssistantWindow;
  win->label = label;
  win->origin = origin;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new("window.__TEMBREL_APP__ = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", assistant_context(), "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_object_set_data_full(G_OBJECT(view), "hand-window", win, [](gpointer p) { delete static_cast<AssistantWindow*>(p); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), win);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_assistant_renderer_ended), nullptr);
  // Script pop-ups (window.open) come here without a new-window policy decision; the web
  // view's own pop-up is never made.
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    route_new_window(*static_cast<AssistantWindow*>(data), raw ? raw : "");
    return nullptr;
  }), win);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  shape_window(window, "Tembrel", 1280, 840, 720, 520);
  gtk_widget_set_name(window, label.c_str());
  gtk_container_add(GTK_CONTAINER(window), view);
  g_object_set_data_full(G_OBJECT(window), "hand-label", g_strdup(label.c_str()), g_free);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
    const char* l = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "hand-label"));
    if (l) g_windows.erase(l);
    // The last one gone: the context goes with its views, and its web processes with it.
    if (g_windows.empty() && g_context) {
      g_object_unref(g_context);
      g_context = nullptr;
    }
    report_if_idle();
  }), nullptr);
  g_windows[label] = GTK_WINDOW(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  return std::nullopt;
}

void open_extra_window(const std::string& uri, const std::string& origin) {
  const std::string label = "tembrel-" + std::to_string(g_extra_counter.fetch_add(1));
  // Not from inside the handler that asked for it: the web view is still deciding.
  auto* args = new std::array<std::string, 3>{label, uri, origin};
  g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer p) -> gboolean {
    std::unique_ptr<std::array<std::string, 3>> a(static_cast<std::array<std::string, 3>*>(p));
    build_assistant_window((*a)[0], (*a)[1], (*a)[2]);
    return G_SOURCE_REMOVE;
  }, args, nullptr);
}

WebKitWebView* view_of(GtkWindow* window) {
  return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
}

void bring_forward(GtkWindow* w) {
  gtk_window_deiconify(w);
  gtk_widget_show(GTK_WIDGET(w));
  gtk_window_present(w);
}

}  // namespace

void open_assistant_window(const std::string& server, std::optional<std::string> link) {
  if (link && (link->empty() || !is_valid_link_route(*link))) link.reset();
  const auto target = assistant_address(server, link);
  if (!target.address) return;  // the program has told its caller already
  if (auto it = g_windows.find("tembrel"); it != g_windows.end()) {
    bring_forward(it->second);
    if (link) {
      const std::string script = "window.notifyOpenLink && window.notifyOpenLink(" + json_quote(*link) + ")";
      webkit_web_view_evaluate_javascript(view_of(it->second), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
    return;
  }
  build_assistant_window("tembrel", target.address->url, target.address->origin);
}

void open_login_page(const std::string& url, const std::string& server) {
  set_login_open_failure("");
  const auto page = address_origin(url);
  if (page && page == address_origin(server)) {
    if (auto it = g_windows.find("tembrel"); it != g_windows.end()) {
      bring_forward(it->second);
      webkit_web_view_load_uri(view_of(it->second), url.c_str());
      return;
    }
    if (!build_assistant_window("tembrel", url, *page)) return;
  }
  // Without a browser the page shows the address instead, to be opened on any device.
  if (auto err = open_with_system(url)) {
    set_login_open_failure(to_json_text(Json{{"type", "open_failed"}, {"url", url}, {"error", *err}}));
    emit_hand_event(web().login_open_failure);
  }
  report_if_idle();
}

bool assistant_windows_open() { return !g_windows.empty(); }

}  // namespace hand
