// "move" of a file to another file system, where it is copied, beside `mv` doing the same to a
// twin of it: the times to the nanosecond, owner and group, mode with its set-id bits,
// extended attributes and the POSIX ACL come along; attributes the target refuses are dropped;
// holes stay holes. On disks the test mounts itself (root).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/as_nobody.h"
#include "support/file_ops_fixture.h"
#include "support/scratch_disk.h"

namespace {

namespace fs = std::filesystem;
using hand::Json;
using namespace hand::test;

// An access ACL as the kernel stores it: user::rwx user:4242:r-x group::r-x mask::r-x other::---.
std::string named_user_acl() {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const std::uint32_t none = 0xFFFFFFFFu;
  const Entry entries[] = {{0x01, 7, none}, {0x02, 5, 4242}, {0x04, 5, none}, {0x10, 5, none}, {0x20, 0, none}};
  std::string acl;
  const std::uint32_t version = 2;
  acl.append(reinterpret_cast<const char*>(&version), 4);
  for (const auto& e : entries) {
    acl.append(reinterpret_cast<const char*>(&e.tag), 2);
    acl.append(reinterpret_cast<const char*>(&e.perm), 2);
    acl.append(reinterpret_cast<const char*>(&e.id), 4);
  }
  return acl;
}

std::map<std::string, std::string> xattrs_of(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::vector<char> names(1 << 16);
  const ssize_t n = ::llistxattr(p.c_str(), names.data(), names.size());
  for (ssize_t pos = 0; pos < n;) {
    const std::string name(names.data() + pos);
    pos += static_cast<ssize_t>(name.size()) + 1;
    std::vector<char> value(1 << 16);
    const ssize_t len = ::lgetxattr(p.c_str(), name.c_str(), value.data(), value.size());
    out[name] = len < 0 ? "<unreadable>" : std::string(value.data(), static_cast<std::size_t>(len));
  }
  return out;
}

struct Kept {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  timespec atime, mtime;
  off_t size;
  blkcnt_t blocks;
  std::map<std::string, std::string> xattrs;
  std::string content;
};

Kept kept_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  Kept k{st.st_uid, st.st_gid, st.st_mode, st.st_atim, st.st_mtim, st.st_size, st.st_blocks, xattrs_of(p), ""};
  if (st.st_size < (1 << 20)) k.content = read_bytes(p).value_or("<unreadable>");
  return k;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::string shell_quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// `mv` moving `from` to `to`, as the user would; its exit status.
int mv(const fs::path& from, const fs::path& to) {
  return std::system(("mv " + shell_quoted(from) + " " + shell_quoted(to) + " 2>/dev/null").c_str());
}

class MoveAcrossDisksTest : public FileOpsFixture {
 protected:
  // Two disks of their own, granted beside root; none when they cannot be mounted here.
  bool mount_disks(std::uint64_t target_bytes, int target_block = 4096, const fs::path& base = {}) {
    source = ScratchDisk::ext4(16 << 20, 4096, 0, base);
    target = ScratchDisk::ext4(target_bytes, target_block, 0, base);
    for (const auto* d : {&source, &target}) {
      if ((*d)->unavailable()) {
        why_not = *(*d)->unavailable();
        return false;
      }
    }
    grant({hand::Root{s(root), true}, hand::Root{s(source->path()), true}, hand::Root{s(target->path()), true}});
    return true;
  }

  void move(const fs::path& from, const fs::path& to) {
    EXPECT_EQ(ok("move", {{"from", s(from)}, {"to", s(to)}}), (Json{{"from", s(from)}, {"to", s(to)}}));
  }

