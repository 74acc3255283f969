#include "state/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "support/as_nobody.h"
#include "support/temp_folder.h"
#include "util/utf8.h"

namespace hand {
namespace {

namespace fs = std::filesystem;

constexpr const char* ENV_SERVER = "https://env.example";


using test::TempFolder;

std::string read_file(const fs::path& p) { return test::read_bytes(p).value_or(""); }

using test::mode_bits;

std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".config.json.") && name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

// "ok" or the error's message, so that a failed save says why.
std::string outcome(const std::optional<SaveError>& error) { return error ? error->message : "ok"; }

fs::path test_data(const char* name) {
  const char* dir = std::getenv("HAND_TEST_DATA");
  return fs::path(dir != nullptr ? dir : "core/tests/data") / name;
}

// The record behind config-full.json: every kind of value that needs care in the writer.
Config full_config() {
  Config c;
  c.server = "http://127.0.0.1:8080";
  c.token = "tok\"en\\1";
  c.device_id = "dev-42";
  c.device_name = "张三的电脑\t(家)";
  c.account = std::nullopt;
  c.mode = Mode::full;
  c.roots = {{"~/文档", true}, {"/srv/a\x01" "b\n", false}};
  c.commands = CommandPolicy::ask;
  c.paused = true;
  c.sandbox = false;
  c.autostart = true;
  c.machine_id = "0123456789abcdef0123456789abcdef";
  return c;
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ConfigNames, ModeAndPolicyTexts) {
  EXPECT_EQ(mode_name(Mode::folders), "folders");
  EXPECT_EQ(mode_name(Mode::full), "full");
  EXPECT_EQ(policy_name(CommandPolicy::auto_run), "auto");
  EXPECT_EQ(policy_name(CommandPolicy::ask), "ask");
  EXPECT_EQ(policy_name(CommandPolicy::off), "off");
}

TEST(ConfigDefaults, EveryKeyAtItsDefault) {
  test::ScopedEnv env("TEMBREL_HAND_SERVER", ENV_SERVER);
  const Config c = default_config();
  EXPECT_EQ(c.server, ENV_SERVER);
  EXPECT_FALSE(c.token);
  EXPECT_FALSE(c.device_id);
  EXPECT_EQ(c.device_name, "");
  EXPECT_FALSE(c.account);
  EXPECT_EQ(c.mode, Mode::folders);
  EXPECT_TRUE(c.roots.empty());
  EXPECT_EQ(c.commands, CommandPolicy::auto_run);
  EXPECT_FALSE(c.paused);
  EXPECT_TRUE(c.sandbox);
  EXPECT_FALSE(c.autostart);
  EXPECT_EQ(c.machine_id, "");
}

TEST(ConfigDefaults, ServerAddressFromEnvironment) {
  std::string built_in;
  {
    test::ScopedEnv env("TEMBREL_HAND_SERVER", std::nullopt);
    built_in = default_server_url();
  }
  EXPECT_TRUE(built_in.starts_with("https://")) << built_in;
  {
    test::ScopedEnv env("TEMBREL_HAND_SERVER", "http://127.0.0.1:9");
    EXPECT_EQ(default_server_url(), "http://127.0.0.1:9");
  }
  {
    test::ScopedEnv env("TEMBREL_HAND_SERVER", "");
    EXPECT_EQ(default_server_url(), "");
    // A file without "server" takes the same value.
    ASSERT_TRUE(parse_config("{}"));
    EXPECT_EQ(parse_config("{}")->server, "");
  }
  {
    test::ScopedEnv env("TEMBREL_HAND_SERVER", "http://bad\xff.example");
    EXPECT_EQ(default_server_url(), built_in);
  }
}

TEST(ConfigClone, DeepCopyIsEqualAndIndependent) {
  const Config original = full_config();
  Config copy = clone_config(original);
  EXPECT_EQ(copy, original);
  copy.roots[0].path = "/elsewhere";
  copy.token.reset();
  EXPECT_EQ(original.roots[0].path, "~/文档");
  EXPECT_TRUE(original.token);
}

TEST(ConfigParse, RejectsInvalidFiles) {
  test::ScopedEnv env("TEMBREL_HAND_SERVER", ENV_SERVER);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"blank", " \t\r\n "},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"byte-order mark after blank", " \xEF\xBB\xBF{}"},
      {"other white space before", "\f{}"},
      {"no-break space after", "{}\xC2\xA0"},
      {"syntax error", "{\"paused\": tru}"},
      {"unclosed object", "{\"paused\": true"},
      {"trailing data", "{} x"},
      {"second value", "{}{}"},
      {"trailing comma in object", "{\"paused\": true,}"},
      {"trailing comma in array", "[\"https://a\",]"},
      {"comment", "{/* c */}"},
      {"single quotes", "{'paused': true}"},
      {"not utf-8", "{\"device_name\": \"\xFF\"}"},
      {"lone surrogate escape", "{\"device_name\": \"\\ud800\"}"},
      {"lone low surrogate in a setting", "{\"machine_id\": \"a\\udc00b\"}"},
      {"high surrogate before a plain escape", "{\"token\": \"\\ud800\\u0041\"}"},
      {"lone surrogate in a root path", "{\"roots\": [[\"/a\\ud800\"]]}"},
      {"lone surrogate in a choice", "{\"mode\": \"full\\udbff\"}"},
      {"lone surrogate in array form", "[\"\\ud800\"]"},
      {"repeated key", "{\"paused\": true, \"paused\": true}"},
      {"repeated key, both null", "{\"token\": null, \"token\": null}"},
      {"repeated key, far apart", "{\"server\": \"a\", \"x\": 1, \"mode\": \"full\", \"server\": \"a\"}"},
      {"top-level null", "null"},
      {"top-level string", "\"{}\""},
      {"top-level number", "12"},
      {"thirteen values", "[\"s\", null, null, \"\", null, \"folders\", [], \"auto\", false, true, "
                          "false, \"\", null]"},
      {"server null", "{\"server\": null}"},
      {"device_name null", "{\"device_name\": null}"},
      {"machine_id null", "{\"machine_id\": null}"},
      {"token number", "{\"token\": 5}"},
      {"account object", "{\"account\": {}}"},
      {"paused null", "{\"paused\": null}"},
      {"paused as number", "{\"paused\": 1}"},
      {"sandbox as string", "{\"sandbox\": \"true\"}"},
      {"mode in capitals", "{\"mode\": \"FULL\"}"},
      {"mode capitalised", "{\"mode\": \"Full\"}"},
      {"mode unknown", "{\"mode\": \"all\"}"},
      {"mode null", "{\"mode\": null}"},
      {"mode object with value", "{\"mode\": {\"full\": 1}}"},
      {"mode object with two keys", "{\"mode\": {\"full\": null, \"folders\": null}}"},
      {"mode empty object", "{\"mode\": {}}"},
      {"mode object in capitals", "{\"mode\": {\"FULL\": null}}"},
      {"mode array", "{\"mode\": [\"full\"]}"},
      {"commands capitalised", "{\"commands\": \"Auto\"}"},
      {"commands unknown", "{\"commands\": \"never\"}"},
      {"commands object with empty object", "{\"commands\": {\"off\": {}}}"},
      {"roots null", "{\"roots\": null}"},
      {"roots object", "{\"roots\": {\"path\": \"/a\"}}"},
      {"root as string", "{\"roots\": [\"/a\"]}"},
      {"root without path", "{\"roots\": [{\"write\": true}]}"},
      {"root path number", "{\"roots\": [{\"path\": 1}]}"},
      {"root path null", "{\"roots\": [{\"path\": null}]}"},
      {"root write null", "{\"roots\": [{\"path\": \"/a\", \"write\": null}]}"},
      {"root write text", "{\"roots\": [{\"path\": \"/a\", \"write\": \"true\"}]}"},
      {"root repeated path", "{\"roots\": [{\"path\": \"/a\", \"path\": \"/b\"}]}"},
      {"root repeated write", "{\"roots\": [{\"path\": \"/a\", \"write\": true, \"write\": true}]}"},
      {"root empty array", "{\"roots\": [[]]}"},
      {"root array of three", "{\"roots\": [[\"/a\", true, false]]}"},
      {"root array path number", "{\"roots\": [[1]]}"},
      {"root array write null", "{\"roots\": [[\"/a\", null]]}"},
      {"one bad root among good", "{\"roots\": [[\"/a\"], {\"path\": \"/b\"}, {}]}"},
      {"bad value in array form", "[null]"},
      {"bad root in array form", "[\"s\", null, null, \"\", null, \"full\", [{\"write\": true}]]"},
      {"deep nesting in unknown key", "{\"x\": " + nested(100000) + "}"},
      {"deep unclosed nesting", std::string(1000000, '[')},
      {"NUL after the record", std::string("{}\0junk", 7)},
      {"NUL after the record, then a valid one", std::string("{\"paused\": true}\0{}", 19)},
      {"NUL inside a string", std::string("{\"device_name\": \"a\0b\"}", 22)},
      {"NUL at the start", std::string("\0{}", 3)},
      {"number out of range for a setting", "{\"paused\": 1e400}"},
      {"malformed number in an unknown key", "{\"x\": 01}"},
      {"malformed exponent in an unknown key", "{\"x\": 1e}"},
      {"lone minus in an unknown key", "{\"x\": -}"},
      {"deep objects", [] {
         std::string s;
         for (int i = 0; i < 50000; ++i) s += "{\"a\":";
         s += "1";
         s += std::string(50000, '}');
         return s;
       }()},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_config(text).has_value());
  }
}

