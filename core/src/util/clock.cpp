#include "util/clock.h"

#include <atomic>

namespace hand {

namespace {
std::atomic<double> g_scale{1.0};
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }

void set_timing_scale(double factor) { g_scale.store(factor); }
double timing_scale() { return g_scale.load(); }

}  // namespace hand
