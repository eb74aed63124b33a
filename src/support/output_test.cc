#include "output.h"

#include <gtest/gtest.h>

namespace vesk::cli {
namespace {

TEST(EscapeControls, ShowsControlsKeepsTheRest) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text\n\tindented\n", "plain text\n\tindented\n"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("a\rb\x7f\0c", 6), "a\\x0db\\x7f\\x00c"},
      {"\u00b7 \u2713 \u2192 \u2026 \u00e9 \U0001F600",
       "\u00b7 \u2713 \u2192 \u2026 \u00e9 \U0001F600"},
      {"\xc2\x9b"
       "31m \xc2\x85",
       "\\u009b31m \\u0085"},  // C1 as code points
      {"\x9b"
       "31m \x80",
       "\\x9b31m \\x80"},                   // C1 as raw bytes
      {"\xe2\x86", "\xe2\\x86"},            // a cut sequence: its stray byte is shown
      {"\xc0\x9b \xff", "\xc0\\x9b \xff"},  // overlong form: not a code point
      {"\xed\xa0\x80", "\xed\xa0\\x80"},    // surrogate: invalid; 0xa0 is not a C1 byte
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vesk::cli
