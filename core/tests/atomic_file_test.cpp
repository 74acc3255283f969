#include "state/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "state/state.h"
#include "support/temp_folder.h"

namespace hand {
namespace {

namespace fs = std::filesystem;
using test::entry_names;
using test::read_bytes;
using test::TempFolder;
using test::write_bytes;

class AtomicFile : public ::testing::Test {
 protected:
  TempFolder tmp{"atomic_file_test"};
  Core core = init_core_state(tmp / "data");
  fs::path dir = core->data_dir;
  fs::path pending = dir / "pending-events.json";

  std::vector<std::string> files_besides_config() {
    std::vector<std::string> out;
    for (auto& n : entry_names(dir)) {
      if (n != "config.json") out.push_back(n);
    }
    return out;
  }
};

TEST_F(AtomicFile, TemporaryNameReplacesTheExtensionWithProcessAndNumber) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(temporary_path(dir / "jobs-running.json", 3), dir / ("jobs-running." + pid + ".3.tmp"));
  EXPECT_EQ(temporary_path(dir / "pending-events.json", 12), dir / ("pending-events." + pid + ".12.tmp"));
}

TEST_F(AtomicFile, SequenceNumbersStartAboveZeroAndAreNeverReused) {
  std::vector<std::vector<std::uint64_t>> taken(4);
  std::vector<std::thread> threads;
  for (auto& t : taken) {
    threads.emplace_back([&t] {
      for (int i = 0; i < 1000; ++i) t.push_back(write_sequence());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::uint64_t> all;
  for (auto& t : taken) {
    for (std::size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i - 1], t[i]) << "numbers of one thread must grow";
    all.insert(all.end(), t.begin(), t.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a number was taken twice";
  EXPECT_GE(all.front(), 1u);
}

TEST_F(AtomicFile, FirstRewriteReplacesTheFileCompactlyWithMode0600) {
  write_bytes(pending, "old content");
  ::chmod(pending.c_str(), 0644);
  write_json_atomically(*core, pending, Json::parse(R"([{"job":"j","b":1,"a":"汉"}])"), 1000);
  EXPECT_EQ(read_bytes(pending), std::optional<std::string>(R"([{"a":"汉","b":1,"job":"j"}])"));
  struct stat st {};
  ASSERT_EQ(::stat(pending.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files_besides_config(), std::vector<std::string>{"pending-events.json"});
}

TEST_F(AtomicFile, OlderRewriteLandingAfterANewerOneIsDiscarded) {
  write_json_atomically(*core, pending, Json::array({8}), 8);
  write_json_atomically(*core, pending, Json::array({7}), 7);
  EXPECT_EQ(read_bytes(pending), std::optional<std::string>("[8]"));
  EXPECT_EQ(files_besides_config(), std::vector<std::string>{"pending-events.json"}) << "temporary of 7 left";

  // The same number again does not land either; a higher one does.
  write_json_atomically(*core, pending, Json::array({"again"}), 8);
  EXPECT_EQ(read_bytes(pending), std::optional<std::string>("[8]"));
  write_json_atomically(*core, pending, Json::array({9}), 9);
  EXPECT_EQ(read_bytes(pending), std::optional<std::string>("[9]"));
}

TEST_F(AtomicFile, EachFileHasItsOwnOrder) {
  const fs::path running = dir / "jobs-running.json";
  write_json_atomically(*core, pending, Json::object({{"f", "pending"}}), 20);
  // A lower number for another file still lands: the order is kept per file.
  write_json_atomically(*core, running, Json::object({{"f", "running"}}), 2);
  EXPECT_EQ(read_bytes(pending), std::optional<std::string>(R"({"f":"pending"})"));
  EXPECT_EQ(read_bytes(running), std::optional<std::string>(R"({"f":"running"})"));
}

TEST_F(AtomicFile, MissingFolderLeavesEverythingAsItWas) {
  const fs::path target = tmp / "gone" / "pending-events.json";
  write_json_atomically(*core, target, Json::array({1}), 5);
  EXPECT_FALSE(fs::exists(tmp / "gone"));

  // A failed rewrite does not count as landed: a later one with a lower number still lands.
  fs::create_directory(tmp / "gone");
  write_json_atomically(*core, target, Json::array({2}), 3);
  EXPECT_EQ(read_bytes(target), std::optional<std::string>("[2]"));
}

TEST_F(AtomicFile, TemporaryThatCannotBeCreatedLeavesTheTargetAsItWas) {
  write_json_atomically(*core, pending, Json::array({"old"}), 50);
  // Something that is not a file already holds the temporary's name.
  fs::create_directory(temporary_path(pending, 51));
  write_json_atomically(*core, pending, Json::array({"new"}), 51);
  EXPECT_EQ(read_bytes(pending), std::optional<std::string>(R"(["old"])"));
  EXPECT_TRUE(fs::is_directory(temporary_path(pending, 51)));
}

TEST_F(AtomicFile, FailedRenameLeavesTheTargetAndNoTemporary) {
  // The target is a folder: the temporary is written but cannot be renamed over it.
  fs::create_directory(pending);
  write_bytes(pending / "inside", "keep");
  write_json_atomically(*core, pending, Json::array({1}), 40);
  EXPECT_TRUE(fs::is_directory(pending));
  EXPECT_EQ(read_bytes(pending / "inside"), std::optional<std::string>("keep"));
  EXPECT_EQ(files_besides_config(), std::vector<std::string>{"pending-events.json"});

  // Nor does the failed one count as landed.
  fs::remove_all(pending);
  write_json_atomically(*core, pending, Json::array({2}), 39);
  EXPECT_EQ(read_bytes(pending), std::optional<std::string>("[2]"));
}

TEST_F(AtomicFile, RacingRewritesEndWithTheNewestContent) {
  // Numbers are taken in order, the writes race; whichever renames last, the highest wins.
  constexpr int WRITERS = 8;
  std::vector<std::uint64_t> numbers;
  for (int i = 0; i < WRITERS; ++i) numbers.push_back(write_sequence());
  std::vector<std::thread> threads;
  for (int i = WRITERS - 1; i >= 0; --i) {
    threads.emplace_back([&, i] { write_json_atomically(*core, pending, Json::array({i}), numbers[i]); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_bytes(pending), std::optional<std::string>("[" + std::to_string(WRITERS - 1) + "]"));
  EXPECT_EQ(files_besides_config(), std::vector<std::string>{"pending-events.json"});
}

}  // namespace
}  // namespace hand
