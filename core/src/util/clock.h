#pragma once
// Wall-clock milliseconds and the scale factor that lets tests shrink the agent's timings.
#include <chrono>
#include <cstdint>

namespace hand {

// Unix milliseconds now; 0 for any time before 1970.
std::uint64_t now_ms();

// Unix milliseconds of a system-clock instant; 0 before 1970.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);

// Every fixed timing of the agent (heartbeat, back-off, timeouts) goes through `scaled`.
// The factor is 1 in the program; tests lower it so they do not wait for minutes.
void set_timing_scale(double factor);
double timing_scale();

template <class Rep, class Period>
std::chrono::steady_clock::duration scaled(std::chrono::duration<Rep, Period> d) {
  const auto ns = std::chrono::duration_cast<std::chrono::duration<double, std::nano>>(d).count();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double, std::nano>(ns * timing_scale()));
}

}  // namespace hand
