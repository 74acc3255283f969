// Calls through a real tunnel session and the fake server: the reply's exact bytes and the
// activity-log entry, for "read" and for the road every call takes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>
#include <string>

#include "ops/call.h"
#include "ops/read_file.h"
#include "settings/settings.h"
#include "support/agent_env.h"
#include "support/fake_tunnel_server.h"
#include "support/live_session.h"
#include "support/session_harness.h"
#include "support/temp_folder.h"
#include "runtime/op_slots.h"
#include "tunnel/session.h"
#include "util/clock.h"
#include "support/strings.h"

namespace {

namespace fs = std::filesystem;
using hand::Json;
using hand::LogEntry;

using hand::test::repeat;

const std::string NOTE = R"("这是二进制文件,不能当文本读。要处理它请用 computer_copy 复制到工作区")";

class ReadOpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(grant.path()).string();
    live.start(env);
    conn = live.conn;
  }
  void TearDown() override { live.stop(); }

  // Sends a call and returns the text of its reply.
  std::string call(const std::string& op, const Json& args) {
    const std::uint32_t id = ++next_id;
    conn->send_json(Json{{"t", "call"}, {"id", id}, {"op", op}, {"by", "agent"}, {"args", args}});
    const auto reply = conn->wait_for_message([&](const hand::test::ReceivedMessage& m) {
      const Json j = m.json();
      return m.type() == "result" && j.value("id", 0u) == id;
    });
    if (!reply) {
      ADD_FAILURE() << "no reply to " << op;
      return "";
    }
    // The id is checked here; the expected texts carry 0 in its place.
    std::string text = reply->data;
    const std::string id_text = R"("id":)" + std::to_string(id) + R"(,"ok")";
    const auto at = text.find(id_text);
    EXPECT_NE(at, std::string::npos) << text;
    if (at != std::string::npos) text.replace(at, id_text.size(), R"("id":0,"ok")");
    return text;
  }
  std::string read(const Json& args) { return call("read", args); }

  std::vector<LogEntry> log() {
    std::lock_guard lock(env.core->log_mu);
    return {env.core->log.begin(), env.core->log.end()};
  }
  // The newest entry once `n` entries exist.
  LogEntry wait_log(std::size_t n) {
    EXPECT_TRUE(hand::test::eventually([&] { return log().size() >= n; })) << "log has " << log().size();
    auto l = log();
    return l.empty() ? LogEntry{} : l.front();
  }
  // "{"data":DATA,"id":ID,"ok":true,"t":"result"}"
  std::string ok(const std::string& data) const {
    return R"({"data":)" + data + R"(,"id":0,"ok":true,"t":"result"})";
  }
  std::string fail(const std::string& code, const std::string& error) const {
    return R"({"code":")" + code + R"(","error":)" + hand::json_quote(error) + R"(,"id":0,"ok":false,"t":"result"})";
  }
  std::string file(const std::string& name, std::string_view bytes) {
    hand::test::write_bytes(grant / name, bytes);
    return root + "/" + name;
  }
  void set_paused(bool on) {
    EXPECT_FALSE(hand::apply_settings_change(*env.core, [&](hand::Config& c) { c.paused = on; }));
  }

  hand::test::TempFolder grant{"read_grant"};
  std::string root;
  hand::test::AgentEnv env{[this](hand::Config& c) { c.roots = {{fs::canonical(grant.path()).string(), false}}; }};
  hand::test::LiveSession live;
  std::shared_ptr<hand::test::FakeConnection> conn;
  std::uint32_t next_id = 0;
};

TEST_F(ReadOpTest, Utf8FileIsReadWholeAndLogged) {
  const std::string path = file("a.txt", "héllo\n");
  EXPECT_EQ(read({{"path", path}}),
            ok(R"({"content":"héllo\n","encoding":"utf-8","length":7,"offset":0,"path":")" + path +
               R"(","size":7,"truncated":false})"));
  {
    const LogEntry e = wait_log(1);  // newest first
    EXPECT_EQ(e, (LogEntry{e.at, "agent", "read", path, true, std::nullopt}));
  }
}

