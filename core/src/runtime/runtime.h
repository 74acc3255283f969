#pragma once
// The asynchronous runtime: one io_context run by a few threads. Every task of the agent is
// a coroutine spawned on it.
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace hand {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

class Runtime {
 public:
  explicit Runtime(std::size_t threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }

  // Stops the runtime and joins its threads; tasks still suspended are destroyed.
  void shutdown();

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// True on a thread that runs the asynchronous runtime (where nothing may block).
bool on_runtime_thread();

// Runs `task` on a new strand of the calling task's executor and waits for its result.
// Every race of awaitables (the || of the awaitable operators, parallel groups) runs through
// this: Asio's parallel groups are not thread-safe on a multi-threaded context without one.
template <class T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> task) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_awaitable);
}

// The runtime behind `ex`, past every strand wrapped around it: a task that must not queue
// behind its starter's strand takes a strand of this.
Executor runtime_executor(Executor ex);

// Lets plain threads post into a runtime only while it runs: shutdown waits for a post in
// progress and refuses every later one, so no post is still inside the context when it goes.
class PostGate {
 public:
  // Runs `post` while the runtime is open; false (nothing run) after its shutdown began.
  template <class F>
  bool run_if_open(F&& post) {
    std::shared_lock lock(mu_);
    if (!open_) return false;
    post();
    return true;
  }
  void close() {
    std::unique_lock lock(mu_);
    open_ = false;
  }

 private:
  std::shared_mutex mu_;
  bool open_ = true;
};

// The gate of the context behind `ex`, shared with whoever posts to it from outside.
std::shared_ptr<PostGate> post_gate(const Executor& ex);

// Keeps `p` alive for the rest of the process: what a job could not hand back to a runtime
// that has shut down must not be destroyed on its thread either.
void keep_forever(std::shared_ptr<void> p);

}  // namespace hand
