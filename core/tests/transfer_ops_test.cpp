// The four transfer calls end to end: the messages and frames they send, how the server's
// pause, resume, abort and end, the user's pause and the session's end stop them, and what
// they leave on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/blocking_pool.h"
#include "settings/settings.h"
#include "state/state.h"
#include "support/as_nobody.h"
#include "support/session_harness.h"
#include "support/strings.h"
#include "support/temp_folder.h"
#include "transfer/gzip_stream.h"
#include "transfer/inbound_flow.h"
#include "transfer/tar_writer.h"
#include "transfer/transfer_ops.h"
#include "transfer/transfer_paths.h"
#include "tunnel/dispatch.h"
#include "tunnel/inbound.h"
#include "util/utf8.h"

namespace hand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_bytes;
using test::write_bytes;

class TransferTest : public ::testing::Test {
 protected:
  test::TempFolder dir{"transfer_ops"};
  fs::path files = fs::canonical(dir.path()) / "files";
  Core core = init_core_state(dir / "data");
  // A small queue, so that an outbound transfer waits for the test to read.
  std::pair<OutboundSender, OutboundReceiver> q = make_outbound_queue(4);
  TunnelSession session{core, q.first};
  Runtime rt{2};  // last, so that tasks left waiting go before the queue they wait on

  void SetUp() override {
    fs::create_directories(files);
    apply_settings_change(*core, [&](Config& c) {
      c.mode = Mode::folders;
      c.roots = {Root{files.string(), true}};
    });
  }
  void TearDown() override { rt.shutdown(); }

  std::future<Outcome<Json>> start(const std::string& op, Json args, std::uint32_t id = 7) {
    return asio::co_spawn(rt.executor(), run_transfer(op, "agent", std::move(args), core, q.first, id), asio::use_future);
  }

  template <class T>
  T wait(std::future<T>& f) {
    if (f.wait_for(test::HANG_GUARD) != std::future_status::ready) {
      ADD_FAILURE() << "hung";
      std::abort();
    }
    return f.get();
  }

  OutboundMessage next() {
    auto f = asio::co_spawn(rt.executor(), q.second.recv(), asio::use_future);
    auto m = wait(f);
    if (!m) {
      ADD_FAILURE() << "queue closed";
      return {};
    }
    return *m;
  }
  Json next_json() {
    OutboundMessage m = next();
    EXPECT_EQ(m.kind, OutboundMessage::Kind::text) << m.data.size();
    return m.kind == OutboundMessage::Kind::text ? Json::parse(m.data) : Json();
  }
  // The payload of the next message, which must be a kind 1 frame of `id`.
  std::string next_frame(std::uint32_t id = 7) {
    OutboundMessage m = next();
    EXPECT_EQ(m.kind, OutboundMessage::Kind::binary) << m.data;
    EXPECT_EQ(m.data.substr(0, 5), binary_frame(1, id, "").data);
    return m.data.substr(5);
  }

  void server_text(const Json& msg) {
    std::string text = to_json_text(msg);
    auto f = asio::co_spawn(rt.executor(), handle_text_message(session, text), asio::use_future);
    wait(f);
  }
  void server_frame(std::uint32_t id, std::string_view payload) {
    auto f = asio::co_spawn(rt.executor(), handle_transfer_data(session, id, payload), asio::use_future);
    wait(f);
  }

  bool registered(std::uint32_t id) {
    bool found = false;
    {
      std::lock_guard lock(core->transfer_controls_mu);
      found = core->transfer_controls.count(id) > 0;
    }
    std::lock_guard lock(core->inbound_transfers_mu);
    return found || core->inbound_transfers.count(id) > 0;
  }

