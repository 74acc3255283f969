#pragma once
// "ls": the entries of one folder (folders first, case-blind order, at most 2000), or the
// virtual listing of the granted folders. Linux has no drives: in mode "full" the path "/" is
// listed as the ordinary folder it is.
#include <cstddef>
#include <vector>

#include "access/perms.h"
#include "state/op_error.h"
#include "util/json.h"

namespace hand {

inline constexpr std::size_t LIST_MAX_ENTRIES = 2000;

// Blocking; runs on the blocking pool.
Outcome<Json> list_dir(const AccessScope& scope, const Json& args);

// Folders first, then by the lower-cased names as UTF-8 bytes; equal names keep their order.
void sort_entries(std::vector<Json>& entries);

}  // namespace hand