TEST(ConfigParse, AcceptsValidFiles) {
  test::ScopedEnv env("TEMBREL_HAND_SERVER", ENV_SERVER);
  using Edit = std::function<void(Config&)>;
  const Edit nothing = [](Config&) {};
  const std::string twelve =
      "[\"http://127.0.0.1:8080\", \"tok\\\"en\\\\1\", \"dev-42\", \"张三的电脑\\t(家)\", null, "
      "\"full\", [{\"path\": \"~/文档\", \"write\": true}, [\"/srv/a\\u0001b\\n\"]], \"ask\", "
      "true, false, true, \"0123456789abcdef0123456789abcdef\"]";
  const std::vector<std::tuple<const char*, std::string, Edit>> cases = {
      {"empty object", "{}", nothing},
      {"white space around", " \t\r\n{}\r\n\t ", nothing},
      {"empty array", "[]", nothing},
      {"missing server takes the default", "{\"token\": \"t\"}",
       [](Config& c) { c.token = "t"; }},
      {"token null means logged out", "{\"token\": null}", nothing},
      {"token empty is present", "{\"token\": \"\"}", [](Config& c) { c.token = ""; }},
      {"optional nulls", "{\"device_id\": null, \"account\": null}", nothing},
      {"root array holding only a path", "{\"roots\": [[\"/data\"]]}",
       [](Config& c) { c.roots = {{"/data", false}}; }},
      {"root array with write", "{\"roots\": [[\"/data\", true]]}",
       [](Config& c) { c.roots = {{"/data", true}}; }},
      {"root object with an extra key", "{\"roots\": [{\"path\": \"/a\", \"label\": [1, {}], \"write\": true}]}",
       [](Config& c) { c.roots = {{"/a", true}}; }},
      {"root object extra key repeated", "{\"roots\": [{\"x\": 1, \"path\": \"/a\", \"x\": 2}]}",
       [](Config& c) { c.roots = {{"/a", false}}; }},
      {"roots in the user's order", "{\"roots\": [[\"/b\"], {\"path\": \"/a\"}, [\"/c\", true]]}",
       [](Config& c) { c.roots = {{"/b", false}, {"/a", false}, {"/c", true}}; }},
      {"empty roots", "{\"roots\": []}", nothing},
      {"mode as object", "{\"mode\": {\"full\": null}}", [](Config& c) { c.mode = Mode::full; }},
      {"mode folders", "{\"mode\": \"folders\"}", nothing},
      {"commands as object", "{\"commands\": {\"off\": null}}",
       [](Config& c) { c.commands = CommandPolicy::off; }},
      {"commands ask", "{\"commands\": \"ask\"}", [](Config& c) { c.commands = CommandPolicy::ask; }},
      {"unknown keys with any value",
       "{\"extra\": {\"a\": [1, {\"b\": null}], \"a\": 2}, \"n\": -1.5e300, \"s\": \"x\", "
       "\"z\": null, \"t\": true, \"arr\": [[], {}], \"paused\": true}",
       [](Config& c) { c.paused = true; }},
      {"unknown key repeated", "{\"later\": 1, \"later\": 2}", nothing},
      {"lone surrogates under unknown keys",
       "{\"x\": \"\\ud800\", \"\\udc00\": [\"\\uDBFF\\u0041\", {\"k\": \"\\ud83d\\ude00\\ud800\"}], "
       "\"roots\": [{\"path\": \"/a\", \"label\": \"\\udfff\"}], \"device_name\": \"\\ud83d\\ude00\"}",
       [](Config& c) {
         c.roots = {{"/a", false}};
         c.device_name = "\xF0\x9F\x98\x80";
       }},
      {"unknown keys with numbers out of range",
       "{\"big\": 1e400, \"small\": -1E+99999, \"list\": [123456789012345678901234567890e99999], "
       "\"s\": \"1e400 \\\" -0\", \"paused\": true}",
       [](Config& c) { c.paused = true; }},
      {"escaped NUL in a string", "{\"device_name\": \"a\\u0000b\"}",
       [](Config& c) { c.device_name = std::string("a\0b", 3); }},
      {"keys are case-sensitive", "{\"Paused\": null, \"MODE\": \"x\"}", nothing},
      {"nesting within the limit", "{\"x\": " + nested(100) + "}", nothing},
      {"all switches", "{\"paused\": true, \"sandbox\": false, \"autostart\": true}",
       [](Config& c) {
         c.paused = true;
         c.sandbox = false;
         c.autostart = true;
       }},
      {"escapes and Chinese text", "{\"device_name\": \"\\u5f20\\u4e09 \\\"q\\\" 电脑\", "
                                   "\"machine_id\": \"\\ud83d\\ude00\"}",
       [](Config& c) {
         c.device_name = "张三 \"q\" 电脑";
         c.machine_id = "\xF0\x9F\x98\x80";
       }},
      {"short array keeps later defaults", "[\"http://s\", \"tok\"]",
       [](Config& c) {
         c.server = "http://s";
         c.token = "tok";
       }},
      {"twelve values in key order", twelve, [](Config& c) { c = full_config(); }},
  };
  for (const auto& [name, text, edit] : cases) {
    SCOPED_TRACE(name);
    Config expected = default_config();
    edit(expected);
    const auto parsed = parse_config(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, expected);
  }
}

