#pragma once
// Refusals by the system need a user other than root: as root a test runs
// itself again as "nobody" (setpriv), where it makes its folders and meets the
// refusals. Its temporary folder is made for it first, by root: the system's
// own may be closed to other users.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_folder.h"

namespace hand::test {

inline constexpr uid_t kNobody = 65534;

// Whether nobody may pass through `folder` (every folder on its way included),
// asked of the kernel by a child that has become nobody.
inline bool nobody_can_enter(const std::filesystem::path& folder) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
    ::_exit(::access(folder.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A folder of nobody's own, inside a folder of root's that nobody may pass
// through but not read: made under the first place nobody can reach (the
// temporary folder, /var/tmp, /dev/shm, the test program's own folder).
// Removed with everything in it at the end.
class NobodyTempFolder {
 public:
  NobodyTempFolder() {
    std::vector<std::filesystem::path> places;
    std::error_code ec;
    if (auto t = std::filesystem::temp_directory_path(ec); !ec) places.push_back(t);
    places.emplace_back("/var/tmp");
    places.emplace_back("/dev/shm");
    places.push_back(std::filesystem::read_symlink("/proc/self/exe", ec).parent_path());
    for (const auto& place : places) {
      if (place.empty() || !nobody_can_enter(place)) continue;
      std::string tmpl = (place / "hand_nobody.XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) continue;
      const std::filesystem::path outer = tmpl;
      const std::filesystem::path inner = outer / "tmp";
      if (::chmod(outer.c_str(), 0711) == 0 && ::mkdir(inner.c_str(), 0700) == 0 &&
          ::chown(inner.c_str(), kNobody, kNobody) == 0) {
        outer_ = outer;
        inner_ = inner;
        return;
      }
      std::filesystem::remove_all(outer, ec);
    }
  }
  ~NobodyTempFolder() {
    std::error_code ec;
    if (outer_) std::filesystem::remove_all(*outer_, ec);
  }
  NobodyTempFolder(const NobodyTempFolder&) = delete;
  NobodyTempFolder& operator=(const NobodyTempFolder&) = delete;

  // None when no place nobody can reach takes a folder.
  const std::optional<std::filesystem::path>& path() const { return inner_; }

 private:
  std::optional<std::filesystem::path> outer_;
  std::optional<std::filesystem::path> inner_;
};

// The name, in nobody's TMPDIR, of what a test's `prepare` laid there as root.
inline constexpr const char* kLaidByRoot = "laid_by_root";

// Runs the current test again as nobody, with TMPDIR in a folder of its own,
// and records its outcome here. `prepare`, when given, runs first as root and
// may lay in that folder, under `kLaidByRoot`, what only root can make (files
// of other users); the test finds it with `laid_by_root()`. `environment` may
// add NAME='value' assignments for that run (set in its shell, never in this
// process, whose threads may read the environment).
inline void rerun_as_nobody(const std::function<void(const std::filesystem::path&)>& prepare = nullptr,
                            const std::string& environment = "") {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to run as another user";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  NobodyTempFolder tmp;
  if (!tmp.path()) {
    GTEST_SKIP() << "no folder that nobody can reach takes a temporary folder "
                    "(the temporary folder, /var/tmp, /dev/shm and the test "
                    "program's folder are all closed to other users)";
  }
  if (prepare) {
    prepare(*tmp.path() / kLaidByRoot);
    if (::testing::Test::HasFatalFailure()) return;
  }
  const std::string command = environment + " TMPDIR='" + tmp.path()->string() + "' setpriv --reuid=65534 --regid=65534 --clear-groups " +
                              self + " --gtest_filter=" + info->test_suite_name() + "." + info->name() +
                              " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) {
    GTEST_SKIP() << "the test program cannot be started as nobody (its folder "
                    "is closed to other users)";
  }
  EXPECT_EQ(status, 0) << "run as nobody failed: " << command;
}

// What `prepare` laid as root for this run as nobody; the test is skipped when
// it was started as nobody itself, with nothing laid.
inline std::optional<std::filesystem::path> laid_by_root() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp == nullptr) return std::nullopt;
  std::filesystem::path laid = std::filesystem::path(tmp) / kLaidByRoot;
  std::error_code ec;
  if (!std::filesystem::is_directory(laid, ec)) return std::nullopt;
  return laid;
}

// Files of two users, "old" in each, for a `prepare` to lay in a folder of
// nobody's: nobody's own read-only file, root's file, and root's file that
// everyone may write.
struct FileOfAUser {
  const char* name;
  uid_t owner;  // and group
  mode_t mode;
  bool nobody_may_write;
};
inline constexpr FileOfAUser FILES_OF_TWO_USERS[] = {
    {"mine-readonly.txt", kNobody, 0444, false},
    {"roots.txt", 0, 0644, false},
    {"roots-for-all.txt", 0, 0666, true},
};

inline void lay_files_of_two_users(const std::filesystem::path& laid) {
  std::filesystem::create_directories(laid);
  ASSERT_EQ(::chown(laid.c_str(), kNobody, kNobody), 0);
  for (const auto& f : FILES_OF_TWO_USERS) {
    const std::filesystem::path p = laid / f.name;
    write_bytes(p, "old");
    ASSERT_EQ(::chown(p.c_str(), f.owner, f.owner), 0);
    ASSERT_EQ(::chmod(p.c_str(), f.mode), 0);
  }
}

}  // namespace hand::test

// First line of a test that needs the system's refusals: as root, the test runs
// as nobody; `prepare` (see `rerun_as_nobody`) may lay files as root first.
#define HAND_AS_NOBODY_WHEN_ROOT_PREPARED(prepare) \
  do {                                              \
    if (::geteuid() == 0) {                         \
      ::hand::test::rerun_as_nobody(prepare);       \
      return;                                       \
    }                                               \
  } while (0)
#define HAND_AS_NOBODY_WHEN_ROOT() HAND_AS_NOBODY_WHEN_ROOT_PREPARED(nullptr)
