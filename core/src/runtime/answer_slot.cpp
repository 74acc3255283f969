#include "runtime/answer_slot.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hand {

using namespace asio::experimental::awaitable_operators;

AnswerSlot::Sender& AnswerSlot::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    if (ch_) ch_->close();
    ch_ = std::move(other.ch_);
  }
  return *this;
}

AnswerSlot::Sender::~Sender() {
  // Dropped without a value: the waiting side sees the slot closed.
  if (ch_) ch_->close();
}

bool AnswerSlot::Sender::send(bool value) {
  if (!ch_) return false;
  const bool ok = ch_->try_send(boost::system::error_code{}, value);
  ch_.reset();
  return ok;
}

AnswerSlot::AnswerSlot(Executor ex) : ch_(std::make_shared<Channel>(ex, 1)) {}

AnswerSlot::Sender AnswerSlot::sender() { return Sender(ch_); }

namespace {

asio::awaitable<std::optional<bool>> race_answer(std::shared_ptr<AnswerSlot::Channel> ch,
                                                 std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec1, ec2;
  auto r = co_await (ch->async_receive(asio::redirect_error(asio::use_awaitable, ec1)) ||
                     timer.async_wait(asio::redirect_error(asio::use_awaitable, ec2)));
  if (r.index() == 0 && !ec1) co_return std::get<0>(r);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<bool>> AnswerSlot::receive_for(std::chrono::steady_clock::duration d) {
  co_return co_await on_own_strand(race_answer(ch_, d));
}

}  // namespace hand
