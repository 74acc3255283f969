#include "transfer/chunks.h"

namespace hand {

ChunkSender::ChunkSender(std::shared_ptr<detail::ChunkChannelState> st) : st_(std::move(st)) {
  if (st_) {
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
}

ChunkSender::ChunkSender(const ChunkSender& o) : ChunkSender(o.st_) {}

ChunkSender& ChunkSender::operator=(const ChunkSender& o) {
  if (this != &o) {
    ChunkSender copy(o);
    *this = std::move(copy);
  }
  return *this;
}

ChunkSender::ChunkSender(ChunkSender&& o) noexcept : st_(std::move(o.st_)) {}

ChunkSender& ChunkSender::operator=(ChunkSender&& o) noexcept {
  if (this != &o) {
    reset();
    st_ = std::move(o.st_);
  }
  return *this;
}

ChunkSender::~ChunkSender() { reset(); }

void ChunkSender::reset() {
  if (!st_) return;
  {
    std::lock_guard lock(st_->mu);
    --st_->senders;
  }
  st_->cv.notify_all();
  st_.reset();
}

bool ChunkSender::send(ChunkMessage msg) const {
  if (!st_) return false;
  {
    std::lock_guard lock(st_->mu);
    if (st_->receiver_gone) return false;
    st_->items.push_back(std::move(msg));
  }
  st_->cv.notify_all();
  return true;
}

ChunkReceiver::~ChunkReceiver() {
  if (!st_) return;
  std::lock_guard lock(st_->mu);
  st_->receiver_gone = true;
  st_->items.clear();
}

std::optional<ChunkMessage> ChunkReceiver::recv() {
  std::unique_lock lock(st_->mu);
  st_->cv.wait(lock, [&] { return !st_->items.empty() || st_->senders == 0; });
  if (st_->items.empty()) return std::nullopt;
  ChunkMessage m = std::move(st_->items.front());
  st_->items.pop_front();
  return m;
}

std::pair<ChunkSender, ChunkReceiver> make_chunk_channel() {
  auto st = std::make_shared<detail::ChunkChannelState>();
  return {ChunkSender(st), ChunkReceiver(st)};
}

}  // namespace hand
