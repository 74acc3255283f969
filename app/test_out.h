#pragma once
// Test builds only: one JSON line appended to $TEMBREL_HAND_TEST_OUT, which the GUI test reads.
#include <cstdlib>
#include <fstream>

#include "util/json.h"

namespace hand {

inline void write_test_line(const Json& j) {
  const char* out = std::getenv("TEMBREL_HAND_TEST_OUT");
  if (!out) return;
  std::ofstream f(out, std::ios::app);
  f << to_json_text(j) << "\n";
}

}  // namespace hand
