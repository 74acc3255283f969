// The web-view side of the test actions (test builds only): run a script in a page, report
// the windows, close one and let the hidden window's page go; each answer appended as one JSON line to $TEMBREL_HAND_TEST_OUT.
#include "web.h"

#ifdef HAND_TEST_HOOKS
#include <webkit2/webkit2.h>

#include "test_out.h"
#include "util/json.h"

#include <gdk/gdkx.h>
#endif

namespace hand {

#ifdef HAND_TEST_HOOKS
namespace {

Json window_json(GtkWindow* w) {
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w, &x, &y);
  gtk_window_get_size(w, &width, &height);
  Json j = {{"name", gtk_widget_get_name(GTK_WIDGET(w))},
            {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)))},
            {"x", x},
            {"y", y},
            {"width", width},
            {"height", height}};
  j["urgent"] = static_cast<bool>(gtk_window_get_urgency_hint(w));
  j["active"] = static_cast<bool>(gtk_window_is_active(w));
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w)); gw && GDK_IS_X11_WINDOW(gw)) j["xid"] = gdk_x11_window_get_xid(gw);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
  j["view"] = child && WEBKIT_IS_WEB_VIEW(child);
  if (child && WEBKIT_IS_WEB_VIEW(child)) {
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
    j["uri"] = uri ? uri : "";
  }
  return j;
}

WebKitWebView* view_named(const std::string& name) {
  for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (name == gtk_widget_get_name(GTK_WIDGET(l->data)) && child && WEBKIT_IS_WEB_VIEW(child)) return WEBKIT_WEB_VIEW(child);
  }
  return nullptr;
}

// "tag\nbody" runs in the settings page, "window\ntag\nbody" (test-js-at) in that window's page.
void run_test_js(WebKitWebView* view, const std::string& tag_text, const std::string& body) {
  if (!view) {
    write_test_line({{"tag", tag_text}, {"ok", false}, {"error", "no such view"}});
    return;
  }
  auto* tag = new std::string(tag_text);
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::string> tag(static_cast<std::string*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        Json line = {{"tag", *tag}};
        if (!v) {
          line["ok"] = false;
          line["error"] = err ? err->message : "";
          if (err) g_error_free(err);
        } else {
          char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          line["ok"] = true;
          line["value"] = json ? parse_json(json).value_or(Json(nullptr)) : Json(nullptr);
          g_free(json);
          g_object_unref(v);
        }
        write_test_line(line);
      },
      tag);
}

void on_test_js(GSimpleAction*, GVariant* param, gpointer) {
  const std::string text = g_variant_get_string(param, nullptr);
  const auto nl = text.find('\n');
  if (nl == std::string::npos) return;
  run_test_js(web().main_view, text.substr(0, nl), text.substr(nl + 1));
}

void on_test_js_at(GSimpleAction*, GVariant* param, gpointer) {
  const std::string text = g_variant_get_string(param, nullptr);
  const auto a = text.find('\n');
  const auto b = a == std::string::npos ? a : text.find('\n', a + 1);
  if (b == std::string::npos) return;
  run_test_js(view_named(text.substr(0, a)), text.substr(a + 1, b - a - 1), text.substr(b + 1));
}

void on_test_state(GSimpleAction*, GVariant*, gpointer) {
  Json windows = Json::array();
  for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL &&
        (w == web().main_window || (child && WEBKIT_IS_WEB_VIEW(child)))) {
      windows.push_back(window_json(w));
    }
  }
  // The dialogs shown over the page (the folder picker, questions) and the download messages.
  Json dialogs = Json::array();
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (GTK_IS_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w))) {
      const char* title = gtk_window_get_title(w);
      Json d = {{"title", title ? title : ""}, {"over_main", gtk_window_get_transient_for(w) == web().main_window}};
      if (GTK_IS_MESSAGE_DIALOG(w)) {
        gchar* text = nullptr;
        g_object_get(w, "text", &text, nullptr);
        d["text"] = text ? text : "";
        g_free(text);
      }
      dialogs.push_back(std::move(d));
    }
  }
  g_list_free(tops);
  GdkRectangle area{};
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default())
                               ? gdk_display_get_primary_monitor(gdk_display_get_default())
                               : gdk_display_get_monitor(gdk_display_get_default(), 0),
                           &area);
  write_test_line({{"tag", "state"}, {"windows", windows}, {"dialogs", dialogs}, {"screen", {area.width, area.height}}});
}

// Closes a window, or a dialog by its title, as its close button would.
void on_test_close(GSimpleAction*, GVariant* param, gpointer) {
  const std::string name = g_variant_get_string(param, nullptr);
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* title = gtk_window_get_title(w);
    if (name == gtk_widget_get_name(GTK_WIDGET(w)) || (GTK_IS_DIALOG(w) && title && name == title)) gtk_window_close(w);
  }
  g_list_free(tops);
}

}  // namespace

void run_test_action(const std::string& name, const std::string& param) {
  GVariant* v = g_variant_ref_sink(g_variant_new_string(param.c_str()));
  if (name == "test-js") on_test_js(nullptr, v, nullptr);
  if (name == "test-js-at") on_test_js_at(nullptr, v, nullptr);
  if (name == "test-state") on_test_state(nullptr, v, nullptr);
  if (name == "test-close") on_test_close(nullptr, v, nullptr);
  if (name == "test-release") release_hidden_page_now();
  g_variant_unref(v);
}
#else
void run_test_action(const std::string&, const std::string&) {}
#endif

}  // namespace hand