TEST_F(ReadOpTest, WindowsAreCountedInFileBytesAndStopBeforeACutCharacter) {
  const std::string text = repeat("中", 400);  // 1200 bytes
  const std::string path = file("zh.txt", text);
  const std::string tail = file("tail.txt", "ab" + std::string("\xE4\xB8"));
  struct Case {
    Json args;
    std::string data;
  };
  const std::string p = R"(,"path":")" + path + R"(","size":1200,)";
  const Case cases[] = {
      {{{"limit", 1000}}, R"({"content":")" + repeat("中", 333) + R"(","encoding":"utf-8","length":999,"offset":0)" + p +
                              R"("truncated":true})"},
      {{{"limit", 1000}, {"offset", 999}}, R"({"content":")" + repeat("中", 67) +
                                               R"(","encoding":"utf-8","length":201,"offset":999)" + p + R"("truncated":false})"},
      {{{"limit", 1}}, R"x({"content":"�","encoding":"utf-8(有乱码)","length":1,"offset":0)x" + p + R"("truncated":true})"},
      {{{"limit", 0}, {"offset", 3}}, R"x({"content":"�","encoding":"utf-8(有乱码)","length":1,"offset":3)x" + p +
                                          R"("truncated":true})"},
      {{{"offset", 5000}}, R"({"content":"","encoding":"utf-8","length":0,"offset":1200)" + p + R"("truncated":false})"},
      // Absent, negative, fractional or text: the defaults (offset 0, 256 KiB).
      {{{"offset", -1}, {"limit", -5}}, R"({"content":")" + text + R"(","encoding":"utf-8","length":1200,"offset":0)" + p +
                                            R"("truncated":false})"},
      {{{"offset", "3"}, {"limit", 2.5}}, R"({"content":")" + text + R"(","encoding":"utf-8","length":1200,"offset":0)" +
                                              p + R"("truncated":false})"},
      {{{"offset", 3.0}, {"limit", "1"}}, R"({"content":")" + text + R"(","encoding":"utf-8","length":1200,"offset":0)" +
                                              p + R"("truncated":false})"},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["path"] = path;
    EXPECT_EQ(read(args), ok(c.data)) << c.args;
  }
  // At the end of the file the incomplete character is counted but not shown.
  EXPECT_EQ(read({{"path", tail}}), ok(R"({"content":"ab","encoding":"utf-8","length":4,"offset":0,"path":")" + tail +
                                       R"(","size":4,"truncated":false})"));
}

TEST_F(ReadOpTest, Gb18030FileIsNamedSo) {
  const std::string path = file("gbk.txt", "\xC4\xE3\xBA\xC3\x80");
  EXPECT_EQ(read({{"path", path}}), ok(R"({"content":"你好€","encoding":"gb18030","length":5,"offset":0,"path":")" +
                                       path + R"(","size":5,"truncated":false})"));
}

TEST_F(ReadOpTest, NulInTheFirst8000BytesOfTheWindowMeansBinary) {
  std::string bytes(9000, 'x');
  bytes[7999] = '\0';
  const std::string path = file("bin", bytes);
  EXPECT_EQ(read({{"path", path}}),
            ok(R"({"binary":true,"content":null,"note":)" + NOTE + R"(,"path":")" + path + R"(","size":9000})"));
  // From behind the NUL the window holds none.
  EXPECT_EQ(read({{"path", path}, {"offset", 8000}, {"limit", 3}}),
            ok(R"({"content":"xxx","encoding":"utf-8","length":3,"offset":8000,"path":")" + path +
               R"(","size":9000,"truncated":true})"));
  // At window position 8000 a NUL is text.
  bytes[7999] = 'x';
  bytes[8000] = '\0';
  file("bin", bytes);
  const std::string reply = read({{"path", path}, {"limit", 8001}});
  EXPECT_NE(reply.find(R"(x\u0000","encoding":"utf-8","length":8001)"), std::string::npos) << reply.substr(8000);
}

TEST_F(ReadOpTest, FoldersLinksAndPathsOutsideTheGrantsAreRefused) {
  fs::create_directory(grant / "sub");
  fs::create_directory_symlink(grant / "sub", grant / "link");
  hand::test::TempFolder outside{"read_outside"};
  hand::test::write_bytes(outside / "secret.txt", "s");
  fs::create_symlink(outside / "secret.txt", grant / "escape.txt");
  const std::string out = fs::canonical(outside.path()).string() + "/secret.txt";
  const std::string outside_msg =
      " 不在你授权给Tembrel的文件夹里。可以在「Tembrel助手」客户端里添加这个文件夹,或者改成「整台电脑」";
  struct Case {
    std::string path;
    std::string code;
    std::string error;
  };
  const Case cases[] = {
      {root + "/sub", "bad_request", root + "/sub 是文件夹(列目录用 ls)"},
      {root + "/link", "bad_request", root + "/sub 是文件夹(列目录用 ls)"},
      {root + "/sub/../escape.txt", "denied", out + outside_msg},
      {root + "/missing.txt", "not_found", "文件或文件夹不存在"},
      {out, "denied", out + outside_msg},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(read({{"path", c.path}}), fail(c.code, c.error)) << c.path;
    const LogEntry e = wait_log(++n);
    EXPECT_EQ(e.summary, c.path);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error, c.error);
  }
}

