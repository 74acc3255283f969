#pragma once
// "stat": the facts of one path (kind, size, last write, read-only, may be changed).
#include "access/perms.h"
#include "state/op_error.h"
#include "util/json.h"

namespace hand {

// Blocking; runs on the blocking pool.
Outcome<Json> stat_path(const AccessScope& scope, const Json& args);

}  // namespace hand
