#include "access/risk.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/utf8.h"

namespace hand {

constexpr std::array<RiskRule, RISK_RULE_COUNT> RISK_RULES = {{
    {R"re((?i)(^|[;&|`(\s])(sudo|doas)\s)re", "要用管理员权限(sudo)"},  // 1
    {R"re((?i)(^|[;&|`(\s])su(\s+-|\s+root|\s*$))re", "切换到其它用户(su)"},  // 2
    {R"re((?i)\brm\s+(-[a-z]*\s+)*-[a-z]*[rf][a-z]*\s+(-[a-z]*\s+)*("?(/|~|\$home|\*|\.\.?)"?/?\*?(\s|$|;)))re", "大范围删除(rm -rf 根目录 / 主目录 / 通配)"},  // 3
    {R"re((?i)\brm\s+(-[a-z]*\s+)*-[a-z]*r[a-z]*\s.*(/users/|/home/|c:\\users))re", "递归删除用户目录下的内容"},  // 4
    {R"re((?i)\b(mkfs(\.[a-z0-9]+)?|fdisk|parted|diskpart|format-volume|clear-disk|initialize-disk)\b)re", "格式化 / 改动磁盘分区"},  // 5
    {R"re((?i)\bdiskutil\s+(erase|zero|partition|reformat|secureerase))re", "抹掉磁盘(diskutil)"},  // 6
    {R"re((?i)\bformat\s+[a-z]:)re", "格式化磁盘"},  // 7
    {R"re((?i)\bdd\b[^;|&]*\bof=/dev/)re", "直接写磁盘设备(dd)"},  // 8
    {R"re((?i)>\s*/dev/(sd|disk|nvme|hd))re", "直接写磁盘设备"},  // 9
    {R"re((?i)(^|[;&|\s])(shutdown|reboot|halt|poweroff)\b|\b(stop|restart)-computer\b)re", "关机 / 重启"},  // 10
    {R"re((?i)\b(curl|wget|fetch)\b[^|;]*\|\s*(sudo\s+)?(ba|z|da|k|fi)?sh\b)re", "下载脚本直接执行(curl | sh)"},  // 11
    {R"re((?i)\b(iwr|irm|invoke-webrequest|invoke-restmethod)\b[^|;]*\|\s*(iex|invoke-expression)\b)re", "下载脚本直接执行(iwr | iex)"},  // 12
    {R"re((?i)\bchmod\s+(-[a-z]+\s+)*[0-7]*777\s+(/|~)(\s|$))re", "把系统目录改成所有人可写"},  // 13
    {R"re((?i)\bchown\s+-r\b[^;|&]*\s(/|~)(\s|$))re", "批量改系统目录的所有者"},  // 14
    {R"re((?i)\bremove-item\b[^;|]*-recurse[^;|]*(\b[a-z]:\\?(\s|$|\x22|')|~|\$env:userprofile|\$home))re", "递归删除整个磁盘 / 主目录(Remove-Item -Recurse)"},  // 15
    {R"re((?i)(^|[;&|\s])(rd|rmdir|del|erase)\s+(/[a-z]\s+)*/s\b)re", "递归删除(del /s、rd /s)"},  // 16
    {R"re((?i)\breg(\.exe)?\s+(delete|add|import)\b|\b(remove|set|new)-itemproperty\b[^;|]*hk(lm|cu))re", "改注册表"},  // 17
    {R"re((?i)\b(bcdedit|vssadmin\s+delete|wbadmin\s+delete|cipher\s+/w)\b)re", "改启动配置 / 删除系统备份"},  // 18
    {R"re((?i)\bgit\s+push\b[^;|&]*(\s--force\b|\s-f\b|\s--force-with-lease\b))re", "强制推送(git push --force)"},  // 19
    {R"re(:\(\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:)re", "fork 炸弹"},  // 20
    {R"re((?i)\bsecurity\s+(dump-keychain|find-(generic|internet)-password|delete-keychain)\b)re", "读取 / 删除钥匙串里的密码"},  // 21
    {R"re((?i)\b(csrutil|spctl\s+--master-disable|nvram)\b)re", "关闭系统保护"},  // 22
    {R"re((?i)\bcrontab\s+-r\b)re", "清空定时任务"},  // 23
    {R"re((?i)\bset-executionpolicy\b[^;|]*\b(unrestricted|bypass)\b[^;|]*-scope\s+(localmachine|currentuser))re", "永久放开 PowerShell 脚本限制"},  // 24
    {R"re((?i)\|\s*(sudo\s+)?(ba|z|da|k|fi|c|tc)?sh\b\s*(-s\b|-\s|$|;|&|\|))re", "把一段内容直接交给 shell 执行(… | sh)"},  // 25
    {R"re((?i)\|\s*(python3?|perl|ruby|node|php)\s*(-\s*)?($|;|&|\|))re", "把一段内容直接交给解释器执行(… | python)"},  // 26
    {R"re((?i)(^|[;&|`(\s])eval\s)re", "用 eval 执行拼出来的命令"},  // 27
    {R"re((?i)\b(ba|z)?sh\s+-c\s+[\x22']?\$)re", "用 sh -c 执行变量里的命令"},  // 28
    {R"re((?i)\$\([^)]*base64\s+(-d|-D|--decode))re", "解码一段藏起来的命令再执行"},  // 29
    {R"re((?i)(^|[;&|\s])(source|\.)\s+<\()re", "下载 / 生成脚本直接执行(source <(…))"},  // 30
    {R"re((?i)\s-(e|en|enc|encodedcommand)\s+[a-z0-9+/=]{16,})re", "执行编码过的 PowerShell 命令"},  // 31
    {R"re((?i)\b(iex|invoke-expression)\b)re", "用 Invoke-Expression 执行拼出来的命令"},  // 32
    {R"re((?i)launch(agents|daemons)|\blaunchctl\s+(load|bootstrap|enable)\b)re", "改开机自启动项(LaunchAgents)"},  // 33
    {R"re((?i)>>?\s*[\x22']?(~|\$home|/users/[^/\s]+|/home/[^/\s]+)/\.(bash_profile|bashrc|zshrc|zprofile|zshenv|profile|bash_login)\b)re", "改 shell 的启动脚本(每次开终端都会执行)"},  // 34
    {R"re((?i)\bschtasks(\.exe)?\s+/create\b|\\start menu\\programs\\startup|\\currentversion\\run\b)re", "改开机自启动项 / 计划任务"},  // 35
    {R"re((?i)\bchmod\s+[^;|&]*([ugo]*\+[rwx]*s|\b[2467][0-7]{3})\b)re", "设置 setuid / setgid(提权)"},  // 36
    {R"re((?i)\bfind\s+(/|~|\$home)(\s|/\s)[^;|&]*-delete\b)re", "大范围查找并删除(find / -delete)"},  // 37
}};

namespace {

// Built once, shared read-only by every thread, never freed.
std::array<pcre2_code*, RISK_RULE_COUNT> g_matchers{};
std::once_flag g_built;

[[noreturn]] void fail_to_compile(std::size_t index, int error, PCRE2_SIZE offset) {
  PCRE2_UCHAR message[256];
  pcre2_get_error_message(error, message, sizeof message);
  std::fprintf(stderr, "risk regex %zu: %s at offset %zu\n", index + 1,
               reinterpret_cast<const char*>(message), static_cast<std::size_t>(offset));
  std::abort();
}

void compile_all() {
  // Line feed is the only line break, whatever the library was built with, so "." stops
  // only there.
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) fail_to_compile(0, PCRE2_ERROR_NOMEMORY, 0);
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  // UTF + UCP: case folding, \b and \s follow Unicode. No MULTILINE and DOLLAR_ENDONLY:
  // "^" and "$" are the ends of the whole text only.
  const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY;
  for (std::size_t i = 0; i < RISK_RULES.size(); ++i) {
    const std::string_view pattern = RISK_RULES[i].pattern;
    int error = 0;
    PCRE2_SIZE offset = 0;
    g_matchers[i] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  options, &error, &offset, context);
    if (g_matchers[i] == nullptr) fail_to_compile(i, error, offset);
  }
  pcre2_compile_context_free(context);
}

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

