#include "state/op_result.h"

#include <utility>

namespace hand {

Json op_success_message(std::uint32_t id, Json data) {
  // Json objects keep their keys sorted, nested ones included; an ordered_json answer copied
  // in here is re-sorted by the conversion.
  return Json::object({{"data", std::move(data)}, {"id", id}, {"ok", true}, {"t", "result"}});
}

Json op_failure_message(std::uint32_t id, const OpError& error) {
  return Json::object({{"code", error.code}, {"error", error.message}, {"id", id}, {"ok", false}, {"t", "result"}});
}

Json op_result_message(std::uint32_t id, Outcome<Json> outcome) {
  if (auto* data = std::get_if<Json>(&outcome)) return op_success_message(id, std::move(*data));
  return op_failure_message(id, std::get<OpError>(outcome));
}

}  // namespace hand
