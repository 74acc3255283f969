#pragma once
// Removes escape sequences from program output, keeping its text: printable characters,
// line feeds, carriage returns and tabs. Invalid UTF-8 becomes U+FFFD.
#include <string>
#include <string_view>

#include "vt/parser.h"

namespace hand::vt {

class EscapeRemover {
 public:
  // The text of one more piece of output; a sequence or character split between pieces is
  // handled as a whole.
  std::string feed(std::string_view bytes);
  // The rest of a character left incomplete by the last piece (U+FFFD), if any.
  std::string finish();

 private:
  Parser parser_;
};

// The text of a complete piece of output.
std::string remove_escapes(std::string_view bytes);

}  // namespace hand::vt
