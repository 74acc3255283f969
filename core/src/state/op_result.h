#pragma once
// The reply to one call, as a generic JSON object: its keys, and those of every object inside
// "data", come out in byte-wise order whatever order the answer was built in.
#include <cstdint>

#include "state/op_error.h"
#include "util/json.h"

namespace hand {

// {"data","id","ok":true,"t":"result"}
Json op_success_message(std::uint32_t id, Json data);
// {"code","error","id","ok":false,"t":"result"}
Json op_failure_message(std::uint32_t id, const OpError& error);
Json op_result_message(std::uint32_t id, Outcome<Json> outcome);

}  // namespace hand