TEST_F(ReadOpTest, FifoAndSocketAreRefusedAtOnce) {
  const std::string fifo = root + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = root + "/sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  for (const std::string& p : {fifo, sock, std::string("/dev/zero")}) {
    // "/dev/zero" is outside the grants; the scope is widened for it below.
    if (p == "/dev/zero") {
      EXPECT_FALSE(hand::apply_settings_change(*env.core, [](hand::Config& c) { c.mode = hand::Mode::full; }));
    }
    EXPECT_EQ(read({{"path", p}}), fail("bad_request", p + " 不是普通文件(管道、套接字或设备),不能当文本读"));
  }
  ::close(fd);
}

TEST_F(ReadOpTest, PauseRefusesReadButInfoStillAnswers) {
  const std::string path = file("a.txt", "a");
  set_paused(true);
  const std::string paused_msg = "用户在「Tembrel助手」里暂停了,现在不能操作这台电脑";
  for (const char* op : {"read", "write", "run", "term_open", "term_send", "term_read", "foo"}) {
    EXPECT_EQ(call(op, {{"path", path}}), fail("paused", paused_msg)) << op;
  }
  const Json info = Json::parse(call("info", Json::object()));
  EXPECT_EQ(info["ok"], true);
  EXPECT_EQ(info["data"]["paused"], true);
  EXPECT_EQ(info["data"]["roots"], Json::parse(R"([{"missing":false,"path":")" + root + R"(","write":false}])"));
  EXPECT_EQ(call("term_list", Json::object()), ok(R"({"terms":[]})"));
  EXPECT_EQ(call("job", {{"action", "list"}}), ok(R"({"jobs":[]})"));
  set_paused(false);
  EXPECT_EQ(Json::parse(read({{"path", path}}))["ok"], true);
  // The seven refusals, job and the read are logged; info and term_list are quiet.
  wait_log(9);
  EXPECT_EQ(log().size(), 9u);
}

TEST_F(ReadOpTest, UnknownQuietAndFailingOpsAreLoggedByTheRules) {
  // Names are exact: capitals are none of ours.
  EXPECT_EQ(call("Read", {{"path", "/p"}}), fail("bad_request", "不支持的操作:Read"));
  {
    const LogEntry e = wait_log(1);  // newest first
    EXPECT_EQ(e, (LogEntry{e.at, "agent", "Read", "/p", false, "不支持的操作:Read"}));
  }
  // A successful quiet op leaves no entry; arguments that are no object are absent.
  EXPECT_EQ(Json::parse(call("info", 5))["ok"], true);
  EXPECT_EQ(call("foo", 5), fail("bad_request", "不支持的操作:foo"));
  {
    const LogEntry e = wait_log(2);  // newest first
    EXPECT_EQ(e, (LogEntry{e.at, "agent", "foo", "", false, "不支持的操作:foo"}));
  }
  // The same quiet op failing is logged with its message.
  const Json reply = Json::parse(call("term_read", {{"sid", 3}}));
  EXPECT_EQ(reply["ok"], false);
  const LogEntry e = wait_log(3);
  EXPECT_EQ(e.summary, "终端 3");
  EXPECT_EQ(e.error, reply["error"].get<std::string>());
  EXPECT_EQ(log().size(), 3u);
}

