#include "runtime/op_slots.h"

#include <atomic>

namespace hand {

namespace {
// Free slots. A plain counter rather than std::counting_semaphore, whose try_acquire may fail
// spuriously: a refused call is answered "busy", so a take must fail only when all are held.
std::atomic<std::size_t> g_free{MAX_CONCURRENT_OPS};
}  // namespace

OpSlot& OpSlot::operator=(OpSlot&& other) noexcept {
  if (this != &other) {
    release();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void OpSlot::release() noexcept {
  if (!held_) return;
  held_ = false;
  g_free.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<OpSlot> try_take_op_slot() {
  std::size_t n = g_free.load(std::memory_order_acquire);
  while (n > 0) {
    if (g_free.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      OpSlot slot;
      slot.held_ = true;
      return slot;
    }
  }
  return std::nullopt;
}

std::size_t free_op_slots() { return g_free.load(std::memory_order_acquire); }

}  // namespace hand
