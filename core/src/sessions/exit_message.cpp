#include "sessions/exit_message.h"

namespace hand {

Json term_exit_message(std::uint32_t sid, std::optional<std::int64_t> code) {
  Json m = Json::object();
  m["code"] = code ? Json(*code) : Json(nullptr);
  m["sid"] = sid;
  m["t"] = "term_exit";
  return m;
}

}  // namespace hand
