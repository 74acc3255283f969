#include "net/outbound.h"

#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"
#include "runtime/wake_signal.h"
#include "state/state.h"

namespace hand {

OutboundMessage text_message(const Json& value) {
  return OutboundMessage{OutboundMessage::Kind::text, to_json_text(value)};
}

namespace {

// Buffers of large frames, back from the writer once written. A transfer's next frame takes
// one instead of a fresh allocation: the allocator returns a freed block of this size to the
// system at once, and every new frame would fault its pages in again.
constexpr std::size_t POOLED_FRAME_MIN = 64 * 1024;
constexpr std::size_t POOLED_FRAME_MAX = 1024 * 1024 + 5;
constexpr std::size_t POOLED_FRAMES = 2;

struct FramePool {
  std::mutex mu;
  std::vector<std::string> free;
};

FramePool& frame_pool() {
  static FramePool* pool = new FramePool;  // never destroyed: plain threads may send at exit
  return *pool;
}

// An empty buffer with room for n bytes, and not much more.
std::string frame_buffer(std::size_t n) {
  if (n >= POOLED_FRAME_MIN && n <= POOLED_FRAME_MAX) {
    FramePool& pool = frame_pool();
    std::lock_guard lock(pool.mu);
    for (auto it = pool.free.begin(); it != pool.free.end(); ++it) {
      if (it->capacity() >= n && it->capacity() - n <= n / 4) {
        std::string s = std::move(*it);
        pool.free.erase(it);
        s.clear();
        return s;
      }
    }
  }
  std::string s;
  s.reserve(n);
  return s;
}

}  // namespace

void recycle_frame(OutboundMessage&& m) {
  if (m.kind != OutboundMessage::Kind::binary) return;
  const std::size_t capacity = m.data.capacity();
  if (capacity < POOLED_FRAME_MIN || capacity > POOLED_FRAME_MAX + POOLED_FRAME_MAX / 4) return;
  FramePool& pool = frame_pool();
  std::lock_guard lock(pool.mu);
  if (pool.free.size() < POOLED_FRAMES) pool.free.push_back(std::move(m.data));
}

OutboundMessage binary_frame(std::uint8_t kind, std::uint32_t id, std::string_view payload) {
  OutboundMessage m;
  m.kind = OutboundMessage::Kind::binary;
  // One buffer of 5 + payload bytes, filled once.
  m.data = frame_buffer(5 + payload.size());
  m.data += static_cast<char>(kind);
  m.data += static_cast<char>((id >> 24) & 0xFF);
  m.data += static_cast<char>((id >> 16) & 0xFF);
  m.data += static_cast<char>((id >> 8) & 0xFF);
  m.data += static_cast<char>(id & 0xFF);
  m.data.append(payload);
  return m;
}

namespace detail {

// A channel to wake and the gate of the runtime its waiter runs on. Once that runtime shuts
// down, the context abandons its waits (the waiter itself may be destroyed only later), and
// waking one of them is undefined: the wake is dropped.
struct Wakeup {
  std::shared_ptr<NotifyChannel> channel;
  std::shared_ptr<PostGate> gate;

  static Wakeup on(const Executor& ex) { return {std::make_shared<NotifyChannel>(ex, 1), post_gate(ex)}; }
  explicit operator bool() const { return channel != nullptr; }
  void operator()() const {
    gate->run_if_open([&] { channel->try_send(boost::system::error_code{}); });
  }
};

// A sender waiting for a free slot. Its message moves into the queue when a slot is handed
// to it; `notify` wakes an asynchronous waiter, the condition variable a blocking one.
// A waiter without a message reserves the room instead.
struct SlotWaiter {
  std::optional<OutboundMessage> msg;
  bool done = false;     // the message is in the queue, or the room is reserved
  bool failed = false;   // the queue closed first
  bool claimed = false;  // a reserved room went to its OutboundSlot
  Wakeup notify;
};

struct OutboundQueueState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<OutboundMessage> items;
  std::deque<std::shared_ptr<SlotWaiter>> waiters;
  std::size_t capacity = OUTBOUND_QUEUE_CAPACITY;
  std::size_t reserved = 0;  // rooms held by slots, not yet filled
  std::size_t senders = 0;   // slots count as senders
  bool closed = false;
  Wakeup reader;  // the writer waiting for a message

