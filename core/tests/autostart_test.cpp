// The start-at-login entry: written where the desktop looks for it, launching us hidden.
#include <gtest/gtest.h>

#include "page/autostart.h"
#include "support/temp_folder.h"

namespace hand {
namespace {

TEST(Autostart, EntryIsWrittenReadAndRemoved) {
  test::TempFolder home("autostart");
  test::ScopedEnv xdg("XDG_CONFIG_HOME", home.path().string());
  EXPECT_FALSE(autostart_enabled());
  ASSERT_EQ(set_autostart(true, "/opt/tembrel/tembrel-hand"), std::nullopt);
  const auto path = home.path() / "autostart" / "com.quillomere.tembrel-assistant.desktop";
  EXPECT_EQ(autostart_entry_path(), path);
  const std::string text = *test::read_bytes(path);
  EXPECT_NE(text.find("\nExec=\"/opt/tembrel/tembrel-hand\" --hidden\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n"));
  EXPECT_TRUE(autostart_enabled());
  ASSERT_EQ(set_autostart(false, "/x"), std::nullopt);
  EXPECT_FALSE(autostart_enabled());
  EXPECT_EQ(set_autostart(false, "/x"), std::nullopt);  // removing an absent entry is fine
}

TEST(Autostart, ProgramPathWithReservedCharactersStaysOneArgument) {
  const std::string text = autostart_entry_text("/home/a b/\"q\" $x `y` 100%\\z/tembrel-hand");
  // Exec quoting (\" \$ \` \\ and %%), then the key file's own escape of each backslash.
  EXPECT_NE(text.find("Exec=\"/home/a b/\\\\\"q\\\\\" \\\\$x \\\\`y\\\\` 100%%\\\\\\\\z/tembrel-hand\" --hidden\n"),
            std::string::npos)
      << text;
}

TEST(Autostart, HiddenEntryAndUnwritableFolderAreReported) {
  test::TempFolder home("autostart");
  test::ScopedEnv xdg("XDG_CONFIG_HOME", home.path().string());
  std::filesystem::create_directories(home.path() / "autostart");
  test::write_bytes(autostart_entry_path(), "[Desktop Entry]\nHidden=true\n");
  EXPECT_FALSE(autostart_enabled());
  test::write_bytes(home.path() / "file", "");
  test::ScopedEnv bad("XDG_CONFIG_HOME", (home.path() / "file").string());
  EXPECT_NE(set_autostart(true, "/x"), std::nullopt);
  EXPECT_FALSE(autostart_enabled());
}

}  // namespace
}  // namespace hand
