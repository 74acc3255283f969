#include "vt/escape_remover.h"

#include "util/utf8.h"

namespace hand::vt {

namespace {

class TextSink final : public Handler {
 public:
  explicit TextSink(std::string& out) : out_(out) {}
  void print_ascii(const char* text, std::size_t n) override { out_.append(text, n); }
  void print(char32_t cp) override { append_utf8(out_, cp); }
  void execute(unsigned char c) override {
    if (c == '\n' || c == '\r' || c == '\t') out_ += static_cast<char>(c);
  }
  void esc_dispatch(char, char) override {}
  void csi_dispatch(const Csi&) override {}

 private:
  std::string& out_;
};

}  // namespace

std::string EscapeRemover::feed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  TextSink sink(out);
  parser_.feed(bytes, sink);
  return out;
}

std::string EscapeRemover::finish() {
  std::string out;
  TextSink sink(out);
  parser_.flush(sink);
  return out;
}

std::string remove_escapes(std::string_view bytes) {
  EscapeRemover remover;
  std::string out = remover.feed(bytes);
  out += remover.finish();
  return out;
}

}  // namespace hand::vt