  void wake_reader_locked(std::vector<Wakeup>& wake) {
    if (reader) {
      wake.push_back(std::move(reader));
      reader = {};
    }
  }
  // The last sender gone (a slot counts as one): the writer sees the end once the queue is empty.
  void drop_sender_locked(std::vector<Wakeup>& wake) {
    if (--senders == 0) wake_reader_locked(wake);
  }
  bool room_locked() const { return items.size() + reserved < capacity; }
  // Room at once, for someone who would not queue behind a waiter.
  bool room_now_locked() const { return !closed && room_locked() && waiters.empty(); }
  // Takes one room: queues `msg`, or reserves the room when there is none.
  void take_room_locked(std::optional<OutboundMessage>& msg, std::vector<Wakeup>& wake) {
    if (msg) {
      items.push_back(std::move(*msg));
      wake_reader_locked(wake);
    } else {
      ++reserved;
    }
  }
  // Hands free rooms to waiting senders, oldest first.
  void refill_locked(std::vector<Wakeup>& wake) {
    bool any = false;
    while (!waiters.empty() && room_locked()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      take_room_locked(w->msg, wake);
      w->done = true;
      if (w->notify) wake.push_back(w->notify);
      any = true;
    }
    if (any) cv.notify_all();
  }
  // A reserved room that goes unfilled goes to the next in line.
  void give_back_locked(std::vector<Wakeup>& wake) {
    --reserved;
    if (!closed) refill_locked(wake);
  }
  void close_locked(std::vector<Wakeup>& wake) {
    closed = true;
    items.clear();
    for (auto& w : waiters) {
      w->failed = true;
      if (w->notify) wake.push_back(w->notify);
    }
    waiters.clear();
    cv.notify_all();
    wake_reader_locked(wake);
  }
};

void wake_all(std::vector<Wakeup>& wake) {
  for (const auto& w : wake) w();
}

// A task destroyed while it waits (the runtime shutting down) must leave no channel behind to
// be woken: the channel's pending receive was abandoned with the task, and waking it then
// is undefined.
struct WaitGuard {
  OutboundQueueState& st;
  std::shared_ptr<NotifyChannel> reader;
  std::shared_ptr<SlotWaiter> waiter;
  ~WaitGuard() {
    std::vector<Wakeup> wake;
    {
      std::lock_guard lock(st.mu);
      if (reader && st.reader.channel == reader) st.reader = {};
      if (waiter && !waiter->done && !waiter->failed) std::erase(st.waiters, waiter);
      // A room reserved for a task that went before it could take it.
      if (waiter && waiter->done && !waiter->msg && !waiter->claimed) st.give_back_locked(wake);
    }
    wake_all(wake);
  }
};

}  // namespace detail

using detail::OutboundQueueState;
using detail::SlotWaiter;
using detail::Wakeup;

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t capacity) {
  auto st = std::make_shared<OutboundQueueState>();
  st->capacity = capacity == 0 ? 1 : capacity;
  return {OutboundSender(st), OutboundReceiver(st)};
}

OutboundSender::OutboundSender(std::shared_ptr<OutboundQueueState> st) : st_(std::move(st)) {
  std::lock_guard lock(st_->mu);
  ++st_->senders;
}

