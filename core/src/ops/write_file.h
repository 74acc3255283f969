#pragma once
// "write" (a whole file through a temporary file renamed over it, or an append in place) and
// "mkdir". Both make the missing folders above their path.
#include <cstddef>

#include "access/perms.h"
#include "state/op_error.h"
#include "util/json.h"

namespace hand {

inline constexpr std::size_t WRITE_MAX_BYTES = 8388608;

// Blocking; run on the blocking pool.
Outcome<Json> write_file(const AccessScope& scope, const Json& args);
Outcome<Json> make_dir(const AccessScope& scope, const Json& args);

}  // namespace hand
