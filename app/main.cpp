// The process entry of the desktop program.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <glib-unix.h>

#include "jobs/stop_all.h"
#include "runtime/heap.h"
#include "page/autostart.h"
#include "shell.h"
#include "tunnel/run_loop.h"
#include "util/clock.h"

// Last: Xlib defines macros (Status, None, ...) that would rename our own names.
#include <gdk/gdkx.h>

namespace hand {

namespace {

bool g_gl_ours = false;  // GDK_GL was set by us, for GTK's start only

// Never destroyed: GTK may end the process with exit() (a lost display) while the runtime's
// threads still hold the core and queue work for the main thread.
Shell& g_shell = *new Shell;

struct MainQueue {
  std::mutex mu;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
};
MainQueue& g_main_queue = *new MainQueue;

gboolean drain_main_queue(gpointer) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(g_main_queue.mu);
    batch.swap(g_main_queue.items);
    g_main_queue.scheduled = false;
  }
  for (auto& fn : batch) {
    try {
      fn();
    } catch (...) {
      // Desktop conveniences fail silently.
    }
  }
  return G_SOURCE_REMOVE;
}

// Every command still running is ended, and each background one recorded, once, whichever
// way the process ends: the tray's quit, a signal, a lost display or exit() from a library.
void run_exit_cleanup() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  if (shell().state) stop_jobs_on_exit(shell().state->core);
}

// Xlib calls this when the display is gone and ends the process once it returns (GDK's own
// handler exits at once). No GTK call may run here any more.
int on_display_lost(Display*) {
  run_exit_cleanup();
  _exit(1);
}

// A desktop session, a shut-down or the service manager ends the program with these.
gboolean on_quit_signal(gpointer) {
  g_application_quit(G_APPLICATION(shell().app));
  return G_SOURCE_CONTINUE;
}

[[noreturn]] void fatal_start_error(const std::string& text) {
  std::fprintf(stderr, "启动Tembrel助手失败:%s\n", text.c_str());
  _exit(1);
}

void setup_app(GtkApplication* app) {
  Shell& s = shell();
  s.state = AppState{s.core, nullptr, nullptr};
  // The tray comes first: without it the program cannot be reached, so it does not start at all.
  auto tray_error = build_tray();
#ifdef HAND_TEST_HOOKS
  if (const char* forced = std::getenv("TEMBREL_HAND_TEST_TRAY_ERROR")) tray_error = forced;
#endif
  if (tray_error) fatal_start_error("托盘图标建不起来(" + *tray_error + ")");
  if (g_gl_ours) g_unsetenv("GDK_GL");  // read by GTK's start, which has run
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(on_display_lost);
  std::atexit(run_exit_cleanup);
  refresh_tray();
  auto rx = s.core->events.subscribe();
  asio::co_spawn(s.runtime->executor(), forward_hand_events(std::move(rx)), asio::detached);
  asio::co_spawn(s.runtime->executor(), run_connection_loop(s.core), asio::detached);
  install_test_hooks();
  // The application must stay alive while the window is hidden.
  g_application_hold(G_APPLICATION(app));
}

void on_startup(GtkApplication* app, gpointer) { setup_app(app); }

// The first launch activates once; every later launch activates the running instance.
void on_activate(GtkApplication*, gpointer) {
  static bool first = true;
  if (first) {
    first = false;
    if (shell().hidden_start) return;
  }
  show_main_window();
}

void on_shutdown(GtkApplication*, gpointer) { run_exit_cleanup(); }

}  // namespace

Shell& shell() { return g_shell; }

void run_on_main(std::function<void()> fn) {
  std::lock_guard lock(g_main_queue.mu);
  g_main_queue.items.push_back(std::move(fn));
  if (!g_main_queue.scheduled) {
    g_main_queue.scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_main_queue, nullptr, nullptr);
  }
}

int app_main(int argc, char** argv) {
  tune_heap();
  Shell& s = shell();
  s.core = init_core_state();
  s.core->ui_present.exchange(true);
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hidden") == 0) {
      s.hidden_start = true;
      break;
    }
  }
  // GDK would set up GLX (and with it a whole GL stack, some 50 MiB) only to pick a visual for
  // windows this process never has. Only for GTK's start, before any other thread exists:
  // commands and the web-view process get the environment as it was.
  g_gl_ours = g_getenv("GDK_GL") == nullptr;
  if (g_gl_ours) g_setenv("GDK_GL", "disable", TRUE);
  // Never destroyed either: tasks still running at exit are not waited for.
  s.runtime = new Runtime(4);
  start_heap_return(s.runtime->executor());

#ifdef HAND_TEST_HOOKS
  if (const char* scale = std::getenv("TEMBREL_HAND_TEST_TIME_SCALE")) set_timing_scale(std::atof(scale));
#endif
  g_set_prgname(APP_ID);
  g_set_application_name(PRODUCT_NAME);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_quit_signal, nullptr);

  s.app = gtk_application_new(APP_ID, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(s.app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(s.app, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(s.app, "shutdown", G_CALLBACK(on_shutdown), nullptr);
  // GTK sees only the program's name: "--hidden" is ours, and there are no files to open.
  char* gtk_argv[] = {argv[0], nullptr};
  const int code = g_application_run(G_APPLICATION(s.app), 1, gtk_argv);
  // Tasks still running on the runtime (the run loop, a session, operations) are not waited for.
  _exit(code);
}

}  // namespace hand

int main(int argc, char** argv) { return hand::app_main(argc, argv); }