OutboundSender::OutboundSender(const OutboundSender& other) : st_(other.st_) {
  if (st_) {
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
}

OutboundSender& OutboundSender::operator=(const OutboundSender& other) {
  if (this != &other) {
    OutboundSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

OutboundSender::OutboundSender(OutboundSender&& other) noexcept : st_(std::move(other.st_)) {}

OutboundSender& OutboundSender::operator=(OutboundSender&& other) noexcept {
  if (this != &other) {
    release();
    st_ = std::move(other.st_);
  }
  return *this;
}

OutboundSender::~OutboundSender() { release(); }

void OutboundSender::release() {
  if (!st_) return;
  std::vector<Wakeup> wake;
  {
    std::lock_guard lock(st_->mu);
    st_->drop_sender_locked(wake);
  }
  detail::wake_all(wake);
  st_.reset();
}

bool OutboundSender::closed() const {
  std::lock_guard lock(st_->mu);
  return st_->closed;
}

bool OutboundSender::try_send(OutboundMessage msg) const { return offer(msg); }

bool OutboundSender::offer(OutboundMessage& msg) const {
  std::vector<Wakeup> wake;
  {
    std::lock_guard lock(st_->mu);
    if (!st_->room_now_locked()) return false;
    st_->items.push_back(std::move(msg));
    st_->wake_reader_locked(wake);
  }
  detail::wake_all(wake);
  return true;
}

asio::awaitable<bool> OutboundSender::wait_in_line(std::optional<OutboundMessage> msg) const {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<SlotWaiter> waiter;
  {
    std::vector<Wakeup> wake;
    std::unique_lock lock(st_->mu);
    if (st_->closed) co_return false;
    if (st_->room_now_locked()) {
      st_->take_room_locked(msg, wake);
      lock.unlock();
      detail::wake_all(wake);
      co_return true;
    }
    if (st_->waiters.size() >= OUTBOUND_WAITERS_MAX) co_return false;
    waiter = std::make_shared<SlotWaiter>();
    waiter->msg = std::move(msg);
    waiter->notify = detail::Wakeup::on(ex);
    st_->waiters.push_back(waiter);
  }
  const detail::WaitGuard guard{*st_, nullptr, waiter};
  for (;;) {
    boost::system::error_code ec;
    co_await waiter->notify.channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(st_->mu);
    if (waiter->done) {
      waiter->claimed = true;
      co_return true;
    }
    if (waiter->failed) co_return false;
    if (ec) {
      // The waiting task was cancelled: give up the place in line.
      std::erase(st_->waiters, waiter);
      co_return false;
    }
  }
}

bool OutboundSender::block_in_line(std::optional<OutboundMessage> msg) const {
  const bool may_wait = !on_runtime_thread();
  if (!may_wait) {
    // Blocking a runtime thread could freeze the very writer that would make room.
    std::fputs("blocking send on a runtime thread\n", stderr);
#ifndef NDEBUG
    std::abort();
#endif
  }
  std::vector<Wakeup> wake;
  std::unique_lock lock(st_->mu);
  if (st_->closed) return false;
  if (st_->room_now_locked()) {
    st_->take_room_locked(msg, wake);
    lock.unlock();
    detail::wake_all(wake);
    return true;
  }
  if (!may_wait || st_->waiters.size() >= OUTBOUND_WAITERS_MAX) return false;
  auto waiter = std::make_shared<SlotWaiter>();
  waiter->msg = std::move(msg);
  st_->waiters.push_back(waiter);
  st_->cv.wait(lock, [&] { return waiter->done || waiter->failed; });
  return waiter->done;
}

asio::awaitable<bool> OutboundSender::send(OutboundMessage msg) const {
  co_return co_await wait_in_line(std::move(msg));
}

bool OutboundSender::blocking_send(OutboundMessage msg) const { return block_in_line(std::move(msg)); }

// Outside the coroutine: GCC 12 mishandles a temporary of a class type made in a co_return.
OutboundSlot OutboundSender::slot_if(bool granted) const { return granted ? OutboundSlot(st_) : OutboundSlot{}; }

asio::awaitable<OutboundSlot> OutboundSender::reserve() const {
  const bool granted = co_await wait_in_line(std::nullopt);
  co_return slot_if(granted);
}

OutboundSlot OutboundSender::blocking_reserve() const { return slot_if(block_in_line(std::nullopt)); }

OutboundSlot::OutboundSlot(std::shared_ptr<OutboundQueueState> st) : st_(std::move(st)) {
  std::lock_guard lock(st_->mu);
  ++st_->senders;
}

OutboundSlot::OutboundSlot(OutboundSlot&& other) noexcept : st_(std::move(other.st_)) {}

OutboundSlot& OutboundSlot::operator=(OutboundSlot&& other) noexcept {
  if (this != &other) {
    give_back();
    st_ = std::move(other.st_);
  }
  return *this;
}

OutboundSlot::~OutboundSlot() { give_back(); }

void OutboundSlot::give_back() {
  if (!st_) return;
  std::vector<Wakeup> wake;
  {
    std::lock_guard lock(st_->mu);
    st_->give_back_locked(wake);
    st_->drop_sender_locked(wake);
  }
  detail::wake_all(wake);
  st_.reset();
}

bool OutboundSlot::fill(OutboundMessage msg) {
  if (!st_) return false;
  std::vector<Wakeup> wake;
  bool queued = false;
  {
    std::lock_guard lock(st_->mu);
    --st_->reserved;
    if (!st_->closed) {
      st_->items.push_back(std::move(msg));
      st_->wake_reader_locked(wake);
      queued = true;
    }
    st_->drop_sender_locked(wake);
  }
  detail::wake_all(wake);
  st_.reset();
  return queued;
}

OutboundReceiver& OutboundReceiver::operator=(OutboundReceiver&& other) noexcept {
  if (this != &other) {
    close();
    st_ = std::move(other.st_);
  }
  return *this;
}

OutboundReceiver::~OutboundReceiver() { close(); }

void OutboundReceiver::close() {
  if (!st_) return;
  std::vector<Wakeup> wake;
  {
    std::lock_guard lock(st_->mu);
    st_->close_locked(wake);
  }
  detail::wake_all(wake);
}

asio::awaitable<std::optional<OutboundMessage>> OutboundReceiver::recv() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<NotifyChannel> ch;
    {
      std::vector<Wakeup> wake;
      std::unique_lock lock(st_->mu);
      if (!st_->items.empty()) {
        OutboundMessage m = std::move(st_->items.front());
        st_->items.pop_front();
        st_->refill_locked(wake);
        lock.unlock();
        detail::wake_all(wake);
        co_return m;
      }
      if (st_->closed || st_->senders == 0) co_return std::nullopt;
      st_->reader = detail::Wakeup::on(ex);
      ch = st_->reader.channel;
    }
    const detail::WaitGuard guard{*st_, ch, nullptr};
    boost::system::error_code ec;
    co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
  }
}

std::optional<OutboundSender> outbound_sender(CoreState& core) {
  std::lock_guard lock(core.outbound_mu);
  if (!core.outbound) return std::nullopt;
  return *core.outbound;
}

}  // namespace hand