TEST(ConfigParse, ArrayFormEqualsObjectForm) {
  test::ScopedEnv env("TEMBREL_HAND_SERVER", ENV_SERVER);
  const auto from_object = parse_config(read_file(test_data("config-full.json")));
  const auto from_array = parse_config(
      "[\"http://127.0.0.1:8080\", \"tok\\\"en\\\\1\", \"dev-42\", \"张三的电脑\\t(家)\", null, "
      "{\"full\": null}, [[\"~/文档\", true], {\"write\": false, \"path\": \"/srv/a\\u0001b\\n\"}], "
      "\"ask\", true, false, true, \"0123456789abcdef0123456789abcdef\"]");
  ASSERT_TRUE(from_object);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, *from_object);
  EXPECT_EQ(*from_object, full_config());
}

TEST(ConfigWrite, DefaultRecordMatchesGoldenFile) {
  Config c = default_config();
  c.server = "https://tembrel.example";
  EXPECT_EQ(serialize_config(c), read_file(test_data("config-default.json")));
}

TEST(ConfigWrite, FullRecordMatchesGoldenFile) {
  EXPECT_EQ(serialize_config(full_config()), read_file(test_data("config-full.json")));
}

TEST(ConfigWrite, EmptyTextsAndEmptyTokenAreNotNull) {
  Config c = default_config();
  c.server = "";
  c.token = "";
  c.account = "";
  const std::string text = serialize_config(c);
  EXPECT_NE(text.find("\n  \"server\": \"\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"token\": \"\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"device_id\": null,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"account\": \"\",\n"), std::string::npos) << text;
}

