#pragma once
// The process's heap: few malloc arenas, and freed memory given back to the system, so that a
// busy hour does not leave the tray program holding what it no longer uses.
#include <chrono>

#include "runtime/runtime.h"

namespace hand {

// Bounds the allocator's arenas. First thing in main, before any thread exists.
void tune_heap();

// Gives the heap's free pages back to the system; for the moment large buffers were freed.
// At most once a second: a burst of ends costs one pass.
void give_back_heap();

// Gives the free pages back every HEAP_RETURN_INTERVAL, for what no end accounted for.
void start_heap_return(Executor ex);

inline constexpr std::chrono::seconds HEAP_RETURN_INTERVAL{30};

}  // namespace hand
