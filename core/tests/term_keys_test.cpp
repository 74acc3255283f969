// What "term_send" types: key names, line ends and the argument rules.
#include <gtest/gtest.h>

#include "term/keys.h"

namespace {

using hand::Json;
using hand::OpError;

TEST(TermKeysTest, EveryNameGivesItsBytes) {
  const std::pair<const char*, std::string> table[] = {
      {"enter", "\r"},          {"return", "\r"},          {"tab", "\t"},           {"esc", "\x1b"},
      {"escape", "\x1b"},       {"backspace", "\x7f"},     {"space", " "},          {"up", "\x1b[A"},
      {"down", "\x1b[B"},       {"right", "\x1b[C"},       {"left", "\x1b[D"},      {"home", "\x1b[H"},
      {"end", "\x1b[F"},        {"pageup", "\x1b[5~"},     {"page-up", "\x1b[5~"},  {"pagedown", "\x1b[6~"},
      {"page-down", "\x1b[6~"}, {"del", "\x1b[3~"},        {"delete", "\x1b[3~"},   {"f1", "\x1bOP"},
      {"f2", "\x1bOQ"},         {"f3", "\x1bOR"},          {"f4", "\x1bOS"},        {"f10", "\x1b[21~"},
      {"ctrl-a", "\x01"},       {"ctrl-c", "\x03"},        {"ctrl-d", "\x04"},      {"ctrl-e", "\x05"},
      {"ctrl-g", "\x07"},       {"ctrl-k", "\x0b"},        {"ctrl-l", "\x0c"},      {"ctrl-o", "\x0f"},
      {"ctrl-r", "\x12"},       {"ctrl-u", "\x15"},        {"ctrl-w", "\x17"},      {"ctrl-x", "\x18"},
      {"ctrl-z", "\x1a"},
      // Folded: capitals and underscores.
      {"Ctrl_C", "\x03"},       {"PAGE_UP", "\x1b[5~"},    {"Page_Down", "\x1b[6~"}, {"ENTER", "\r"},
  };
  for (const auto& [name, bytes] : table) {
    const auto got = hand::key_bytes(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, bytes) << name;
  }
  for (const char* unknown : {"f5", "f12", "ctrl-b", "ctrl+c", " enter", "enter ", "", "insert", "f", "ctrl-c-c",
                              "backspacee", "ｅnter"}) {
    EXPECT_FALSE(hand::key_bytes(unknown)) << unknown;
  }
}

std::string bytes_of(const Json& args) {
  auto r = hand::term_send_bytes(args);
  if (auto* e = std::get_if<OpError>(&r)) return "error:" + e->code + ":" + e->message;
  return std::get<std::string>(r);
}

TEST(TermKeysTest, TextKeysAndEnterMakeOneSequence) {
  const std::pair<Json, std::string> table[] = {
      {Json{{"text", "a\r\nb\nc"}}, "a\rb\rc"},
      {Json{{"text", "a\r\n\nb"}}, "a\r\rb"},
      {Json{{"text", "ls"}, {"enter", true}}, "ls\r"},
      {Json{{"text", "x"}, {"keys", Json::array({"left", "Ctrl_A"})}, {"enter", true}}, "x\x1b[D\x01\r"},
      {Json{{"keys", Json::array({1, "enter"})}}, "\r"},
      {Json{{"keys", Json::array({5, "tab"})}}, "\t"},
      {Json{{"keys", Json::array({"Ctrl_C"})}}, "\x03"},
      {Json{{"keys", "enter"}}, "error:bad_request:没有要输入的内容"},  // not a list: no keys
      {Json{{"enter", "true"}}, "error:bad_request:没有要输入的内容"},
      {Json{{"text", 5}, {"enter", 1}}, "error:bad_request:没有要输入的内容"},
      {Json::object(), "error:bad_request:没有要输入的内容"},
      {Json::array(), "error:bad_request:没有要输入的内容"},
      {Json{{"text", ""}}, "error:bad_request:没有要输入的内容"},
      {Json{{"text", "ls"}, {"keys", Json::array({"enter", "F5", "enter"})}}, "error:bad_request:不认识的按键:F5"},
      {Json{{"keys", Json::array({""})}}, "error:bad_request:不认识的按键:"},
      {Json{{"keys", Json::array({"ctrl+c"})}}, "error:bad_request:不认识的按键:ctrl+c"},
  };
  for (const auto& [args, want] : table) EXPECT_EQ(bytes_of(args), want) << args.dump();
}

// While the program has application cursor keys on, the cursor keys, home and end send
// ESC O and their letter; every other key, and every key with the mode off, is unchanged.
TEST(TermKeysTest, CursorKeysInBothCursorModes) {
  struct ModeCase {
    const char* name;
    std::string normal, application;
  };
  const ModeCase table[] = {
      {"up", "\x1b[A", "\x1bOA"},       {"down", "\x1b[B", "\x1bOB"},   {"right", "\x1b[C", "\x1bOC"},
      {"left", "\x1b[D", "\x1bOD"},     {"home", "\x1b[H", "\x1bOH"},   {"end", "\x1b[F", "\x1bOF"},
      {"UP", "\x1b[A", "\x1bOA"},       {"End", "\x1b[F", "\x1bOF"},    {"pageup", "\x1b[5~", "\x1b[5~"},
      {"page_down", "\x1b[6~", "\x1b[6~"}, {"delete", "\x1b[3~", "\x1b[3~"}, {"f1", "\x1bOP", "\x1bOP"},
      {"enter", "\r", "\r"},            {"ctrl-c", "\x03", "\x03"},
  };
  for (const auto& c : table) {
    EXPECT_EQ(hand::key_bytes(c.name, false), c.normal) << c.name;
    EXPECT_EQ(hand::key_bytes(c.name, true), c.application) << c.name;
  }
  EXPECT_FALSE(hand::key_bytes("upp", true));
  const Json args{{"text", "ab"}, {"keys", Json::array({"up", "left", "tab"})}, {"enter", true}};
  EXPECT_EQ(std::get<std::string>(hand::term_send_bytes(args, true)), "ab\x1bOA\x1bOD\t\r");
  EXPECT_EQ(std::get<std::string>(hand::term_send_bytes(args, false)), "ab\x1b[A\x1b[D\t\r");
}

TEST(TermKeysTest, WaitIsClampedWithThreeSecondsAsDefault) {
  const std::pair<Json, double> table[] = {
      {Json::object(), 3},       {Json{{"wait", "5"}}, 3},  {Json{{"wait", 0}}, 0.2},
      {Json{{"wait", -4}}, 0.2}, {Json{{"wait", 7.5}}, 7.5}, {Json{{"wait", 500}}, 120},
      {Json{{"wait", 1e300}}, 120},
  };
  for (const auto& [args, want] : table) EXPECT_DOUBLE_EQ(hand::term_send_wait_seconds(args), want) << args.dump();
}

}  // namespace
