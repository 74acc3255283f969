#pragma once
// "move" (rename, or for a single file across file systems a copy and a removal) and
// "delete", which moves to the freedesktop trash and never deletes for good.
#include "access/perms.h"
#include "state/op_error.h"
#include "util/json.h"

namespace hand {

// Blocking; run on the blocking pool.
Outcome<Json> move_path(const AccessScope& scope, const Json& args);
Outcome<Json> trash_path(const AccessScope& scope, const Json& args);

}  // namespace hand
