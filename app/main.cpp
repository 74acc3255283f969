// The process entry of the desktop program.
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "jobs/stop_all.h"
#include "page/autostart.h"
#include "shell.h"
#include "tunnel/run_loop.h"

namespace hand {

namespace {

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

void setup_app(GtkApplication* app) {
  Shell& s = shell();
  create_main_window();
  s.state = AppState{s.core, nullptr, nullptr};
  if (auto err = build_tray()) {
    g_application_quit(G_APPLICATION(app));
    return;
  }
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

void on_shutdown(GtkApplication*, gpointer) {
  if (shell().state) stop_jobs_on_exit(shell().state->core);
}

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
  Shell& s = shell();
  s.core = init_core_state();
  s.core->ui_present.exchange(true);
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hidden") == 0) {
      s.hidden_start = true;
      break;
    }
  }
  // Never destroyed either: tasks still running at exit are not waited for.
  s.runtime = new Runtime(4);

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
