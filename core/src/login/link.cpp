#include "login/link.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "report/device.h"
#include "net/http_client.h"
#include "runtime/wake_signal.h"
#include "settings/settings.h"
#include "util/clock.h"

namespace hand {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* CANCELLED = "已取消登录";
constexpr const char* CODE_EXPIRED = "登录码过期了,请重新点「登录」";

// What a failed login leaves behind, from the settings as they are now.
Status reset_status(CoreState& core) {
  if (config_snapshot(core).token) return StatusConnecting{0, std::nullopt};
  return StatusLoggedOut{};
}

bool is_2xx(const HttpAnswer& a) { return a.status >= 200 && a.status < 300; }

// A body that cannot be read or is not JSON reads as null: every key takes its default.
Json answer_json(const HttpAnswer& a) {
  if (!a.body) return nullptr;
  return parse_json(*a.body).value_or(Json(nullptr));
}

// Strictly more than `seconds` (scaled) since `since`. Kept in floating point: the server
// puts no upper bound on the lifetime.
bool older_than(Clock::time_point since, std::uint64_t seconds) {
  const double elapsed = std::chrono::duration<double>(Clock::now() - since).count();
  return elapsed > static_cast<double>(seconds) * timing_scale();
}

bool generation_is(const CoreState& core, std::uint64_t generation) {
  return core.login_generation.load() == generation;
}

// Without a link there is nothing to poll with, and with neither a code nor an address there is
// nothing the user could approve with. Anything else polls, showing what it has.
bool can_start(const LoginStart& start) { return !start.link.empty() && (!start.code.empty() || !start.url.empty()); }

}  // namespace

LoginStart read_login_start(const Json& answer) {
  LoginStart s;
  s.link = string_member(answer, "link").value_or("");
  s.code = string_member(answer, "code").value_or("");
  s.url = string_member(answer, "url").value_or("");
  s.interval_s = std::clamp(non_negative_int(member(answer, "interval")).value_or(LOGIN_POLL_INTERVAL_S),
                            LOGIN_POLL_INTERVAL_MIN_S, LOGIN_POLL_INTERVAL_MAX_S);
  s.expires_in_s = non_negative_int(member(answer, "expires_in")).value_or(LOGIN_EXPIRES_S);
  return s;
}

void cancel_login(CoreState& core) {
  core.login_generation.fetch_add(1);
  set_status(core, reset_status(core));
}

asio::awaitable<std::optional<std::string>> run_device_login(Core core, std::function<void(std::string)> open_url) {
  const std::uint64_t generation = core->login_generation.fetch_add(1) + 1;

  const Config config = config_snapshot(*core);
  std::string server = config.server;
  while (!server.empty() && server.back() == '/') server.pop_back();
  const auto limit = scaled(std::chrono::seconds(LOGIN_HTTP_TIMEOUT_S));

  const Json start_body = {{"arch", AGENT_ARCH},
                           {"machine", config.machine_id},
                           {"name", config.device_name},
                           {"os", AGENT_OS},
                           {"version", AGENT_VERSION}};
  HttpOutcome started = co_await post_json(server + "/api/hand/link/start", to_json_text(start_body), limit);
  // A newer login, a cancel or a logout came meanwhile: the status and code are theirs now.
  if (!generation_is(*core, generation)) co_return CANCELLED;
  if (!started.answer) co_return "连不上服务器:" + started.error;
  const Json start_answer = answer_json(*started.answer);
  const LoginStart start = read_login_start(start_answer);
  // An answer the login cannot work with fails as a refused one does, before any code shows.
  if (!is_2xx(*started.answer) || !can_start(start)) {
    co_return string_member(start_answer, "error").value_or("登录请求失败");
  }

  set_status(*core, StatusLinking{start.code, start.url});
  // No address, no page: the code alone is shown.
  if (open_url && !start.url.empty()) {
    try {
      open_url(start.url);
    } catch (...) {
      // The login relies on nothing from the page opener.
    }
  }

  const Clock::time_point code_shown = Clock::now();
  const std::string poll_body = to_json_text(Json{{"link", start.link}});
  Json approval;
  for (;;) {
    co_await sleep_for(scaled(std::chrono::seconds(start.interval_s)));
    if (!generation_is(*core, generation)) co_return CANCELLED;
    if (older_than(code_shown, start.expires_in_s)) {
      set_status(*core, reset_status(*core));
      co_return CODE_EXPIRED;
    }

    HttpOutcome polled = co_await post_json(server + "/api/hand/link/poll", poll_body, limit);
    if (!generation_is(*core, generation)) co_return CANCELLED;
    if (!polled.answer) continue;  // no answer this time; try again next interval
    Json answer = answer_json(*polled.answer);
    if (!is_2xx(*polled.answer)) {
      set_status(*core, reset_status(*core));
      co_return string_member(answer, "error").value_or("登录失败");
    }
    const std::string status = string_member(answer, "status").value_or("");
    if (status == "approved") {
      approval = std::move(answer);
      break;
    }
    if (status == "denied") {
      set_status(*core, reset_status(*core));
      co_return "你在网页上拒绝了这次登录";
    }
    if (status == "expired") {
      set_status(*core, reset_status(*core));
      co_return CODE_EXPIRED;
    }
  }

  const std::string token = string_member(approval, "token").value_or("");
  std::optional<std::string> device_id;
  std::string device_name = config.device_name;
  if (const Json* device = member(approval, "device")) {
    device_id = string_member(*device, "id");
    device_name = string_member(*device, "name").value_or(config.device_name);
  }
  const std::optional<std::string> account = string_member(approval, "account");

  // An approval that answered the last poll after a cancel or logout is dropped: the user
  // has already turned this login down. Checked again under the settings lock, so a logout
  // that advances the counter before its own change can never be overwritten by this one.
  if (!generation_is(*core, generation)) co_return CANCELLED;
  bool dropped = false;
  auto saved = apply_settings_change(*core, [&](Config& c) {
    if (!generation_is(*core, generation)) {
      dropped = true;
      return;
    }
    c.token = token;
    c.device_id = device_id;
    c.device_name = device_name;
    c.account = account;
  });
  if (dropped) co_return CANCELLED;
  if (saved) co_return saved->message;

  set_status(*core, StatusConnecting{0, std::nullopt});
  core->login_wake.wake_all();
  log_activity(*core, "system", "login", "已登录", true, std::nullopt);
  co_return std::nullopt;
}

}  // namespace hand
