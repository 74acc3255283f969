#include "term/owner_input_queue.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hand {

namespace {

void ring(detail::OwnerInputState& st) { st.doorbell.try_send(boost::system::error_code{}); }

}  // namespace

TerminalInputSender::~TerminalInputSender() {
  {
    std::lock_guard lock(st_->mu);
    st_->sender_gone = true;
  }
  ring(*st_);
}

bool TerminalInputSender::send(std::string chunk) const {
  {
    std::lock_guard lock(st_->mu);
    if (st_->receiver_gone) return false;
    st_->chunks.push_back(std::move(chunk));
  }
  ring(*st_);
  return true;
}

TerminalInputReceiver::~TerminalInputReceiver() {
  if (!st_) return;
  std::lock_guard lock(st_->mu);
  st_->receiver_gone = true;
  st_->chunks.clear();
}

asio::awaitable<std::optional<std::string>> TerminalInputReceiver::recv() {
  for (;;) {
    {
      std::lock_guard lock(st_->mu);
      if (!st_->chunks.empty()) {
        std::string chunk = std::move(st_->chunks.front());
        st_->chunks.pop_front();
        co_return chunk;
      }
      if (st_->sender_gone) co_return std::nullopt;
    }
    boost::system::error_code ec;
    co_await st_->doorbell.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    // Only a cancelled wait fails: the runtime is stopping.
    if (ec) co_return std::nullopt;
  }
}

std::pair<std::shared_ptr<TerminalInputSender>, TerminalInputReceiver> make_owner_input_queue(Executor ex) {
  auto st = std::make_shared<detail::OwnerInputState>(std::move(ex));
  return {std::make_shared<TerminalInputSender>(st), TerminalInputReceiver(st)};
}

}  // namespace hand
