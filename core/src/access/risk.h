#pragma once
// The fixed risk rules: regular expressions that mark a command text as dangerous, so that
// under the "auto" command policy it is confirmed by the user instead of run at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hand {

struct RiskRule {
  std::string_view pattern;  // PCRE2 syntax, matched with UTF and Unicode properties
  std::string_view label;    // what the user is told
};

inline constexpr std::size_t RISK_RULE_COUNT = 37;

// In order: the first rule that matches gives the label.
extern const std::array<RiskRule, RISK_RULE_COUNT> RISK_RULES;

// Compiles every rule once per process; later calls return at once. A pattern that does not
// compile stops the program ("risk regex").
void build_risk_rules();

// The label of the first rule that matches anywhere in the text, or none. Text that is not
// valid UTF-8 is matched after lossy conversion. A rule whose match fails with an engine
// error (such as its match limit) counts as matched: asking is safer than running.
std::optional<std::string> classify_risk(std::string_view text);

// Whether the rule at `index` (0-based) matches the text, with the same error handling.
bool risk_rule_matches(std::size_t index, std::string_view text);

// classify_risk with an explicit engine match limit (0 keeps the engine's default), so that
// tests can reach the error path.
std::optional<std::string> classify_risk_with_match_limit(std::string_view text,
                                                          std::uint32_t match_limit);

}  // namespace hand