TEST(ConfigWrite, InvalidUtf8NeverReachesTheFile) {
  Config c = default_config();
  c.device_name = "a\xFF" "b\xE5\xBC";
  c.roots = {{"/x\xC0\xAF", true}};
  c.token = "\xED\xA0\x80";  // an encoded surrogate
  const std::string text = serialize_config(c);
  EXPECT_TRUE(is_valid_utf8(text));
  const auto back = parse_config(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->device_name, lossy_utf8(c.device_name));
  EXPECT_EQ(back->roots.at(0).path, lossy_utf8(c.roots[0].path));
  EXPECT_EQ(back->token, lossy_utf8(*c.token));
}

TEST(ConfigSave, RoundTripGivesAnEqualRecord) {
  TempFolder tmp;
  Config every_control = default_config();
  for (int ch = 0; ch < 0x20; ++ch) every_control.device_name += static_cast<char>(ch);
  every_control.device_name += "\x7F\"\\/é€😀";
  every_control.token = "";
  every_control.account = "someone@example.com";
  every_control.commands = CommandPolicy::off;
  Config no_roots = full_config();
  no_roots.roots.clear();
  for (const Config& c : {default_config(), full_config(), every_control, no_roots}) {
    ASSERT_EQ(outcome(save_config(tmp.path(), c)), "ok");
    const std::string bytes = read_file(tmp.path() / "config.json");
    EXPECT_EQ(bytes, serialize_config(c));
    const auto back = parse_config(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
  }
  EXPECT_TRUE(temporaries_in(tmp.path()).empty());
}

TEST(ConfigSave, CreatesMissingFoldersPrivately) {
  TempFolder tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const fs::path folder = tmp.path() / "a" / "b" / "c";
  ASSERT_EQ(outcome(save_config(folder, full_config())), "ok");
  EXPECT_EQ(mode_bits(tmp.path() / "a"), 0700u);
  EXPECT_EQ(mode_bits(tmp.path() / "a" / "b"), 0700u);
  EXPECT_EQ(mode_bits(folder), 0700u);
  EXPECT_EQ(mode_bits(folder / "config.json"), 0600u);
  EXPECT_EQ(mode_bits(tmp.path()), 0755u);  // an existing folder keeps its mode
  EXPECT_EQ(read_file(folder / "config.json"), serialize_config(full_config()));
  EXPECT_TRUE(temporaries_in(folder).empty());
}

TEST(ConfigSave, ReplacesTheOldFile) {
  TempFolder tmp;
  test::write_bytes(tmp.path() / "config.json", std::string(5000, 'x'));
  ::chmod((tmp.path() / "config.json").c_str(), 0644);
  ASSERT_EQ(outcome(save_config(tmp.path(), default_config())), "ok");
  EXPECT_EQ(read_file(tmp.path() / "config.json"), serialize_config(default_config()));
  EXPECT_EQ(mode_bits(tmp.path() / "config.json"), 0600u);
}

TEST(ConfigSave, EmptyFolderMeansTheCurrentFolder) {
  TempFolder tmp;
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  const auto result = save_config(fs::path(), full_config());
  fs::current_path(before);
  ASSERT_EQ(outcome(result), "ok");
  EXPECT_EQ(read_file(tmp.path() / "config.json"), serialize_config(full_config()));
}

TEST(ConfigSave, FolderThatCannotBeCreated) {
  TempFolder tmp;
  test::write_bytes(tmp.path() / "file", "not a folder");
  for (const fs::path& folder : {tmp.path() / "file" / "sub" / "deeper", tmp.path() / "file"}) {
    SCOPED_TRACE(folder.string());
    const auto error = save_config(folder, default_config());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "创建配置目录 " + folder.string());
    EXPECT_TRUE(error->code);
  }
  EXPECT_EQ(read_file(tmp.path() / "file"), "not a folder");
  EXPECT_TRUE(temporaries_in(tmp.path()).empty());
}

