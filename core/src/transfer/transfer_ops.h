#pragma once
// The transfer calls "pull", "push", "pull_tar" and "push_tar". The runner sends every message
// of its call itself; its outcome is only for the activity log.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/outbound.h"
#include "state/op_error.h"
#include "state/state.h"
#include "util/json.h"

namespace hand {

asio::awaitable<Outcome<Json>> run_transfer(std::string op, std::string by, Json args, Core core,
                                            OutboundSender sender, std::uint32_t id);

}  // namespace hand
