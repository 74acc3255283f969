// The page's native dialogs: the folder picker and question boxes, as GTK dialogs over the
// settings window, and the clipboard. Reached through the bridge as "dialog_open",
// "dialog_ask" and "clipboard_write". A question from the core closes the open dialogs.
#include <vector>

#include "web.h"
#include "util/json.h"
#include "util/utf8.h"

namespace hand {

namespace {

std::string text_option(const Json& args, const char* key, const std::string& fallback) {
  const Json* opts = args.is_object() ? member(args, "options") : nullptr;
  if (opts && opts->is_object()) {
    if (auto v = string_member(*opts, key)) return *v;
  }
  return fallback;
}

bool bool_option(const Json& args, const char* key) {
  const Json* opts = args.is_object() ? member(args, "options") : nullptr;
  const Json* v = opts && opts->is_object() ? member(*opts, key) : nullptr;
  return v && v->is_boolean() && v->get<bool>();
}

// The page's dialogs still open: a question from the core closes them, since a modal dialog
// over the settings window would hide the confirmation behind it.
struct OpenPageDialog {
  GObject* dialog = nullptr;
  bool native = false;
  PageReply reply;
  PageAnswer closed_answer;  // when it is closed that way
};
std::vector<OpenPageDialog*>& g_open_dialogs = *new std::vector<OpenPageDialog*>;

OpenPageDialog* dialogs_track(GObject* dialog, bool native, PageReply reply, PageAnswer closed_answer) {
  auto* d = new OpenPageDialog{dialog, native, std::move(reply), std::move(closed_answer)};
  g_open_dialogs.push_back(d);
  return d;
}

// Answers the page once and lets the dialog go.
void dialogs_finish(OpenPageDialog* d, PageAnswer answer) {
  std::erase(g_open_dialogs, d);
  g_signal_handlers_disconnect_by_data(d->dialog, d);
  if (d->native) {
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(d->dialog));
    g_object_unref(d->dialog);
  } else {
    gtk_widget_destroy(GTK_WIDGET(d->dialog));
  }
  PageReply reply = std::move(d->reply);
  delete d;
  reply(std::move(answer));
}

// Folder (or file) picker: the chosen path, or null when nothing was chosen.
void pick_path(const Json& args, PageReply reply) {
  const bool folder = bool_option(args, "directory");
  const std::string title = text_option(args, "title", folder ? "选择文件夹" : "选择文件");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), web().main_window, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  OpenPageDialog* held = dialogs_track(G_OBJECT(chooser), true, std::move(reply), PageAnswer::success(nullptr));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
    Json value = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
        value = lossy_utf8(path);
        g_free(path);
      }
    }
    dialogs_finish(static_cast<OpenPageDialog*>(data), PageAnswer::success(std::move(value)));
  }), held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// A yes/no question: true for the confirming button.
void ask(const Json& args, PageReply reply) {
  const std::string message = args.is_object() ? string_member(args, "message").value_or("") : "";
  const std::string kind = text_option(args, "kind", "warning");
  const GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "info" ? GTK_MESSAGE_INFO : GTK_MESSAGE_WARNING;
  GtkWidget* dialog = gtk_message_dialog_new(web().main_window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text_option(args, "title", PRODUCT_NAME).c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), text_option(args, "cancelLabel", "否").c_str(), GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(dialog), text_option(args, "okLabel", "是").c_str(), GTK_RESPONSE_YES);
  // A question closed unanswered is neither yes nor no: the page does nothing.
  OpenPageDialog* held = dialogs_track(G_OBJECT(dialog), false, std::move(reply), PageAnswer::failure("没有回答"));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
    dialogs_finish(static_cast<OpenPageDialog*>(data), PageAnswer::success(response == GTK_RESPONSE_YES));
  }), held);
  gtk_widget_show(dialog);
}

}  // namespace

void close_page_dialogs() {
  while (!g_open_dialogs.empty()) {
    OpenPageDialog* d = g_open_dialogs.back();
    PageAnswer answer = d->closed_answer;
    dialogs_finish(d, std::move(answer));
  }
}

bool dispatch_dialog(const std::string& command, const Json& args, PageReply& reply) {
  if (command == "dialog_open") {
    pick_path(args, std::move(reply));
    return true;
  }
  if (command == "dialog_ask") {
    ask(args, std::move(reply));
    return true;
  }
  if (command == "clipboard_write") {
    const auto text = args.is_object() ? string_member(args, "text") : std::nullopt;
    if (!text) {
      reply(PageAnswer::failure("command clipboard_write missing required key text"));
      return true;
    }
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text->c_str(), static_cast<gint>(text->size()));
    reply(PageAnswer::success());
    return true;
  }
  return false;
}

}  // namespace hand