// The system's refusal is told with its code, as the page shows it.
TEST(ConfigSave, RefusedFolderGivesTheSystemTextWithItsCode) {
  HAND_AS_NOBODY_WHEN_ROOT();
  TempFolder tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0500), 0);
  const auto error = save_config(tmp.path(), default_config());
  ::chmod(tmp.path().c_str(), 0700);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "Permission denied (os error 13)");
}

TEST(ConfigSave, FailedRenameKeepsOldFileAndTemporary) {
  TempFolder tmp;
  // A non-empty folder where the file must go: the rename cannot replace it.
  fs::create_directory(tmp.path() / "config.json");
  test::write_bytes(tmp.path() / "config.json" / "inside", "old");
  const auto error = save_config(tmp.path(), full_config());
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->code);
  EXPECT_EQ(error->message, "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "config.json"));
  EXPECT_EQ(read_file(tmp.path() / "config.json" / "inside"), "old");
  const auto temporaries = temporaries_in(tmp.path());
  ASSERT_EQ(temporaries.size(), 1u);
  const std::string& name = temporaries[0];
  // ".config.json.{pid}.{nanoseconds}.tmp"
  const std::string pid = "." + std::to_string(::getpid()) + ".";
  EXPECT_TRUE(name.starts_with(".config.json" + pid)) << name;
  const std::string nanos = name.substr(std::string(".config.json").size() + pid.size(),
                                        name.size() - std::string(".config.json").size() -
                                            pid.size() - std::string(".tmp").size());
  EXPECT_FALSE(nanos.empty());
  EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << name;
  EXPECT_EQ(read_file(tmp.path() / name), serialize_config(full_config()));
  EXPECT_EQ(mode_bits(tmp.path() / name), 0600u);
}

}  // namespace
}  // namespace hand