TEST_F(ReadOpTest, TransferCallsAreAnsweredByTheTransferRoadAndLoggedUnderItsName) {
  // Outside the grants: the transfer road refuses, and the entry is under the transfer's name.
  const Json pulled = Json::parse(call("pull", {{"path", "/x"}}));
  EXPECT_EQ(pulled["ok"], false);
  EXPECT_EQ(pulled["code"], "denied");
  {
    const LogEntry e = wait_log(1);  // newest first
    EXPECT_EQ(e, (LogEntry{e.at, "agent", "上传到云端", "/x", false, pulled["error"].get<std::string>()}));
  }
  const Json pushed = Json::parse(call("push_tar", Json::object()));
  EXPECT_EQ(pushed["ok"], false);
  EXPECT_EQ(pushed["code"], "denied") << pushed.dump();  // the default folder is a read-only grant
  EXPECT_EQ(wait_log(2).op, "从云端接收");
}

TEST_F(ReadOpTest, AReplyLargerThanAFrameArrivesWhole) {
  std::string text;
  for (std::size_t i = 0; text.size() < hand::READ_LIMIT_MAX + 100; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string path = file("big.txt", text);
  const std::string reply = read({{"path", path}, {"limit", 5000000}});
  EXPECT_EQ(reply, ok(R"({"content":)" + hand::json_quote(text.substr(0, hand::READ_LIMIT_MAX)) +
                      R"(,"encoding":"utf-8","length":1048576,"offset":0,"path":")" + path + R"(","size":)" +
                      std::to_string(text.size()) + R"(,"truncated":true})"));
}

// What cat shows of a file: everything up to the end, whatever its size says.
std::string as_cat_shows(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names before the colon of a /proc file's lines: the values (memory, clock rates) change
// from one read to the next, the lines do not.
std::vector<std::string> line_names(const std::string& text) {
  std::vector<std::string> names;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) names.push_back(line.substr(0, line.find(':')));
  return names;
}

// Files of /proc report the size 0 and hold text; a /sys file reports a page and holds a line.
// Each is read to its end, in windows that end, as cat shows it.
TEST_F(ReadOpTest, FilesOfProcAndSysReadToTheirEndInWindowsThatEnd) {
  EXPECT_FALSE(hand::apply_settings_change(*env.core, [](hand::Config& c) { c.mode = hand::Mode::full; }));
  // A /sys file that reports a page where it holds a line (where this system has one).
  const std::string sys = "/sys/devices/system/cpu/online";
  struct stat st {};
  if (::stat(sys.c_str(), &st) == 0 && st.st_size > 0 && static_cast<std::size_t>(st.st_size) != as_cat_shows(sys).size()) {
    const std::string line = as_cat_shows(sys);
    EXPECT_EQ(read({{"path", sys}}), ok(R"({"content":)" + hand::json_quote(line) + R"(,"encoding":"utf-8","length":)" +
                                        std::to_string(line.size()) + R"(,"offset":0,"path":")" + sys + R"(","size":)" +
                                        std::to_string(st.st_size) + R"(,"truncated":false})"));
    // Behind the line, inside what the size says: nothing, and the end.
    const Json behind = Json::parse(read({{"path", sys}, {"offset", line.size()}}))["data"];
    EXPECT_EQ(behind["length"], 0);
    EXPECT_EQ(behind["truncated"], false);
  }
  // Files of /proc: their values (memory, clock rates) may change between two reads, their
  // lines do not.
  for (const std::string path : {"/proc/self/status", "/proc/cpuinfo"}) {
    SCOPED_TRACE(path);
    const std::string shown = as_cat_shows(path);
    ASSERT_FALSE(shown.empty());
    const Json whole = Json::parse(read({{"path", path}}))["data"];
    EXPECT_EQ(line_names(whole["content"].get<std::string>()), line_names(shown));
    EXPECT_EQ(whole["length"], whole["content"].get<std::string>().size());
    EXPECT_EQ(whole["size"], 0);
    EXPECT_EQ(whole["truncated"], false);
  }
  // Windows of 100 bytes go on at offset + length until "truncated" ends; together they are
  // the whole text.
  for (const std::string path : {"/proc/self/limits", "/proc/filesystems"}) {
    SCOPED_TRACE(path);
    const std::string shown = as_cat_shows(path);
    ASSERT_GT(shown.size(), 100u);
    std::string joined;
    std::uint64_t offset = 0;
    for (int windows = 0;; ++windows) {
      ASSERT_LT(windows, 2 + static_cast<int>(shown.size() / 50)) << "the windows do not end";
      const Json w = Json::parse(read({{"path", path}, {"offset", offset}, {"limit", 100}}))["data"];
      EXPECT_EQ(w["offset"], offset);
      joined += w["content"].get<std::string>();
      offset += w["length"].get<std::uint64_t>();
      if (!w["truncated"].get<bool>()) break;
      EXPECT_GT(w["length"].get<std::uint64_t>(), 0u);
    }
    EXPECT_EQ(joined, shown);
    // Past the end: nothing, the offset counted as the size.
    EXPECT_EQ(Json::parse(read({{"path", path}, {"offset", offset + 1000}}))["data"],
              (Json{{"content", ""}, {"encoding", "utf-8"}, {"length", 0}, {"offset", 0}, {"path", fs::canonical(path).string()}, {"size", 0},
                    {"truncated", false}}));
  }
}

// The window of a file whose size, read before it was opened, is no longer true: it shrank
// (or its size lies), it grew, or it tells none. "truncated" only while bytes follow.
TEST(ReadOpenedFile, AWindowEndsWhereTheFileEndsWhateverItsSizeSaid) {
  hand::test::TempFolder tmp{"read_window"};
  const fs::path path = tmp / "f.txt";
  hand::test::write_bytes(path, "0123456789");
  const fs::path cut = tmp / "cut.txt";
  hand::test::write_bytes(cut, "ab\xE4\xB8");
  struct Case {
    const char* what;
    fs::path file;
    std::uint64_t size;  // as told before the open
    Json args;
    std::string content;
    std::uint64_t length, offset;
    bool truncated;
  } cases[] = {
      {"shrank: all that is there", path, 4096, Json::object(), "0123456789", 10, 0, false},
      {"shrank: at its end", path, 4096, {{"offset", 10}}, "", 0, 10, false},
      {"shrank: past its end", path, 4096, {{"offset", 20}}, "", 0, 20, false},
      {"shrank: a window inside", path, 4096, {{"limit", 4}}, "0123", 4, 0, true},
      {"shrank: a window that meets the end", path, 4096, {{"offset", 8}, {"limit", 4}}, "89", 2, 8, false},
      {"shrank: a window that ends where the file does", path, 4096, {{"offset", 6}, {"limit", 4}}, "6789", 4, 6, false},
      {"shrank: a cut character at the end is counted", cut, 4096, Json::object(), "ab", 4, 0, false},
      {"true size, window to the end", path, 10, {{"offset", 6}, {"limit", 4}}, "6789", 4, 6, false},
      {"grew: read up to the size told", path, 6, Json::object(), "012345", 6, 0, false},
      {"grew: a window inside the size told", path, 6, {{"limit", 4}}, "0123", 4, 0, true},
      {"no size: to the end", path, 0, Json::object(), "0123456789", 10, 0, false},
      {"no size: a window inside", path, 0, {{"offset", 2}, {"limit", 4}}, "2345", 4, 2, true},
      {"no size: a window that ends where the file does", path, 0, {{"offset", 6}, {"limit", 4}}, "6789", 4, 6, false},
      {"no size: a cut character inside is left for the next window", cut, 0, {{"limit", 3}}, "ab", 2, 0, true},
      {"no size: past the end", path, 0, {{"offset", 50}}, "", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = ::open(c.file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto got = hand::read_opened_file(fd, c.file, c.size, c.args);
    ::close(fd);
    ASSERT_TRUE(std::holds_alternative<Json>(got));
    EXPECT_EQ(std::get<Json>(got), (Json{{"content", c.content}, {"encoding", "utf-8"}, {"length", c.length},
                                         {"offset", c.offset}, {"path", c.file.string()}, {"size", c.size},
                                         {"truncated", c.truncated}}));
  }
}

// Whatever the size told and the limits asked, windows taken at offset + length while
// "truncated" holds end, and together they cover the file up to where it ends (or up to the
// size told, when it grew since).
TEST(ReadOpenedFile, ChainedWindowsCoverTheFileAndEnd) {
  hand::test::TempFolder tmp{"read_window"};
  const fs::path path = tmp / "f";
  std::mt19937 rng(7);
  const std::string pieces[] = {"a", "\n", "中", "\xC4\xE3", "é", "\xFF", "😀"};
  for (int round = 0; round < 200; ++round) {
    std::string bytes;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) bytes += pieces[rng() % std::size(pieces)];
    hand::test::write_bytes(path, bytes);
    const std::uint64_t told_sizes[] = {0, bytes.size(), bytes.size() / 2, bytes.size() + 1 + rng() % 5000};
    const std::uint64_t told = told_sizes[rng() % 4];
    const std::uint64_t expected = told > 0 && told < bytes.size() ? told : bytes.size();
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(bytes.size()) + " bytes, told " + std::to_string(told));
    std::uint64_t offset = 0;
    for (int windows = 0;; ++windows) {
      ASSERT_LE(windows, static_cast<int>(bytes.size()) + 1) << "the windows do not end";
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const auto got = hand::read_opened_file(fd, path, told, {{"offset", offset}, {"limit", rng() % 9}});
      ::close(fd);
      ASSERT_TRUE(std::holds_alternative<Json>(got));
      const Json& w = std::get<Json>(got);
      ASSERT_EQ(w["offset"], offset);
      offset += w["length"].get<std::uint64_t>();
      if (!w["truncated"].get<bool>()) break;
      ASSERT_GT(w["length"].get<std::uint64_t>(), 0u);
      ASSERT_LT(offset, expected);
    }
    EXPECT_EQ(offset, expected);
  }
}

}  // namespace

