// A flush that fails is a failed write wherever a new file replaces an old one: on a disk that
// takes writes but cannot write them out, the old file stays, the temporary or part file goes,
// and the caller hears of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "net/outbound.h"
#include "state/atomic_file.h"
#include "state/config.h"
#include "support/failing_flush_disk.h"
#include "support/file_ops_fixture.h"

namespace hand {
namespace {

namespace fs = std::filesystem;
using test::entry_names;
using test::read_bytes;
using test::write_bytes;

TEST(FlushOutcome, OnlyAFileSystemWithoutFlushSupportCountsAsFlushed) {
  const struct {
    int err;
    bool done;
  } flush_cases[] = {
      {EINVAL, true}, {ENOTSUP, true}, {EOPNOTSUPP, true}, {EIO, false},
      {ENOSPC, false}, {EDQUOT, false}, {EROFS, false}, {EBADF, false},
  };
  for (const auto& c : flush_cases) {
    EXPECT_EQ(flush_counts_as_done(c.err), c.done) << std::strerror(c.err);
  }
}

TEST(FlushOutcome, APipeThatCannotBeFlushedIsFlushedAndClosed) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  errno = 0;
  ASSERT_NE(::fsync(fds[1]), 0);
  ASSERT_EQ(errno, EINVAL);  // what the kernel says for a file with nothing to flush to
  EXPECT_FALSE(flush_and_close(fds[1]));
  // Closed: the reading end sees the end of the data.
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
}

// The texts a flush failure of the full disk may carry, with the prefix of the caller.
bool is_flush_failure(const std::string& text, const std::string& prefix) {
  return text == prefix + "No space left on device (os error 28)" || text == prefix + "Input/output error (os error 5)";
}

std::string flush_pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

class FlushFailure : public test::FileOpsFixture {
 protected:
  // A push of `content` in a few frames; the failure text of its "done", or none when it
  // says ok.
  std::optional<std::string> push(const fs::path& target, const std::string& content) {
    const std::uint32_t id = 9000 + ++next_id;
    conn->send_json(Json{{"t", "call"}, {"id", id}, {"op", "push"}, {"args", {{"path", target.string()}, {"overwrite", true}}}});
    auto of_id = [id](const std::string& type) {
      return [id, type](const test::ReceivedMessage& m) {
        const Json j = m.json();
        return j.is_object() && j.value("t", "") == type && j.value("id", 0u) == id;
      };
    };
    const auto ready = conn->wait_for_message(of_id("result"), test::HANG_GUARD);
    if (!ready || ready->json()["ok"] != true) return "no readiness: " + (ready ? ready->data : std::string("none"));
    for (std::size_t off = 0; off < content.size(); off += 64 << 10) {
      conn->send_binary(binary_frame(1, id, std::string_view(content).substr(off, 64 << 10)).data);
    }
    conn->send_json(Json{{"t", "end"}, {"id", id}});
    const auto done = conn->wait_for_message(of_id("done"), test::HANG_GUARD);
    if (!done) return "no done";
    const Json j = done->json();
    if (j["ok"] == true) return std::nullopt;
    return j.value("error", std::string());
  }

  // The failure of a call as "code: message", or none when it succeeded.
  std::optional<std::string> failure_of(const std::string& op, const Json& args) {
    const Json r = call(op, args);
    if (r.value("ok", false)) return std::nullopt;
    return r.value("code", std::string()) + ": " + r.value("error", std::string());
  }
};

TEST_F(FlushFailure, TheOldFileStaysTheTemporaryGoesAndTheFailureIsReported) {
  const std::string content = flush_pattern(256 << 10);
  const std::string old_content = "old content that must survive";
  const fs::path source = make_file(root / "source.bin", content);
  struct FlushCase {
    const char* what;
    const char* name;  // of the target in its folder
    bool existing;     // an old file is there to keep
    std::function<std::optional<std::string>(const fs::path&)> replace;
    std::optional<std::string> prefix;  // of the reported failure; none: nothing is reported
  };
  const FlushCase flush_cases[] = {
      {"pending-events.json through the atomic writer", "pending-events.json", true,
       [&](const fs::path& target) {
         write_json_atomically(*core, target, Json::array({content}), write_sequence());
         return std::optional<std::string>();
       },
       std::nullopt},
      {"config.json", "config.json", true,
       [&](const fs::path& target) -> std::optional<std::string> {
         Config c = default_config();
         c.device_name = content.substr(0, 100000);
         if (auto e = save_config(target.parent_path(), c)) return e->message;
         return std::nullopt;
       },
       ""},
      {"push over an existing file", "pushed.bin", true,
       [&](const fs::path& target) { return push(target, content); }, "写入失败:"},
      {"push of a new file", "new.bin", false,
       [&](const fs::path& target) { return push(target, content); }, "写入失败:"},
      {"whole-file write", "notes.txt", true,
       [&](const fs::path& target) {
         return failure_of("write", {{"path", target.string()}, {"content", content}});
       },
       "io: "},
      {"move from another file system", "moved.bin", true,
       [&](const fs::path& target) {
         return failure_of("move", {{"from", source.string()}, {"to", target.string()}, {"overwrite", true}});
       },
       "io: "},
  };
  for (const auto& c : flush_cases) {
    SCOPED_TRACE(c.what);
    test::FailingFlushDisk disk;
    if (disk.unavailable()) GTEST_SKIP() << "no disk whose flush fails: " << *disk.unavailable();
    const fs::path folder = disk.path() / "d";
    fs::create_directory(folder);
    const fs::path target = folder / c.name;
    if (c.existing) {
      write_bytes(target, old_content);
      const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::fsync(fd), 0);  // on the image before the disk fills
      ::close(fd);
    }
    grant({Root{root.string(), true}, Root{disk.path().string(), true}});
    const auto broken = disk.break_flushes();
    ASSERT_FALSE(broken) << *broken;

    const auto failure = c.replace(target);
    if (c.prefix) {
      EXPECT_TRUE(failure && is_flush_failure(*failure, *c.prefix)) << failure.value_or("reported as done");
    } else {
      EXPECT_FALSE(failure) << *failure;
    }
    const auto now = read_bytes(target);
    if (c.existing) {
      EXPECT_TRUE(now == old_content) << "the target holds " << (now ? now->size() : 0) << " other bytes";
      EXPECT_EQ(entry_names(folder), std::vector<std::string>{c.name});
    } else {
      EXPECT_FALSE(now) << "a new target of " << now->size() << " bytes";
      EXPECT_EQ(entry_names(folder), std::vector<std::string>{});
    }
    EXPECT_TRUE(read_bytes(source) == content) << "a move that failed keeps its source";
  }
}

}  // namespace
}  // namespace hand