  std::optional<NobodyTempFolder> reachable;  // outlives the disks mounted in it
  std::unique_ptr<ScratchDisk> source, target;
  std::string why_not;
};

TEST_F(MoveAcrossDisksTest, TimesOwnerModeAttributesAndAclComeAlongAsWithMv) {
  if (!mount_disks(16 << 20)) GTEST_SKIP() << "no disks of their own: " << why_not;
  const std::string acl = named_user_acl();
  const timespec atime{1000000000, 123456789}, mtime{1200000000, 987654321};
  // Twins: one for the agent, one for mv.
  for (const char* name : {"agent.txt", "mv.txt"}) {
    const fs::path p = make_file(source->path() / name, "payload 内容");
    ASSERT_EQ(::chown(p.c_str(), 4242, 4343), 0);
    ASSERT_EQ(::chmod(p.c_str(), 06750), 0);  // after the owner: a change of owner clears set-id bits
    ASSERT_EQ(::setxattr(p.c_str(), "user.comment", "备注", std::strlen("备注"), 0), 0);
    ASSERT_EQ(::setxattr(p.c_str(), "user.empty", "", 0, 0), 0);
    ASSERT_EQ(::setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0) << std::strerror(errno);
    const timespec times[2] = {atime, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // Not read before the move: a read may change the access time.
  const auto xattrs_before = xattrs_of(source->path() / "agent.txt");
  move(source->path() / "agent.txt", target->path() / "agent.txt");
  ASSERT_EQ(mv(source->path() / "mv.txt", target->path() / "mv.txt"), 0);

  const Kept agent = kept_of(target->path() / "agent.txt");
  const Kept by_mv = kept_of(target->path() / "mv.txt");
  EXPECT_FALSE(fs::exists(source->path() / "agent.txt"));
  for (const Kept* k : {&agent, &by_mv}) {
    SCOPED_TRACE(k == &agent ? "agent" : "mv");
    EXPECT_EQ(k->content, "payload 内容");
    EXPECT_EQ(k->uid, 4242u);
    EXPECT_EQ(k->gid, 4343u);
    EXPECT_EQ(k->mode, S_IFREG | 06750u);
    EXPECT_TRUE(same_time(k->atime, atime)) << k->atime.tv_sec << "." << k->atime.tv_nsec;
    EXPECT_TRUE(same_time(k->mtime, mtime)) << k->mtime.tv_sec << "." << k->mtime.tv_nsec;
    EXPECT_EQ(k->xattrs, xattrs_before);
    EXPECT_EQ(k->xattrs.count("system.posix_acl_access"), 1u);
    EXPECT_EQ(k->xattrs.count("user.empty"), 1u);
  }
  EXPECT_EQ(entry_names(target->path()), (std::vector<std::string>{"agent.txt", "lost+found", "mv.txt"}));
}

// A copy has the ACL of its source, or none: not one it inherited from the target folder.
TEST_F(MoveAcrossDisksTest, AFolderDefaultAclDoesNotStickToACopyWithoutOne) {
  if (!mount_disks(16 << 20)) GTEST_SKIP() << "no disks of their own: " << why_not;
  const fs::path into = mkdirs(target->path() / "shared");
  const std::string acl = named_user_acl();
  ASSERT_EQ(::setxattr(into.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0) << std::strerror(errno);
  for (const char* name : {"agent.txt", "mv.txt"}) {
    const fs::path p = make_file(source->path() / name, "plain");
    ASSERT_EQ(::chmod(p.c_str(), 0604), 0);
  }
  move(source->path() / "agent.txt", into / "agent.txt");
  ASSERT_EQ(mv(source->path() / "mv.txt", into / "mv.txt"), 0);
  const Kept agent = kept_of(into / "agent.txt");
  const Kept by_mv = kept_of(into / "mv.txt");
  EXPECT_EQ(agent.mode & 07777, 0604u);
  EXPECT_EQ(agent.mode, by_mv.mode);
  EXPECT_EQ(agent.xattrs, by_mv.xattrs);
  EXPECT_EQ(agent.xattrs.count("system.posix_acl_access"), 0u);
}

// An attribute the target file system will not take is left behind, as mv leaves it; the move
// itself succeeds and keeps the rest. Blocks of 1 KiB leave no room for a value of 3000 bytes.
TEST_F(MoveAcrossDisksTest, AnAttributeTheTargetRefusesIsNoFailure) {
  if (!mount_disks(16 << 20, 1024)) GTEST_SKIP() << "no disks of their own: " << why_not;
  const std::string big(3000, 'v');
  const timespec mtime{1300000000, 5};
  for (const char* name : {"agent.txt", "mv.txt"}) {
    const fs::path p = make_file(source->path() / name, "body");
    ASSERT_EQ(::setxattr(p.c_str(), "user.small", "s", 1, 0), 0);
    ASSERT_EQ(::setxattr(p.c_str(), "user.big", big.data(), big.size(), 0), 0) << std::strerror(errno);
    const timespec times[2] = {mtime, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // The refusal is the target's: the same value does not go onto a file there.
  const fs::path probe = make_file(target->path() / "probe");
  ASSERT_NE(::setxattr(probe.c_str(), "user.big", big.data(), big.size(), 0), 0);
  fs::remove(probe);

  move(source->path() / "agent.txt", target->path() / "agent.txt");
  mv(source->path() / "mv.txt", target->path() / "mv.txt");  // says it could not keep user.big
  const Kept agent = kept_of(target->path() / "agent.txt");
  const Kept by_mv = kept_of(target->path() / "mv.txt");
  EXPECT_EQ(agent.content, "body");
  EXPECT_EQ(agent.xattrs, (std::map<std::string, std::string>{{"user.small", "s"}}));
  EXPECT_EQ(agent.xattrs, by_mv.xattrs);
  EXPECT_TRUE(same_time(agent.mtime, mtime));
  EXPECT_FALSE(fs::exists(source->path() / "agent.txt"));
}

// Holes stay holes: a file of 1 GiB with 4 KiB of data needs 4 KiB on a 64 MiB disk, as with mv.
TEST_F(MoveAcrossDisksTest, OnlyTheDataIsCopiedAndHolesStayHoles) {
  if (!mount_disks(64 << 20)) GTEST_SKIP() << "no disks of their own: " << why_not;
  struct Piece {
    off_t at;
    std::size_t length;
  };
  struct Layout {
    const char* what;
    off_t size;
    std::vector<Piece> data;
  };
  const off_t gib = off_t{1} << 30;
  const Layout layouts[] = {
      {"4 KiB in the middle of 1 GiB", gib, {{gib / 2, 4096}}},
      {"4 KiB at each end of 1 GiB", gib, {{0, 4096}, {gib - 4096, 4096}}},
      {"data, a hole, data not on a block boundary", 3 << 20, {{0, 100000}, {(2 << 20) + 17, 5000}}},
      {"nothing but a hole", gib, {}},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.what);
    std::vector<std::string> pieces;
    for (const char* name : {"agent.bin", "mv.bin"}) {
      const fs::path p = source->path() / name;
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      pieces.clear();
      for (const auto& piece : layout.data) {
        std::string bytes(piece.length, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('A' + (i * 7 + piece.at) % 26);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), piece.at), static_cast<ssize_t>(bytes.size()));
        pieces.push_back(std::move(bytes));
      }
      ASSERT_EQ(::ftruncate(fd, layout.size), 0);
      ::close(fd);
    }
    move(source->path() / "agent.bin", target->path() / "agent.bin");
    ASSERT_EQ(mv(source->path() / "mv.bin", target->path() / "mv.bin"), 0);

    const Kept agent = kept_of(target->path() / "agent.bin");
    const Kept by_mv = kept_of(target->path() / "mv.bin");
    EXPECT_EQ(agent.size, layout.size);
    EXPECT_LE(agent.blocks, by_mv.blocks) << "blocks of 512 bytes";
    const int fd = ::open((target->path() / "agent.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < layout.data.size(); ++i) {
      std::string got(layout.data[i].length, '\0');
      ASSERT_EQ(::pread(fd, got.data(), got.size(), layout.data[i].at), static_cast<ssize_t>(got.size()));
      EXPECT_TRUE(got == pieces[i]) << "piece " << i;
    }
    // The first data begins where the source's did: what lies before it is a hole.
    const off_t first = ::lseek(fd, 0, SEEK_DATA);
    if (layout.data.empty()) {
      EXPECT_EQ(first, -1);
    } else {
      EXPECT_EQ(first, layout.data[0].at - layout.data[0].at % 4096);
    }
    ::close(fd);
    fs::remove(target->path() / "agent.bin");
    fs::remove(target->path() / "mv.bin");
  }
}

}  // namespace

namespace {

// A target disk too small for the data: the move fails with the system's text, the source
// stays whole, and no part of the copy is left behind.
TEST_F(MoveAcrossDisksTest, ATargetDiskTooSmallFailsTheMoveAndKeepsTheSource) {
  source = ScratchDisk::ext4(16 << 20);
  target = ScratchDisk::tmpfs(1 << 20);
  for (const auto* d : {&source, &target}) {
    if ((*d)->unavailable()) GTEST_SKIP() << "no disks of their own: " << *(*d)->unavailable();
  }
  grant({hand::Root{s(source->path()), true}, hand::Root{s(target->path()), true}});
  std::string data(3 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  const fs::path from = make_file(source->path() / "big.bin", data);
  EXPECT_EQ(fails("move", {{"from", s(from)}, {"to", s(target->path() / "big.bin")}}),
            "io: No space left on device (os error 28)");
  EXPECT_TRUE(read_bytes(from) == data);
  EXPECT_EQ(entry_names(target->path()), std::vector<std::string>{});
}

}  // namespace

namespace {

// As a user who may not give files away (nobody here), moving another user's file from a
// folder open to all: the copy becomes the mover's, with the mover's group and without its
// set-id bit, as with mv; times and attributes still come along. Root mounts the disks and
// checks; a second run of the test, as nobody, makes the move.
TEST_F(MoveAcrossDisksTest, ForAUserWhoMayNotGiveItAwayTheCopyIsTheMoversAsWithMv) {
  if (const char* disks = std::getenv("HAND_TEST_DISKS"); ::geteuid() != 0) {
    if (disks == nullptr) GTEST_SKIP() << "the run as root of this test mounts its disks";
    const std::string both = disks;
    const fs::path from = both.substr(0, both.find(':')), to = both.substr(both.find(':') + 1);
    grant({hand::Root{s(from), true}, hand::Root{s(to), true}});
    move(from / "agent.txt", to / "agent.txt");
    return;
  }
  // Mounted where nobody can reach them: the temporary folder may be closed to other users.
  reachable.emplace();
  if (!reachable->path()) GTEST_SKIP() << "no folder that nobody can reach takes the disks";
  if (!mount_disks(16 << 20, 4096, *reachable->path())) GTEST_SKIP() << "no disks of their own: " << why_not;
  const fs::path from = mkdirs(source->path() / "shared"), to = mkdirs(target->path() / "inbox");
  ::chmod(from.c_str(), 0777);
  ASSERT_EQ(::chown(to.c_str(), kNobody, kNobody), 0);
  for (const auto* d : {&source, &target}) ::chmod((*d)->path().parent_path().c_str(), 0711);
  if (!nobody_can_enter(from) || !nobody_can_enter(to)) GTEST_SKIP() << "nobody cannot reach the disks' folders";
  const timespec mtime{1400000000, 424242424};
  for (const char* name : {"agent.txt", "mv.txt"}) {
    const fs::path p = make_file(from / name, "someone else's");
    ASSERT_EQ(::chown(p.c_str(), 4242, 4343), 0);
    ASSERT_EQ(::chmod(p.c_str(), 02644), 0);
    ASSERT_EQ(::setxattr(p.c_str(), "user.note", "n", 1, 0), 0);
    const timespec times[2] = {mtime, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  rerun_as_nobody(nullptr, "HAND_TEST_DISKS='" + from.string() + ":" + to.string() + "'");
  if (IsSkipped()) return;
  ASSERT_EQ(std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups mv " + shell_quoted(from / "mv.txt") + " " +
                         shell_quoted(to / "mv.txt") + " 2>/dev/null")
                            .c_str()),
            0);
  const Kept agent = kept_of(to / "agent.txt");
  const Kept by_mv = kept_of(to / "mv.txt");
  EXPECT_FALSE(fs::exists(from / "agent.txt"));
  for (const Kept* k : {&agent, &by_mv}) {
    SCOPED_TRACE(k == &agent ? "agent" : "mv");
    EXPECT_EQ(k->content, "someone else's");
    EXPECT_EQ(k->uid, kNobody);
    EXPECT_EQ(k->gid, kNobody);
    EXPECT_EQ(k->mode, S_IFREG | 0644u);
    EXPECT_TRUE(same_time(k->mtime, mtime));
    EXPECT_EQ(k->xattrs, (std::map<std::string, std::string>{{"user.note", "n"}}));
  }
}

}  // namespace
