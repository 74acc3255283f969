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
  l.armed_ = std::make_shared<Armed>(std::move(ex));
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [](const auto& w) { return w.expired(); });
  listeners_.push_back(l.armed_);
  return l;
}

void WakeSignal::wake_all() {
  std::vector<std::weak_ptr<Armed>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(listeners_);
  }
  for (auto& w : taken) {
    auto a = w.lock();
    if (!a) continue;
    std::vector<std::shared_ptr<NotifyChannel>> waits;
    {
      std::lock_guard lock(a->mu);
      a->fired = true;
      waits.swap(a->waits);
    }
    for (auto& ch : waits) ch->try_send(boost::system::error_code{});
  }
}

namespace {

// Registers a wait on `a`; none when the listener fired already.
std::shared_ptr<NotifyChannel> start_wait(auto& a) {
  std::lock_guard lock(a.mu);
  if (a.fired) return nullptr;
  auto ch = std::make_shared<NotifyChannel>(a.ex, 1);
  a.waits.push_back(ch);
  return ch;
}

bool end_wait(auto& a, const std::shared_ptr<NotifyChannel>& ch) {
  std::lock_guard lock(a.mu);
  std::erase(a.waits, ch);
  return a.fired;
}

}  // namespace

asio::awaitable<void> WakeSignal::Listener::wait() {
  auto ch = start_wait(*armed_);
  if (!ch) co_return;
  boost::system::error_code ec;
  co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  end_wait(*armed_, ch);
}

asio::awaitable<bool> WakeSignal::Listener::wait_for(std::chrono::steady_clock::duration d) {
  auto ch = start_wait(*armed_);
  if (!ch) co_return true;
  co_await receive_for(*ch, d);
  // The flag decides: a wake-up that raced the timer still counts.
  co_return end_wait(*armed_, ch);
}

bool WakeSignal::Listener::fired() const {
  if (!armed_) return false;
  std::lock_guard lock(armed_->mu);
  return armed_->fired;
}

namespace {

asio::awaitable<bool> race_receive(NotifyChannel& ch, std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec1, ec2;
  auto r = co_await (ch.async_receive(asio::redirect_error(asio::use_awaitable, ec1)) ||
                     timer.async_wait(asio::redirect_error(asio::use_awaitable, ec2)));
  co_return r.index() == 0;
}

}  // namespace

asio::awaitable<bool> receive_for(NotifyChannel& ch, std::chrono::steady_clock::duration d) {
  co_return co_await on_own_strand(race_receive(ch, d));
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace hand
