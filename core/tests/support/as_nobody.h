#pragma once
// Refusals by the system need a user other than root: as root a test runs
// itself again as "nobody" (setpriv), where it makes its folders and meets the
// refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace hand::test {

// Runs the current test again as nobody and records its outcome here.
inline void rerun_as_nobody() {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to run as another user";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups " + self +
                              " --gtest_filter=" + info->test_suite_name() + "." + info->name() + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) {
    GTEST_SKIP() << "the test program cannot be started as nobody (its folder "
                    "is closed to other users)";
  }
  EXPECT_EQ(status, 0) << "run as nobody failed: " << command;
}

}  // namespace hand::test

// First line of a test that needs the system's refusals: as root, the test runs
// as nobody.
#define HAND_AS_NOBODY_WHEN_ROOT()     \
  do {                                 \
    if (::geteuid() == 0) {            \
      ::hand::test::rerun_as_nobody(); \
      return;                          \
    }                                  \
  } while (0)