namespace {

using hand::test::SessionHarness;

// The slot of a call counts until its reply is on the queue, so at most 32 replies wait.
TEST(CallSlot, IsHeldUntilTheReplyIsQueuedOrDropped) {
  SessionHarness h;
  for (std::size_t i = 0; i < hand::OUTBOUND_QUEUE_CAPACITY; ++i) {
    ASSERT_TRUE(h.session.sender.try_send(hand::text_message(Json{{"t", "filler"}})));
  }
  EXPECT_FALSE(h.text(R"({"t":"call","id":1,"op":"info"})"));
  EXPECT_FALSE(h.text(R"({"t":"call","id":2,"op":"nope"})"));
  // Both answers are ready and wait for room, each still holding its slot.
  EXPECT_TRUE(hand::test::eventually([] { return hand::free_op_slots() == hand::MAX_CONCURRENT_OPS - 2; }));
  std::this_thread::sleep_for(hand::scaled(std::chrono::milliseconds(50)));
  EXPECT_EQ(hand::free_op_slots(), hand::MAX_CONCURRENT_OPS - 2);
  ASSERT_TRUE(h.next());
  EXPECT_TRUE(hand::test::eventually([] { return hand::free_op_slots() == hand::MAX_CONCURRENT_OPS - 1; }));
  // A session that ends drops the reply; the slot goes back and the call is still logged.
  h.rx.close();
  EXPECT_TRUE(hand::test::eventually([] { return hand::free_op_slots() == hand::MAX_CONCURRENT_OPS; }));
  EXPECT_TRUE(hand::test::eventually([&] {
    std::lock_guard lock(h.core->log_mu);
    return !h.core->log.empty() && h.core->log.front().op == "nope";
  }));
}

}  // namespace

