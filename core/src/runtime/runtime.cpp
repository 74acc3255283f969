#include "runtime/runtime.h"

#include <mutex>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace hand {

namespace {
thread_local bool t_runtime_thread = false;

class GateService final : public asio::detail::execution_context_service_base<GateService> {
 public:
  explicit GateService(asio::execution_context& ctx)
      : asio::detail::execution_context_service_base<GateService>(ctx), gate(std::make_shared<PostGate>()) {}
  void shutdown() override { gate->close(); }
  std::shared_ptr<PostGate> gate;
};

std::mutex g_kept_mu;
std::vector<std::shared_ptr<void>>* g_kept = new std::vector<std::shared_ptr<void>>();  // never destroyed
}  // namespace

std::shared_ptr<PostGate> post_gate(const Executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<GateService>(ctx).gate;
}

void keep_forever(std::shared_ptr<void> p) {
  std::lock_guard lock(g_kept_mu);
  g_kept->push_back(std::move(p));
}

bool on_runtime_thread() { return t_runtime_thread; }

Executor runtime_executor(Executor ex) {
  while (const auto* strand = ex.target<asio::strand<Executor>>()) {
    Executor inner = strand->get_inner_executor();
    ex = std::move(inner);
  }
  return ex;
}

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
  // First: a pool thread inside a post finishes it, and none starts one from now on.
  asio::use_service<GateService>(ctx_).gate->close();
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace hand
