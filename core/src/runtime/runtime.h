#pragma once
// The asynchronous runtime: one io_context run by a few threads. Every task of the agent is
// a coroutine spawned on it.
#include <cstddef>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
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

}  // namespace hand