  static Json ok_result(std::uint32_t id, Json data) { return Json{{"data", data}, {"id", id}, {"ok", true}, {"t", "result"}}; }
  static Json refusal(std::uint32_t id, const std::string& code, const std::string& error) {
    return Json{{"code", code}, {"error", error}, {"id", id}, {"ok", false}, {"t", "result"}};
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(n);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST_F(TransferTest, PullSendsReadinessFramesOfTheChunkSizeAndEnd) {
  const std::string content = pattern(600000);
  write_bytes(files / "f.bin", content);
  auto done = start("pull", Json{{"path", (files / "f.bin").string()}});
  EXPECT_EQ(next_json(), ok_result(7, Json{{"kind", "file"}, {"name", "f.bin"}, {"path", (files / "f.bin").string()}, {"size", 600000}}));
  std::string got;
  for (std::size_t want : {262144u, 262144u, 75712u}) {
    std::string f = next_frame();
    EXPECT_EQ(f.size(), want);
    got += f;
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(next_json(), (Json{{"id", 7}, {"t", "end"}}));
  EXPECT_EQ(wait(done), (Outcome<Json>(Json{{"size", 600000}})));
  EXPECT_FALSE(registered(7));

  write_bytes(files / "empty", "");
  auto empty = start("pull", Json{{"path", (files / "empty").string()}}, 8);
  EXPECT_EQ(next_json()["data"]["size"], 0);
  EXPECT_EQ(next_json(), (Json{{"id", 8}, {"t", "end"}}));
  EXPECT_EQ(wait(empty), (Outcome<Json>(Json{{"size", 0}})));
}

TEST_F(TransferTest, RefusalsBeforeTheStart) {
  fs::create_directories(files / "folder" / "inner");
  write_bytes(files / "exists.txt", "x");
  ASSERT_EQ(::mkfifo((files / "fifo").c_str(), 0644), 0);
  const std::string p = files.string();
  struct Case {
    std::string op;
    Json args;
    std::string code;
    std::string error;
  } cases[] = {
      {"pull", Json{{"path", p + "/folder"}}, "bad_request", "这是文件夹:请用打包下载"},
      {"pull", Json{{"path", p + "/fifo"}}, "bad_request", p + "/fifo 不是普通文件(管道、套接字或设备),不能传输"},
      {"pull", Json{{"path", p + "/missing"}}, "not_found", "文件或文件夹不存在"},
      {"pull", Json{{"path", (dir / "data").string()}}, "denied", "这是「Tembrel助手」自己的配置,不能访问"},
      {"push", Json{{"path", p + "/folder"}, {"overwrite", true}}, "bad_request", "目标是一个文件夹,请给出完整的文件路径"},
      {"push", Json{{"path", p + "/exists.txt"}}, "exists", p + "/exists.txt 已经存在(要覆盖请明确说明)"},
      {"push", Json{{"path", p + "/exists.txt"}, {"overwrite", "true"}}, "exists", p + "/exists.txt 已经存在(要覆盖请明确说明)"},
      {"push", Json{{"path", p + "/exists.txt"}, {"overwrite", 1}}, "exists", p + "/exists.txt 已经存在(要覆盖请明确说明)"},
      {"push_tar", Json{{"path", p + "/exists.txt"}, {"overwrite", true}}, "bad_request", "目标是一个文件,请给出文件夹路径"},
      {"push_tar", Json{{"path", p + "/folder"}}, "exists", p + "/folder 已经存在而且不是空的(要合并 / 覆盖请明确说明)"},
      {"push_tar", Json{{"path", (dir / "data" / "x").string()}}, "denied", "这是「Tembrel助手」自己的配置,不能修改"},
      // Folders to be made where a file stands: something is there already.
      {"push", Json{{"path", p + "/exists.txt/child.txt"}}, "exists", "目标已经存在"},
      {"push", Json{{"path", p + "/exists.txt/a/child.txt"}}, "exists", "目标已经存在"},
      {"push_tar", Json{{"path", p + "/exists.txt/sub"}}, "exists", "目标已经存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args.dump());
    auto done = start(c.op, c.args);
    EXPECT_EQ(next_json(), refusal(7, c.code, c.error));
    auto outcome = wait(done);
    ASSERT_TRUE(std::holds_alternative<OpError>(outcome));
    EXPECT_EQ(std::get<OpError>(outcome), (OpError{c.error, "_replied"}));
    EXPECT_FALSE(registered(7));
  }
  EXPECT_EQ(test::entry_names(files), (std::vector<std::string>{"exists.txt", "fifo", "folder"}));
}

TEST_F(TransferTest, PausedAgentRefusesBeforeLookingAtThePath) {
  apply_settings_change(*core, [](Config& c) { c.paused = true; });
  auto done = start("pull", Json{{"path", std::string("bad\0path", 8)}});
  EXPECT_EQ(next_json(), refusal(7, "paused", "用户在「Tembrel助手」里暂停了,现在不能操作这台电脑"));
  EXPECT_EQ(std::get<OpError>(wait(done)).code, "_replied");
}

TEST_F(TransferTest, ServerPauseHoldsAPullResumeGoesOnAbortEndsItQuietly) {
  const std::string content = pattern(40 * 262144);
  write_bytes(files / "big", content);
  auto done = start("pull", Json{{"path", (files / "big").string()}});
  next_json();
  server_text(Json{{"t", "pause"}, {"id", 7}});
  // What was queued before the pause (the queue holds 4, one send may wait), then nothing.
  std::string got;
  int before_pause = 0;
  std::future<std::optional<OutboundMessage>> more;
  for (;;) {
    more = asio::co_spawn(rt.executor(), q.second.recv(), asio::use_future);
    if (more.wait_for(300ms) == std::future_status::timeout) break;
    got += more.get()->data.substr(5);
    ++before_pause;
  }
  EXPECT_LE(before_pause, 5);
  server_text(Json{{"t", "resume"}, {"id", 7}});
  auto m = wait(more);
  ASSERT_TRUE(m);
  got += m->data.substr(5);
  for (int i = 0; i < 3; ++i) got += next_frame();
  EXPECT_EQ(got, content.substr(0, got.size()));
  server_text(Json{{"t", "pause"}, {"id", 7}});
  server_text(Json{{"t", "abort"}, {"id", 7}});
  // Whatever was queued before the abort took hold is frames only: no "end", no "abort". A
  // send still waiting for room is let through first.
  while (done.wait_for(100ms) != std::future_status::ready) {
    ASSERT_EQ(next().kind, OutboundMessage::Kind::binary);
  }
  EXPECT_EQ(done.get(), (Outcome<Json>(OpError{"服务器取消了传输", "_aborted"})));
  for (;;) {
    auto rest = asio::co_spawn(rt.executor(), q.second.recv(), asio::use_future);
    if (rest.wait_for(300ms) == std::future_status::timeout) break;
    ASSERT_EQ(rest.get()->kind, OutboundMessage::Kind::binary);
  }
  EXPECT_FALSE(registered(7));
}

// The session's queue closing under a running outbound transfer: its next frame cannot go.
TEST_F(TransferTest, OutboundTransferEndsWhenItsFramesCanNoLongerBeQueued) {
  write_bytes(files / "big", pattern(40 * 262144));
  for (const std::string op : {"pull", "pull_tar"}) {
    SCOPED_TRACE(op);
    std::pair<OutboundSender, OutboundReceiver> own = make_outbound_queue(4);
    auto done = asio::co_spawn(rt.executor(), run_transfer(op, "agent", Json{{"path", (files / "big").string()}}, core, own.first, 9),
                               asio::use_future);
    auto first = asio::co_spawn(rt.executor(), own.second.recv(), asio::use_future);
    ASSERT_TRUE(wait(first));
    own.second.close();
    EXPECT_EQ(wait(done), (Outcome<Json>(OpError{"连接断开", "_aborted"})));
    EXPECT_FALSE(registered(9));
  }
}

TEST_F(TransferTest, UserPauseAbortsAPullTarWithAnAbortMessage) {
  fs::create_directories(files / "tree");
  for (int i = 0; i < 12; ++i) write_bytes(files / "tree" / ("f" + std::to_string(i)), pattern(300000 + i));
  auto done = start("pull_tar", Json{{"path", (files / "tree").string()}});
  EXPECT_EQ(next_json(), ok_result(7, Json{{"format", "tar.gz"}, {"kind", "dir"}, {"name", "tree"}, {"path", (files / "tree").string()}}));
  next_frame();
  apply_settings_change(*core, [](Config& c) { c.paused = true; });
  for (;;) {
    OutboundMessage m = next();
    if (m.kind == OutboundMessage::Kind::binary) continue;
    EXPECT_EQ(Json::parse(m.data), (Json{{"error", "用户在「Tembrel助手」里暂停了,传输已中止"}, {"id", 7}, {"t", "abort"}}));
    break;
  }
  EXPECT_EQ(wait(done), (Outcome<Json>(OpError{"用户在「Tembrel助手」里暂停了,传输已中止", "paused"})));
  EXPECT_FALSE(registered(7));
}

TEST_F(TransferTest, PullTarThenPushTarRoundTrip) {
  fs::create_directories(files / "src" / "sub");
  write_bytes(files / "src" / "sub" / "a.bin", pattern(700000));
  write_bytes(files / "src" / "b.txt", "bee");
  auto pulled = start("pull_tar", Json{{"path", (files / "src").string()}});
  next_json();
  std::string gz;
  std::uint64_t frames = 0;
  for (;;) {
    OutboundMessage m = next();
    if (m.kind == OutboundMessage::Kind::text) {
      EXPECT_EQ(Json::parse(m.data), (Json{{"id", 7}, {"t", "end"}}));
      break;
    }
    gz += m.data.substr(5);
    ++frames;
  }
  EXPECT_EQ(wait(pulled), (Outcome<Json>(Json{{"size", gz.size()}})));

  auto pushed = start("push_tar", Json{{"path", (files / "copy" / "deep").string()}}, 9);
  EXPECT_EQ(next_json(), ok_result(9, Json{{"path", (files / "copy" / "deep").string()}}));
  for (std::size_t off = 0; off < gz.size(); off += 100000) server_frame(9, std::string_view(gz).substr(off, 100000));
  server_frame(9, "");
  server_text(Json{{"t", "end"}, {"id", 9}});
  EXPECT_EQ(next_json(), (Json{{"data", {{"files", 2}, {"path", (files / "copy" / "deep").string()}, {"size", 700003}}},
                               {"id", 9}, {"ok", true}, {"t", "done"}}));
  EXPECT_EQ(wait(pushed), (Outcome<Json>(Json{{"files", 2}})));
  EXPECT_EQ(read_bytes(files / "copy" / "deep" / "sub" / "a.bin"), pattern(700000));
  EXPECT_EQ(read_bytes(files / "copy" / "deep" / "b.txt"), "bee");
  EXPECT_FALSE(registered(9));
}

TEST_F(TransferTest, PushWritesThroughAPartFileAndReplacesTheTarget) {
  const fs::path target = files / "new" / "dir" / "t.txt";
  auto done = start("push", Json{{"path", target.string()}});
  EXPECT_EQ(next_json(), ok_result(7, Json{{"path", target.string()}}));
  EXPECT_TRUE(fs::is_directory(target.parent_path()));
  server_frame(7, std::string(500, 'a'));
  server_frame(7, std::string(500, 'b'));
  server_text(Json{{"t", "end"}, {"id", 7}});
  EXPECT_EQ(next_json(), (Json{{"data", {{"path", target.string()}, {"size", 1000}}}, {"id", 7}, {"ok", true}, {"t", "done"}}));
  EXPECT_EQ(wait(done), (Outcome<Json>(Json{{"size", 1000}})));
  EXPECT_EQ(read_bytes(target), std::string(500, 'a') + std::string(500, 'b'));
  EXPECT_EQ(test::entry_names(target.parent_path()), std::vector<std::string>{"t.txt"});

  ::chmod(target.c_str(), 0640);
  auto again = start("push", Json{{"path", target.string()}, {"overwrite", true}}, 8);
  next_json();
  server_frame(8, "new");
  server_text(Json{{"t", "end"}, {"id", 8}});
  next_json();
  wait(again);
  EXPECT_EQ(read_bytes(target), "new");
  EXPECT_EQ(test::mode_bits(target), 0640u);
}

// The part file of a push has the mode and owner of the file it replaces from its creation on:
// while the new content arrives, no user may open it who may not open that file.
TEST_F(TransferTest, PushPartFileHasItsFinalModeAndOwnerWhileTheDataArrives) {
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  const struct {
    const char* name;
    bool exists;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  } cases[] = {
      {"new.txt", false, ::geteuid(), ::getegid(), 0666 & ~umask_now},
      {"private.txt", true, ::geteuid(), ::getegid(), 0600},
      {"shared.txt", true, ::geteuid(), ::getegid(), 0640},
      {"users.txt", true, test::kNobody, test::kNobody, 0660},
  };
  std::uint32_t id = 30;
  for (const auto& c : cases) {
    if (c.uid != ::geteuid() && ::geteuid() != 0) continue;  // only root gives a file to another user
    SCOPED_TRACE(c.name);
    const fs::path target = files / c.name;
    if (c.exists) {
      write_bytes(target, "old");
      ASSERT_EQ(::chown(target.c_str(), c.uid, c.gid), 0);
      ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    }
    auto done = start("push", Json{{"path", target.string()}, {"overwrite", true}}, ++id);
    EXPECT_EQ(next_json(), ok_result(id, Json{{"path", target.string()}}));
    std::optional<fs::path> part;
    for (const auto& e : fs::directory_iterator(files)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("." + std::string(c.name) + ".tembrel-") && n.ends_with(".part")) part = e.path();
    }
    ASSERT_TRUE(part) << "no part file beside the target";
    struct stat st {};
    ASSERT_EQ(::stat(part->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    server_frame(id, "new content");
    server_text(Json{{"t", "end"}, {"id", id}});
    next_json();
    EXPECT_EQ(wait(done), (Outcome<Json>(Json{{"size", 11}})));
    EXPECT_EQ(read_bytes(target), "new content");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_FALSE(fs::exists(*part));
  }
}

// Every name Linux takes can be pushed: the part file's name, some 36 bytes longer than the
// target's, is shortened between two characters to fit, and stays hidden beside the target.
TEST_F(TransferTest, PushTakesNamesUpToTheLongestLinuxTakes) {
  const struct {
    const char* what;
    std::string name;
  } cases[] = {
      {"218 bytes", test::repeat("文", 72) + "xx"},
      {"219 bytes", test::repeat("文", 73)},
      {"220 bytes, a letter first", "a" + test::repeat("文", 73)},
      {"221 bytes, two letters first", "ab" + test::repeat("文", 73)},
      {"a long title, 244 bytes", test::repeat("档", 80) + ".txt"},
      {"85 Chinese characters, 255 bytes", test::repeat("文", 85)},
      {"four-byte characters, 255 bytes", test::repeat("😀", 63) + "abc"},
      {"255 letters", std::string(255, 'n')},
  };
  std::uint32_t id = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    const fs::path folder = files / std::to_string(id);
    const fs::path target = folder / c.name;
    auto done = start("push", Json{{"path", target.string()}}, id);
    EXPECT_EQ(next_json(), ok_result(id, Json{{"path", target.string()}}));
    const auto during = test::entry_names(folder);
    ASSERT_EQ(during.size(), 1u);
    const std::string& part = during.front();
    EXPECT_TRUE(is_valid_utf8(part)) << part;
    EXPECT_TRUE(part.starts_with(".") && part.ends_with(".part")) << part;
    const std::size_t mark = part.rfind(".tembrel-" + std::to_string(::getpid()) + "-");
    ASSERT_NE(mark, std::string::npos) << part;
    // As much of the target's name as fits, so the user can tell whose part file it is.
    const std::string kept = part.substr(1, mark - 1);
    EXPECT_TRUE(c.name.starts_with(kept)) << part;
    EXPECT_GE(kept.size(), 215u) << part;
    server_frame(id, c.what);
    server_text(Json{{"t", "end"}, {"id", id}});
    const auto size = std::string(c.what).size();
    EXPECT_EQ(next_json(), (Json{{"data", {{"path", target.string()}, {"size", size}}}, {"id", id}, {"ok", true}, {"t", "done"}}));
    EXPECT_EQ(wait(done), (Outcome<Json>(Json{{"size", size}})));
    EXPECT_EQ(read_bytes(target), c.what);
    EXPECT_EQ(test::entry_names(folder), std::vector<std::string>{c.name});
  }
}

// Shortened, two long names that begin alike no longer tell their part files apart: the time
// in the name does, never the same twice in the process.
TEST(PartFilePath, LongNamesThatBeginAlikeNeverShareOne) {
  const std::string common = test::repeat("文", 80);
  std::set<fs::path> seen;
  for (int i = 0; i < 100; ++i) seen.insert(part_file_path(fs::path("/f") / (common + std::to_string(i))));
  EXPECT_EQ(seen.size(), 100u);
}

// With "overwrite" a push replaces only a file the user may write, as a whole "write" does.
TEST_F(TransferTest, PushReplacesOnlyAFileTheUserMayWrite) {
  HAND_AS_NOBODY_WHEN_ROOT_PREPARED(test::lay_files_of_two_users);
  const auto laid = test::laid_by_root();
  if (!laid) GTEST_SKIP() << "root lays the other user's file; started as a user, there is none";
  apply_settings_change(*core, [&](Config& c) { c.roots.push_back(Root{laid->string(), true}); });
  std::uint32_t id = 40;
  for (const auto& f : test::FILES_OF_TWO_USERS) {
    SCOPED_TRACE(f.name);
    const fs::path target = *laid / f.name;
    auto done = start("push", Json{{"path", target.string()}, {"overwrite", true}}, ++id);
    if (f.nobody_may_write) {
      EXPECT_EQ(next_json(), ok_result(id, Json{{"path", target.string()}}));
      server_frame(id, "new");
      server_text(Json{{"t", "end"}, {"id", id}});
      next_json();
    } else {
      EXPECT_EQ(next_json(), refusal(id, "os_denied",
                                     "系统拒绝访问(权限不够;macOS 上可能要在「系统设置 → 隐私与安全性」里给「Tembrel助手」授权):"
                                     "Permission denied (os error 13)"));
    }
    wait(done);
    EXPECT_EQ(read_bytes(target), f.nobody_may_write ? "new" : "old");
    EXPECT_EQ(test::mode_bits(target), f.mode);
  }
  EXPECT_EQ(test::entry_names(*laid), (std::vector<std::string>{"mine-readonly.txt", "roots-for-all.txt", "roots.txt"}));
}

// A damaged header in the middle of the archive ends the unpacking with a failed "done"; what
// came before it stays.
TEST_F(TransferTest, PushTarOfADamagedArchiveFailsAndKeepsWhatCameBefore) {
  auto entry = [](const std::string& name, const std::string& data) {
    return tar_header_blocks(TarHeader{name, 0644, data.size(), 0, '0'}) + data + std::string(tar_padding(data.size()), '\0');
  };
  std::string damaged = entry("second.txt", "second");
  damaged[0] = 'S';  // the checksum no longer fits
  std::string gz;
  GzipWriter w([&](std::string_view b) -> std::optional<std::string> {
    gz.append(b);
    return std::nullopt;
  });
  w.write(entry("first.txt", "first") + damaged + entry("third.txt", "third") + std::string(1024, '\0'));
  w.finish();
  const fs::path folder = files / "into";
  auto done = start("push_tar", Json{{"path", folder.string()}}, 5);
  next_json();
  server_frame(5, gz);
  server_text(Json{{"t", "end"}, {"id", 5}});
  const std::string error = "damaged tar header at byte 1024: bad checksum";
  EXPECT_EQ(next_json(), (Json{{"error", "解包失败:" + error}, {"id", 5}, {"ok", false}, {"t", "done"}}));
  EXPECT_EQ(wait(done), (Outcome<Json>(OpError{error, "_io"})));
  EXPECT_EQ(test::entry_names(folder), std::vector<std::string>{"first.txt"});
  EXPECT_EQ(read_bytes(folder / "first.txt"), "first");
  EXPECT_FALSE(registered(5));
}

// Every way an inbound transfer can be stopped leaves the target as it was and no part file.
TEST_F(TransferTest, StoppedInboundTransfersLeaveNoPartFileAndTheTargetUntouched) {
  const fs::path target = files / "keep.txt";
  write_bytes(target, "original");
  const fs::path folder = files / "unpacked";
  fs::create_directories(folder);
  struct Case {
    std::string name;
    std::function<void(std::uint32_t)> stop;
    std::string error;
  } cases[] = {
      {"server abort", [&](std::uint32_t id) { server_text(Json{{"t", "abort"}, {"id", id}}); }, "传输被中止"},
      {"session end", [&](std::uint32_t) { end_inbound_transfers(*core, ChunkMessage::Kind::abort, std::nullopt); },
       "传输被中止"},
      {"user pause",
       [&](std::uint32_t) { apply_settings_change(*core, [](Config& c) { c.paused = true; }); },
       "用户在「Tembrel助手」里暂停了,传输已中止"},
      {"too fast", [&](std::uint32_t id) { server_frame(id, std::string(INBOUND_TRANSFER_LIMIT_BYTES + 1, 'x')); },
       "服务器发得太快、积压的数据超过上限,传输已中止"},
  };
  std::uint32_t id = 20;
  for (const auto& c : cases) {
    for (const std::string op : {"push", "push_tar"}) {
      SCOPED_TRACE(c.name + " " + op);
      ++id;
      const fs::path path = op == "push" ? target : folder;
      auto done = start(op, Json{{"path", path.string()}, {"overwrite", true}}, id);
      next_json();
      server_frame(id, op == "push" ? std::string("partial") : std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10));
      c.stop(id);
      const std::string prefix = op == "push" ? "写入失败:" : "解包失败:";
      EXPECT_EQ(next_json(), (Json{{"error", prefix + c.error}, {"id", id}, {"ok", false}, {"t", "done"}}));
      EXPECT_EQ(wait(done), (Outcome<Json>(OpError{c.error, "_io"})));
      EXPECT_FALSE(registered(id));
      EXPECT_EQ(read_bytes(target), "original");
      EXPECT_EQ(test::entry_names(files), (std::vector<std::string>{"keep.txt", "unpacked"}));
      EXPECT_TRUE(fs::is_empty(folder));
      apply_settings_change(*core, [](Config& c) { c.paused = false; });
    }
  }
}

// Files of this process open below `folder`.
std::size_t open_files_below(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    if (fs::read_symlink(e.path(), ec).string().starts_with(folder.string() + "/")) ++n;
  }
  return n;
}

// Blocking work that cannot start (no thread, no memory): before the readiness the call is
// refused; after it the transfer ends, and its registration, part file and descriptor go.
TEST_F(TransferTest, BlockingWorkThatCannotStartEndsTheCallAndLeavesNothingBehind) {
  struct Disarm {
    ~Disarm() { blocking_pool().fail_submit_after(0, nullptr); }
  } disarm;
  const std::string content = pattern(1000);
  write_bytes(files / "f.bin", content);
  fs::create_directories(files / "folder");
  write_bytes(files / "folder" / "a", "a");
  write_bytes(files / "keep.txt", "original");
  const auto no_thread =
      std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)));
  const auto no_memory = std::make_exception_ptr(std::bad_alloc());
  const std::string eagain = "Resource temporarily unavailable (os error 11)";
  const std::string p = files.string();
  struct Case {
    std::string op;
    std::string path;
    std::size_t accepted;  // blocking jobs that start before the refused one
    std::exception_ptr failure;
    bool ready;
    std::string error;
  } cases[] = {
      {"pull", p + "/f.bin", 0, no_thread, false, eagain},                // its metadata
      {"pull", p + "/f.bin", 1, no_memory, false, "std::bad_alloc"},      // its opening
      {"pull", p + "/f.bin", 2, no_thread, true, eagain},                 // its first read
      {"pull_tar", p + "/folder", 0, no_memory, false, "std::bad_alloc"}, // its metadata
      {"pull_tar", p + "/folder", 1, no_thread, true, eagain},            // its packer
      {"push", p + "/keep.txt", 0, no_thread, true, eagain},              // its receiver
      {"push", p + "/new/n.txt", 0, no_memory, true, "std::bad_alloc"},
      {"push_tar", p + "/into", 0, no_thread, true, eagain},              // its unpacker
  };
  std::uint32_t id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.path + " after " + std::to_string(c.accepted));
    ++id;
    blocking_pool().fail_submit_after(c.accepted, c.failure);
    auto done = start(c.op, Json{{"path", c.path}, {"overwrite", true}}, id);
    Json first = next_json();
    const bool outbound = c.op.starts_with("pull");
    if (!c.ready) {
      EXPECT_EQ(first, refusal(id, "io", c.error));
      EXPECT_EQ(wait(done), (Outcome<Json>(OpError{c.error, "_replied"})));
    } else {
      EXPECT_EQ(first["ok"], true) << first;
      if (outbound) {
        EXPECT_EQ(next_json(), (Json{{"error", c.error}, {"id", id}, {"t", "abort"}}));
        EXPECT_EQ(wait(done), (Outcome<Json>(OpError{c.error, "io"})));
      } else {
        // Nothing follows: the next message is the next call's.
        EXPECT_EQ(wait(done), (Outcome<Json>(OpError{c.error, "_io"})));
      }
    }
    EXPECT_FALSE(registered(id));
    EXPECT_EQ(open_files_below(files), 0u);
    EXPECT_EQ(read_bytes(files / "keep.txt"), "original");
  }
  // Only the folders that the pushes made are left; no part file.
  EXPECT_EQ(test::entry_names(files), (std::vector<std::string>{"f.bin", "folder", "into", "keep.txt", "new"}));
  EXPECT_TRUE(fs::is_empty(files / "new"));
  EXPECT_TRUE(fs::is_empty(files / "into"));

  // One refusal only: the pool takes work again.
  auto again = start("pull", Json{{"path", p + "/f.bin"}}, 60);
  EXPECT_EQ(next_json()["id"], 60);
  EXPECT_EQ(next_frame(60), content);
  EXPECT_EQ(next_json(), (Json{{"id", 60}, {"t", "end"}}));
  EXPECT_EQ(wait(again), (Outcome<Json>(Json{{"size", 1000}})));
}

}  // namespace
}  // namespace hand

