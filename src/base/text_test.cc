#include "text.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {

TEST(Text, PadRightCountsCodePoints) {
  struct Case {
    std::string in;
    size_t width;
    std::string out;
  } cases[] = {
      {"", 3, "   "},
      {"abc", 5, "abc  "},
      {"abc", 3, "abc"},
      {"longer than width", 4, "longer than width"},  // never cut
      {"Résumé", 8, "Résumé  "},                      // 8 bytes, 6 code points
      {"→✓", 3, "→✓ "},
      {"\U0001F600", 2, "\U0001F600 "},      // four bytes, one code point
      {"\xff\xfe", 4, "\xff\xfe  "},         // each invalid byte counts one
      {"\xe2\x82", 3, "\xe2\x82 "},          // a cut-off sequence is two invalid bytes
      {"\xed\xa0\x80", 4, "\xed\xa0\x80 "},  // an encoded surrogate is three invalid bytes
  };
  for (const auto& c : cases) EXPECT_EQ(PadRight(c.in, c.width), c.out) << c.in;
}

TEST(Text, QuoteLikePrintfQ) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"é → … ✓ \U0001F600 \uFFFD", "\"é → … ✓ \U0001F600 \uFFFD\""},  // printable kept
      {"\u00a0|\u00ad|\u2028|\u200b|\ue000", R"("\u00a0|\u00ad|\u2028|\u200b|\ue000")"},
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},                      // cut-off sequence
      {"\xc0\x80", R"("\xc0\x80")"},                          // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                  // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},          // above U+10FFFF
      {"\u0377\u0378\u037a", "\"\u0377\\u0378\u037a\""},      // unassigned between assigned
      {"\u0085|\u3000|\u2029", R"("\u0085|\u3000|\u2029")"},  // C1 control, spaces other than ' '
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

// The key file is trimmed of Unicode white space, a refusal's body only of ASCII white space.
TEST(Text, TrimSpace) {
  struct Case {
    std::string in, ascii, unicode;
  } cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"\n key \r\n", "key", "key"},
      {"a b", "a b", "a b"},
      {"\u00a0\u3000key\u2028\u0085", "\u00a0\u3000key\u2028\u0085", "key"},
      {"\u2000\u200a", "\u2000\u200a", ""},
      {"k\u200b", "k\u200b", "k\u200b"},        // a zero-width space is not white space
      {"\xa0k\xc2", "\xa0k\xc2", "\xa0k\xc2"},  // broken UTF-8 is kept
      {"\xe2\xc2\xa0", "\xe2\xc2\xa0", "\xe2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimAsciiSpace(c.in), c.ascii) << Quote(c.in);
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode) << Quote(c.in);
  }
}

TEST(Text, QuoteCharNamesOneCharacter) {
  struct Case {
    std::string in;
    size_t at;
    std::string out;
  } cases[] = {
      {"x", 0, "'x'"},
      {"\n", 0, R"('\n')"},
      {"\x01", 0, R"('\x01')"},
      {"'", 0, R"('\'')"},
      {"\"", 0, R"('"')"},  // only the apostrophe is escaped
      {"aé}", 1, "'é'"},    // the whole sequence
      {std::string("a\xff") + "b", 1, R"('\xff')"},
      {"\u0378", 0, R"('\u0378')"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteChar(c.in, c.at), c.out) << c.out;
}

TEST(Text, ShortenJoinsWhiteSpaceAndCutsBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {"  one \t\n two\r\n\n three  ", "one two three"},
      {"a\u00a0b\u3000c\u2028d\u0085e\u2003f", "a b c d e f"},  // Unicode white space
      {"a\u200bb", "a\u200bb"},                                 // zero-width space is not white
      {"a\xff  \xfe", "a\xff \xfe"},                            // invalid bytes kept as they are
  };
  for (const auto& c : cases) EXPECT_EQ(Shorten(c.in), c.out) << c.in;

  const std::string exact(160, 'x');
  EXPECT_EQ(Shorten(exact), exact);
  EXPECT_EQ(Shorten("  " + exact + "\n"), exact);
  EXPECT_EQ(Shorten(exact + "y"), std::string(157, 'x') + "…");
  EXPECT_EQ(Shorten(exact + "y").size(), 160u);
  // The cut counts bytes: a two-byte character straddling byte 157 is cut through.
  EXPECT_EQ(Shorten(std::string(156, 'x') + "é" + std::string(10, 'z')),
            std::string(156, 'x') + "\xc3" + "…");
  // Joining happens before measuring: 200 bytes of words and blanks fit after joining.
  std::string spaced;
  for (int i = 0; i < 50; i++) spaced += "ab  ";
  EXPECT_EQ(Shorten(spaced).size(), 149u);
}

}  // namespace vesk
