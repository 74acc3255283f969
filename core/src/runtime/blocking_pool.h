#pragma once
// The blocking pool: an elastic set of plain threads for work that blocks (file operations,
// pipe reads, packing). A job never waits for a free thread: when every thread is busy a new
// one starts, and threads end after a while without work.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"

namespace hand {

class BlockingPool {
 public:
  using Job = std::function<void()>;

  // Runs `job` on a pool thread; never waits for a free thread. Throws, without taking the
  // job, when no thread can be started.
  void submit(Job job);

  // For tests: after `accepted` more jobs, the next submit throws `failure` instead of taking
  // its job, as when no thread can be started or memory has run out. A null failure disarms.
  void fail_submit_after(std::size_t accepted, std::exception_ptr failure);

  std::size_t thread_count() const;

  // Waits until no job runs or waits for a thread; false when some still do after `timeout`.
  bool wait_idle(std::chrono::steady_clock::duration timeout);

  static BlockingPool& instance();

 private:
  void worker(Job first);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t fail_after_ = 0;
  std::exception_ptr failure_;
};

inline BlockingPool& blocking_pool() { return BlockingPool::instance(); }

// Runs `f` on the blocking pool and resumes the calling task with its result. An exception
// thrown by `f` is rethrown in the task. A void `f` yields std::monostate.
// Name a capturing lambda before awaiting: GCC 12 destroys an aggregate temporary (a lambda
// with captures is one) twice when it is made in the same full-expression as a co_await.
template <class F>
auto run_blocking(F f) {
  using Raw = std::invoke_result_t<F&>;
  using R = std::conditional_t<std::is_void_v<Raw>, std::monostate, Raw>;
  return [](F f) -> asio::awaitable<R> {
    auto ex = co_await asio::this_coro::executor;
    // Named: made inside the co_await expression, GCC 12 destroys it (and the executor it
    // holds) twice, which frees a strand's shared executor early.
    auto initiation = [ex](auto handler, F f) mutable {
          auto state = std::make_shared<std::pair<decltype(handler), F>>(std::move(handler), std::move(f));
          auto work = std::make_shared<asio::executor_work_guard<Executor>>(ex);
          std::shared_ptr<PostGate> gate = post_gate(ex);
          auto job = [state, work, gate]() mutable {
            std::exception_ptr error;
            std::optional<R> value;
            try {
              if constexpr (std::is_void_v<Raw>) {
                state->second();
                value.emplace();
              } else {
                value.emplace(state->second());
              }
            } catch (...) {
              error = std::current_exception();
            }
            // The pool thread keeps nothing of the task, not even a reference to its exception
            // or a copy of its executor (a strand's would be released into a freed service):
            // once the task has resumed, the runtime (and the work guard's io_context) may be
            // gone before this thread moves on.
            const bool posted = gate->run_if_open([&] {
              auto hex = asio::get_associated_executor(state->first, work->get_executor());
              asio::post(hex, [state = std::move(state), work = std::move(work), error = std::move(error),
                               value = std::move(value)]() mutable {
                state->first(error, std::move(value));
              });
            });
            if (!posted) {
              // The runtime is gone: its task and work guard may not be touched, not even destroyed.
              keep_forever(std::move(state));
              keep_forever(std::move(work));
            }
          };
          try {
            blocking_pool().submit(std::move(job));
          } catch (...) {
            // The job was not taken: the task resumes with the failure.
            auto hex = asio::get_associated_executor(state->first, work->get_executor());
            asio::post(hex, [state, work, error = std::current_exception()]() mutable {
              state->first(error, std::optional<R>());
            });
          }
        };
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(std::exception_ptr, std::optional<R>)>(
        std::move(initiation), asio::use_awaitable, std::move(f));
    co_return std::move(*result);
  }(std::move(f));
}

}  // namespace hand