namespace hand {
namespace {

// A call whose session ended before the transfer registered: it ends at once, quietly.
TEST(TransferAfterSessionEnd, IsAbortedNotLeftWaitingNorReportedAsDone) {
  test::TempFolder dir{"transfer_closed"};
  const fs::path files = fs::canonical(dir.path()) / "files";
  fs::create_directories(files);
  write_bytes(files / "empty", "");
  Core core = init_core_state(dir / "data");
  apply_settings_change(*core, [&](Config& c) {
    c.mode = Mode::folders;
    c.roots = {Root{files.string(), true}};
  });
  auto q = make_outbound_queue(4);
  q.second.close();
  Runtime rt{2};
  struct Case {
    std::string op;
    std::string path;
    OpError outcome;
  } cases[] = {
      {"pull", "empty", OpError{"服务器取消了传输", "_aborted"}},
      {"pull_tar", "empty", OpError{"服务器取消了传输", "_aborted"}},
      {"push", "new", OpError{"传输被中止", "_io"}},
      {"push_tar", "dir", OpError{"传输被中止", "_io"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto f = asio::co_spawn(rt.executor(), run_transfer(c.op, "agent", Json{{"path", (files / c.path).string()}}, core, q.first, 3),
                            asio::use_future);
    ASSERT_EQ(f.wait_for(test::HANG_GUARD), std::future_status::ready);
    EXPECT_EQ(f.get(), (Outcome<Json>(c.outcome)));
  }
  EXPECT_EQ(test::entry_names(files), (std::vector<std::string>{"dir", "empty"}));
  rt.shutdown();
}

}  // namespace
}  // namespace hand