// Scratch state of one classification; nothing in it is shared between threads.
class Matching {
 public:
  Matching(std::string_view text, std::uint32_t match_limit) {
    build_risk_rules();
    // The engine rejects ill-formed UTF-8 outright; that must not pass as "no match".
    if (is_valid_utf8(text)) {
      text_ = text;
    } else {
      repaired_ = lossy_utf8(text);
      text_ = repaired_;
    }
    // One pair is enough: only whether a rule matched counts.
    data_.reset(pcre2_match_data_create(1, nullptr));
    ready_ = data_ != nullptr;
    if (match_limit != 0) {
      context_.reset(pcre2_match_context_create(nullptr));
      ready_ = ready_ && context_ != nullptr;
      if (context_ != nullptr) pcre2_set_match_limit(context_.get(), match_limit);
    }
  }

  bool matches(std::size_t index) const {
    // Without scratch memory nothing can be checked: ask.
    if (!ready_) return true;
    // An empty view may carry no pointer; the engine wants one.
    const char* subject = text_.empty() ? "" : text_.data();
    const int rc = pcre2_match(g_matchers[index], reinterpret_cast<PCRE2_SPTR>(subject),
                               text_.size(), 0, 0, data_.get(), context_.get());
    // 0 is a match too (the vector was too small for the groups). Every error other than
    // "no match" counts as a match.
    return rc != PCRE2_ERROR_NOMATCH;
  }

 private:
  std::string repaired_;
  std::string_view text_;
  std::unique_ptr<pcre2_match_data, MatchDataFree> data_;
  std::unique_ptr<pcre2_match_context, MatchContextFree> context_;
  bool ready_ = false;
};

}  // namespace

void build_risk_rules() { std::call_once(g_built, compile_all); }

std::optional<std::string> classify_risk_with_match_limit(std::string_view text,
                                                          std::uint32_t match_limit) {
  const Matching matching(text, match_limit);
  for (std::size_t i = 0; i < RISK_RULES.size(); ++i) {
    if (matching.matches(i)) return std::string(RISK_RULES[i].label);
  }
  return std::nullopt;
}

std::optional<std::string> classify_risk(std::string_view text) {
  return classify_risk_with_match_limit(text, 0);
}

bool risk_rule_matches(std::size_t index, std::string_view text) {
  if (index >= RISK_RULES.size()) return false;
  return Matching(text, 0).matches(index);
}

}  // namespace hand
