#include "runtime/wake_signal.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hand {

using namespace asio::experimental::awaitable_operators;

WakeSignal::Listener WakeSignal::listen(Executor ex) {
  Listener l;
  l.ch_ = std::make_shared<NotifyChannel>(ex, 1);
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [](const auto& w) { return w.expired(); });
  listeners_.push_back(l.ch_);
  return l;
}

void WakeSignal::wake_all() {
  std::vector<std::weak_ptr<NotifyChannel>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(listeners_);
  }
  for (auto& w : taken) {
    if (auto ch = w.lock()) ch->try_send(boost::system::error_code{});
  }
}

asio::awaitable<void> WakeSignal::Listener::wait() {
  boost::system::error_code ec;
  co_await ch_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  // A channel that fired stays fired for later waits of this listener.
  ch_->try_send(boost::system::error_code{});
}

asio::awaitable<bool> WakeSignal::Listener::wait_for(std::chrono::steady_clock::duration d) {
  const bool woken = co_await receive_for(*ch_, d);
  if (woken) ch_->try_send(boost::system::error_code{});
  co_return woken;
}

bool WakeSignal::Listener::fired() const { return ch_ && ch_->ready(); }

asio::awaitable<bool> receive_for(NotifyChannel& ch, std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec1, ec2;
  auto r = co_await (ch.async_receive(asio::redirect_error(asio::use_awaitable, ec1)) ||
                     timer.async_wait(asio::redirect_error(asio::use_awaitable, ec2)));
  co_return r.index() == 0;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace hand
