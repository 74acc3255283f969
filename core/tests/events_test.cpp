#include "state/events.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/json.h"

namespace hand {
namespace {

struct EventCase {
  const char* name;
  HandEvent event;
  std::string json;
};

SessionSummary finished_command() {
  SessionSummary s;
  s.sid = 7;
  s.title = "构建";
  s.cwd = "/home/u/proj";
  s.by = "agent";
  s.alive = false;
  s.at = 1700000000123;
  s.exit_code = -9;
  s.kind = "cmd";
  s.command = "make \"all\"";
  s.status = "killed";
  s.background = true;
  s.job = "job-1";
  s.duration_ms = 4500;
  return s;
}

SessionSummary live_terminal() {
  SessionSummary s;
  s.sid = 8;
  s.title = "bash";
  s.cwd = "/";
  s.by = "owner";
  s.alive = true;
  s.at = 5;
  s.kind = "term";
  return s;
}

std::vector<EventCase> cases() {
  return {
      {"logged_out", EvStatus{StatusLoggedOut{}}, R"({"type":"status","status":{"state":"logged_out"}})"},
      {"linking", EvStatus{StatusLinking{"AB-12", "https://x.example/d?c=1&e=2"}},
       R"({"type":"status","status":{"state":"linking","code":"AB-12","url":"https://x.example/d?c=1&e=2"}})"},
      {"connecting first", EvStatus{StatusConnecting{0, std::nullopt}},
       R"({"type":"status","status":{"state":"connecting","attempt":0,"error":null}})"},
      {"connecting with error", EvStatus{StatusConnecting{4294967295u, "连接被拒绝 \"x\""}},
       R"({"type":"status","status":{"state":"connecting","attempt":4294967295,"error":"连接被拒绝 \"x\""}})"},
      {"online without account", EvStatus{StatusOnline{"d-1", "盒子", std::nullopt}},
       R"({"type":"status","status":{"state":"online","device_id":"d-1","device_name":"盒子","account":null}})"},
      {"online with account", EvStatus{StatusOnline{"d-1", "", "a@b.c"}},
       R"({"type":"status","status":{"state":"online","device_id":"d-1","device_name":"","account":"a@b.c"}})"},
      {"log without error, escapes",
       EvLog{LogEntry{1700000000000, "owner", "run", "say \"hi\"\nthen\\go\t\x01", true, std::nullopt}},
       R"({"type":"log","entry":{"at":1700000000000,"by":"owner","op":"run","summary":"say \"hi\"\nthen\\go\t\u0001","ok":true,"error":null}})"},
      {"log with error", EvLog{LogEntry{0, "agent", "read", "读 /etc", false, "没有权限"}},
       R"({"type":"log","entry":{"at":0,"by":"agent","op":"read","summary":"读 /etc","ok":false,"error":"没有权限"}})"},
      {"confirm", EvConfirm{ConfirmRequest{18446744073709551615ull, "run", "rm -rf \"/tmp/x\"", "/home", "危险"}},
       R"({"type":"confirm","request":{"id":18446744073709551615,"kind":"run","command":"rm -rf \"/tmp/x\"","cwd":"/home","reason":"危险"}})"},
      {"confirm_done", EvConfirmDone{12}, R"({"type":"confirm_done","id":12})"},
      {"terms empty", EvTerms{}, R"({"type":"terms","terms":[]})"},
      {"terms", EvTerms{{finished_command(), live_terminal()}},
       R"({"type":"terms","terms":[)"
       R"({"sid":7,"title":"构建","cwd":"/home/u/proj","by":"agent","alive":false,"at":1700000000123,"exit_code":-9,)"
       R"("kind":"cmd","command":"make \"all\"","status":"killed","background":true,"job":"job-1","duration_ms":4500},)"
       R"({"sid":8,"title":"bash","cwd":"/","by":"owner","alive":true,"at":5,"exit_code":null,)"
       R"("kind":"term","command":null,"status":null,"background":false,"job":null,"duration_ms":null}]})"},
      {"config", EvConfig{}, R"({"type":"config"})"},
      {"notify", EvNotify{"标题", "line1\nline2", "https://x.example/"},
       R"({"type":"notify","title":"标题","body":"line1\nline2","link":"https://x.example/"})"},
  };
}

TEST(HandEventJson, EveryVariantHasItsExactBytes) {
  for (const EventCase& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string text = hand_event_json(c.event);
    EXPECT_EQ(text, c.json);
    // Whatever the bytes, the page must be able to read them.
    EXPECT_TRUE(parse_json(text).has_value());
  }
}

TEST(HandEventJson, InvalidUtf8NeverReachesThePage) {
  const std::string text = hand_event_json(EvNotify{"a\xff", "b", "c"});
  EXPECT_EQ(text, "{\"type\":\"notify\",\"title\":\"a\xEF\xBF\xBD\",\"body\":\"b\",\"link\":\"c\"}");
}

}  // namespace
}  // namespace hand
