#include "state/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/platform.h"
#include "state/atomic_file.h"
#include "state/fs_values.h"
#include "state/private_folder.h"
#include "util/json.h"
#include "util/utf8.h"

#ifndef HAND_DEFAULT_SERVER
#error "HAND_DEFAULT_SERVER must be defined by the build"
#endif

namespace hand {

namespace fs = std::filesystem;

std::string_view mode_name(Mode m) { return m == Mode::full ? "full" : "folders"; }

std::string_view policy_name(CommandPolicy p) {
  switch (p) {
    case CommandPolicy::ask:
      return "ask";
    case CommandPolicy::off:
      return "off";
    case CommandPolicy::auto_run:
      break;
  }
  return "auto";
}

std::string default_server_url() {
  const char* env = std::getenv("TEMBREL_HAND_SERVER");
  if (env != nullptr && is_valid_utf8(env)) return env;
  return HAND_DEFAULT_SERVER;
}

Config default_config() {
  Config c;
  c.server = default_server_url();
  return c;
}

Config clone_config(const Config& c) {
  Config copy;
  copy.server = c.server;
  copy.token = c.token;
  copy.device_id = c.device_id;
  copy.device_name = c.device_name;
  copy.account = c.account;
  copy.mode = c.mode;
  copy.roots = c.roots;
  copy.commands = c.commands;
  copy.paused = c.paused;
  copy.sandbox = c.sandbox;
  copy.autostart = c.autostart;
  copy.machine_id = c.machine_id;
  return copy;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// The parsed text as a tree that keeps object members in file order, duplicates included:
// the file rules need to see repeated keys, which a JSON object value would merge silently.
struct Node {
  enum class Kind { null_value, boolean, number, string, array, object };
  Kind kind = Kind::null_value;
  bool flag = false;
  bool lone_surrogate = false;  // string only: its text cannot be a setting
  std::string text;
  std::vector<std::string> keys;  // object only, parallel to `items`
  std::vector<Node> items;        // array elements or object values
};

// Builds the tree from the parser's events. The parser itself is iterative; the depth limit
// keeps the tree (and its recursive destruction and reading) shallow on hostile input.
class TreeBuilder final : public nlohmann::json_sax<Json> {
 public:
  // `lone_surrogates`: the places, counted over keys and strings in text order, of the strings
  // that held a lone surrogate escape.
  explicit TreeBuilder(std::vector<std::size_t> lone_surrogates) : lone_surrogates_(std::move(lone_surrogates)) {}

  Node root;
  bool done = false;

  bool null() override { return add(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::boolean;
    n.flag = v;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t) override { return add_number(); }
  bool number_unsigned(number_unsigned_t) override { return add_number(); }
  bool number_float(number_float_t, const string_t&) override { return add_number(); }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::string;
    n.lone_surrogate = next_string_had_lone_surrogate();
    n.text = std::move(v);
    return add(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Node::Kind::object); }
  bool key(string_t& k) override {
    if (stack_.empty() || stack_.back()->kind != Node::Kind::object) return false;
    // A key with a lone surrogate never names a setting: its U+FFFD matches none.
    (void)next_string_had_lone_surrogate();
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::vector<Node*> stack_;
  std::string pending_key_;
  std::vector<std::size_t> lone_surrogates_;
  std::size_t strings_ = 0;
  std::size_t next_lone_ = 0;

  bool next_string_had_lone_surrogate() {
    const std::size_t at = strings_++;
    if (next_lone_ < lone_surrogates_.size() && lone_surrogates_[next_lone_] == at) {
      ++next_lone_;
      return true;
    }
    return false;
  }

  bool add_number() {
    Node n;
    n.kind = Node::Kind::number;
    return add(std::move(n));
  }

  // Places a finished value and returns where it now lives.
  Node* place(Node&& n) {
    if (stack_.empty()) {
      if (done) return nullptr;
      root = std::move(n);
      return &root;
    }
    Node* parent = stack_.back();
    if (parent->kind == Node::Kind::object) parent->keys.push_back(std::move(pending_key_));
    parent->items.push_back(std::move(n));
    return &parent->items.back();
  }

  bool add(Node&& n) {
    const bool top = stack_.empty();
    if (place(std::move(n)) == nullptr) return false;
    if (top) done = true;
    return true;
  }

  bool open(Node::Kind kind) {
    if (stack_.size() >= MAX_JSON_DEPTH) return false;
    Node n;
    n.kind = kind;
    Node* at = place(std::move(n));
    if (at == nullptr) return false;
    // Only the innermost open container grows, so the addresses on the stack stay valid.
    stack_.push_back(at);
    return true;
  }

  bool close() {
    if (stack_.empty()) return false;
    stack_.pop_back();
    if (stack_.empty()) done = true;
    return true;
  }
};

constexpr std::array<std::string_view, 12> KEYS = {
    "server", "token",  "device_id", "device_name", "account",   "mode",
    "roots",  "commands", "paused",  "sandbox",     "autostart", "machine_id"};

bool read_text(const Node& n, std::string& out) {
  if (n.kind != Node::Kind::string || n.lone_surrogate) return false;
  out = n.text;
  return true;
}

bool read_optional_text(const Node& n, std::optional<std::string>& out) {
  if (n.kind == Node::Kind::null_value) {
    out.reset();
    return true;
  }
  if (n.kind != Node::Kind::string || n.lone_surrogate) return false;
  out = n.text;
  return true;
}

bool read_switch(const Node& n, bool& out) {
  if (n.kind != Node::Kind::boolean) return false;
  out = n.flag;
  return true;
}

// A choice is its name as a string, or an object holding only that name with the value null.
template <typename E, std::size_t N>
bool read_choice(const Node& n, const std::array<std::pair<std::string_view, E>, N>& names, E& out) {
  const std::string* name = nullptr;
  if (n.kind == Node::Kind::string) {
    name = &n.text;
  } else if (n.kind == Node::Kind::object && n.items.size() == 1 &&
             n.items[0].kind == Node::Kind::null_value) {
    name = &n.keys[0];
  } else {
    return false;
  }
  for (const auto& [text, value] : names) {
    if (*name == text) {
      out = value;
      return true;
    }
  }
  return false;
}

bool read_root(const Node& n, Root& out) {
  out = Root{};
  if (n.kind == Node::Kind::array) {
    if (n.items.empty() || n.items.size() > 2) return false;
    if (!read_text(n.items[0], out.path)) return false;
    return n.items.size() < 2 || read_switch(n.items[1], out.write);
  }
  if (n.kind != Node::Kind::object) return false;
  bool have_path = false;
  bool have_write = false;
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    if (n.keys[i] == "path") {
      if (have_path || !read_text(n.items[i], out.path)) return false;
      have_path = true;
    } else if (n.keys[i] == "write") {
      if (have_write || !read_switch(n.items[i], out.write)) return false;
      have_write = true;
    }
  }
  return have_path;
}

bool read_roots(const Node& n, std::vector<Root>& out) {
  if (n.kind != Node::Kind::array) return false;
  std::vector<Root> roots;
  roots.reserve(n.items.size());
  for (const Node& item : n.items) {
    Root r;
    if (!read_root(item, r)) return false;
    roots.push_back(std::move(r));
  }
  out = std::move(roots);
  return true;
}

constexpr std::array<std::pair<std::string_view, Mode>, 2> MODES = {
    {{"folders", Mode::folders}, {"full", Mode::full}}};
constexpr std::array<std::pair<std::string_view, CommandPolicy>, 3> POLICIES = {
    {{"auto", CommandPolicy::auto_run}, {"ask", CommandPolicy::ask}, {"off", CommandPolicy::off}}};

bool read_field(std::size_t index, const Node& n, Config& c) {
  switch (index) {
    case 0: return read_text(n, c.server);
    case 1: return read_optional_text(n, c.token);
    case 2: return read_optional_text(n, c.device_id);
    case 3: return read_text(n, c.device_name);
    case 4: return read_optional_text(n, c.account);
    case 5: return read_choice(n, MODES, c.mode);
    case 6: return read_roots(n, c.roots);
    case 7: return read_choice(n, POLICIES, c.commands);
    case 8: return read_switch(n, c.paused);
    case 9: return read_switch(n, c.sandbox);
    case 10: return read_switch(n, c.autostart);
    case 11: return read_text(n, c.machine_id);
    default: return false;
  }
}

std::optional<Config> read_config(const Node& top) {
  Config c = default_config();
  if (top.kind == Node::Kind::array) {
    if (top.items.size() > KEYS.size()) return std::nullopt;
    for (std::size_t i = 0; i < top.items.size(); ++i) {
      if (!read_field(i, top.items[i], c)) return std::nullopt;
    }
    return c;
  }
  if (top.kind != Node::Kind::object) return std::nullopt;
  std::array<bool, KEYS.size()> seen{};
  for (std::size_t i = 0; i < top.items.size(); ++i) {
    std::size_t index = 0;
    while (index < KEYS.size() && KEYS[index] != top.keys[i]) ++index;
    if (index == KEYS.size()) continue;  // unknown key: skipped with its value
    if (seen[index]) return std::nullopt;
    seen[index] = true;
    if (!read_field(index, top.items[i], c)) return std::nullopt;
  }
  return c;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `s` is a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Four hexadecimal digits at `at`, if there are.
std::optional<unsigned> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    const int d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

// The text as the parser gets it, and the strings (keys included, counted in text order) that
// held a lone surrogate escape.
struct ParserText {
  std::string text;
  std::vector<std::size_t> lone_surrogates;
};

// The parser would refuse the whole file for a number out of range (1e400) or a lone surrogate
// escape, also under a key that is skipped. So every well-formed number outside strings becomes
// "0" (no setting is a number, only its place matters; malformed numbers stay as they are), and
// every lone surrogate escape becomes U+FFFD with its string noted (a setting may not hold it).
ParserText parser_text(std::string_view text) {
  ParserText r;
  std::string& out = r.text;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t strings = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
        const auto v = hex4(text, i + 2);
        if (v && *v >= 0xD800 && *v <= 0xDFFF) {
          std::optional<unsigned> low;
          if (*v <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') low = hex4(text, i + 8);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            out.append(text.substr(i, 12));
            i += 11;
          } else {
            out += "\\ufffd";
            if (r.lone_surrogates.empty() || r.lone_surrogates.back() != strings - 1) r.lone_surrogates.push_back(strings - 1);
            i += 5;
          }
          continue;
        }
      }
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++strings;
      out += c;
      continue;
    }
    if (c == '-' || is_digit(c)) {
      std::size_t end = i;
      while (end < text.size() && (is_digit(text[end]) || std::string_view("+-.eE").find(text[end]) != std::string_view::npos)) ++end;
      const std::string_view run = text.substr(i, end - i);
      out += is_json_number(run) ? std::string_view("0") : run;
      i = end - 1;
      continue;
    }
    out += c;
  }
  return r;
}

}  // namespace

