#include "ops/pending_session_ops.h"

#include "ops/executor.h"

namespace hand {

Outcome<Json> pending_term_op(const std::string& op) { return unsupported_op(op); }

}  // namespace hand
