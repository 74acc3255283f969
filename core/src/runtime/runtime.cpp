#include "runtime/runtime.h"

namespace hand {

namespace {
thread_local bool t_runtime_thread = false;
}

bool on_runtime_thread() { return t_runtime_thread; }

Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(ctx_)) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      t_runtime_thread = true;
      for (;;) {
        try {
          ctx_.run();
          break;
        } catch (...) {
          // A task's exception must not take the runtime down; carry on serving the rest.
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace hand
