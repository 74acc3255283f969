#pragma once
// The process-wide limit of concurrent operations. A slot is taken without waiting when a call
// is admitted and belongs to that call's task until it is given back, also after the session
// that received the call has ended.
#include <cstddef>
#include <optional>

namespace hand {

inline constexpr std::size_t MAX_CONCURRENT_OPS = 32;

// One taken slot; gives it back when released or destroyed. Move-only.
class OpSlot {
 public:
  OpSlot() = default;  // holds nothing
  OpSlot(OpSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
  OpSlot& operator=(OpSlot&& other) noexcept;
  OpSlot(const OpSlot&) = delete;
  OpSlot& operator=(const OpSlot&) = delete;
  ~OpSlot() { release(); }

  // Gives the slot back now; later calls do nothing.
  void release() noexcept;
  bool held() const { return held_; }

 private:
  friend std::optional<OpSlot> try_take_op_slot();
  bool held_ = false;
};

// A free slot, or none when all MAX_CONCURRENT_OPS are taken. Never waits.
std::optional<OpSlot> try_take_op_slot();

// Slots free at this moment (for tests and diagnostics).
std::size_t free_op_slots();

}  // namespace hand