std::optional<Config> parse_config(std::string_view text) {
  // The parser would skip a byte-order mark; in this file it is not white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!is_valid_utf8(text)) return std::nullopt;
  // The parser takes a NUL for the end of the text: junk after one would go unseen.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    ParserText plain = parser_text(text);
    TreeBuilder builder(std::move(plain.lone_surrogates));
    const bool ok = Json::sax_parse(plain.text.begin(), plain.text.end(), &builder, Json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || !builder.done) return std::nullopt;
    return read_config(builder.root);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

std::string quoted(const std::string& s) { return json_quote(lossy_utf8(s)); }

std::string optional_text(const std::optional<std::string>& s) {
  return s ? quoted(*s) : std::string("null");
}

const char* switch_text(bool v) { return v ? "true" : "false"; }

}  // namespace

std::string serialize_config(const Config& c) {
  std::string roots;
  if (c.roots.empty()) {
    roots = "[]";
  } else {
    roots = "[\n";
    for (std::size_t i = 0; i < c.roots.size(); ++i) {
      roots += "    {\n      \"path\": ";
      roots += quoted(c.roots[i].path);
      roots += ",\n      \"write\": ";
      roots += switch_text(c.roots[i].write);
      roots += i + 1 < c.roots.size() ? "\n    },\n" : "\n    }\n";
    }
    roots += "  ]";
  }
  const std::array<std::string, 12> values = {
      quoted(c.server),
      optional_text(c.token),
      optional_text(c.device_id),
      quoted(c.device_name),
      optional_text(c.account),
      quoted(std::string(mode_name(c.mode))),
      roots,
      quoted(std::string(policy_name(c.commands))),
      switch_text(c.paused),
      switch_text(c.sandbox),
      switch_text(c.autostart),
      quoted(c.machine_id)};
  std::string out = "{\n";
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    out += "  \"";
    out += KEYS[i];
    out += "\": ";
    out += values[i];
    out += i + 1 < KEYS.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

SaveError fs_error(std::error_code code) { return SaveError{io_error_text(code), code}; }

std::string temporary_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return ".config.json." + std::to_string(platform::process_id()) + "." +
         std::to_string(ns > 0 ? static_cast<std::uint64_t>(ns) : 0) + ".tmp";
}

}  // namespace

std::optional<SaveError> save_config(const fs::path& folder, const Config& c) {
  if (const std::error_code ec = make_private_folders(folder)) {
    return SaveError{"创建配置目录 " + lossy_utf8(folder.string()), ec};
  }
  const fs::path temporary = folder / temporary_name();
  const std::string bytes = serialize_config(c);

  // A failed write or flush removes the temporary file; the old "config.json" stays.
  if (const std::error_code ec = write_file_synced(temporary, bytes)) return fs_error(ec);

  if (::rename(temporary.c_str(), (folder / "config.json").c_str()) != 0) {
    return fs_error(last_error());
  }
  return std::nullopt;
}

}  // namespace hand