namespace {

TEST(CallSummary, FollowsTheOpAndIgnoresArgumentsOfOtherTypes) {
  struct Case {
    std::string op;
    Json args;
    std::string summary;
  };
  const Case cases[] = {
      {"run", {{"command", "ls -la"}}, "ls -la"},
      {"move", {{"from", "/a"}, {"to", "/b"}}, "/a → /b"},
      {"move", Json::object(), " → "},
      {"term_send", {{"text", "echo"}, {"keys", {"Enter"}}}, "echo"},
      {"term_send", {{"text", ""}, {"keys", {"Up", "Enter"}}}, R"(["Up","Enter"])"},
      {"term_send", Json::object(), "null"},
      // "keys" of any other type is written as it came.
      {"term_send", {{"keys", "enter"}}, R"("enter")"},
      {"term_send", {{"text", 5}, {"keys", {{"b", 1}, {"a", nullptr}}}}, R"({"a":null,"b":1})"},
      {"term_send", {{"keys", 2.5}}, "2.5"},
      {"term_send", {{"keys", nullptr}}, "null"},
      {"term_read", {{"sid", 3}, {"cwd", "/w"}}, "终端 3"},
      {"term_read", {{"sid", "3"}, {"cwd", "/w"}}, "终端 /w"},
      {"term_close", {{"sid", -1}}, "终端 "},
      {"term_open", {{"cwd", "/w"}}, "终端 /w"},
      {"pull", {{"path", "/x"}}, "/x"},
      {"read", {{"path", 7}}, ""},
      {"run", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hand::call_summary(c.op, c.args), c.summary) << c.op << " " << c.args;
}

}  // namespace
