/*
 * Checks the ASCII helpers in two ways: every byte value against the C library's own classes, and
 * tables of chosen cases for white space, trimming and case folding. The tables cover what the C
 * library has no counterpart for, such as HTTP's and HTML's white space.
 */
#include "lib/base/ascii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>

namespace base {
namespace {

// Every byte against the C library in the "C" locale, which defines these classes for ASCII.
TEST(AsciiTest, ClassesAgreeWithTheCLocaleForEveryByte) {
  // The library's classes follow the current locale, so it is fixed to "C" before they serve as
  // the reference.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  for (int i = 0; i < 256; ++i) {
    // The C functions take an int from 0 to 255, so they get `i`; where char is signed, `c` is
    // negative from 0x80 up, and the helpers must cope with that.
    const char c = static_cast<char>(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(IsDigit(c), std::isdigit(i) != 0);
    EXPECT_EQ(IsAlpha(c), std::isalpha(i) != 0);
    EXPECT_EQ(IsAlnum(c), std::isalnum(i) != 0);
    EXPECT_EQ(IsHexDigit(c), std::isxdigit(i) != 0);
    EXPECT_EQ(IsCSpace(c), std::isspace(i) != 0);
    EXPECT_EQ(IsBlank(c), std::isblank(i) != 0);
    EXPECT_EQ(ToLower(c), static_cast<char>(std::tolower(i)));
    // std::stoi throws on text that is not a number, so it is asked only about hex digits.
    if (std::isxdigit(i)) {
      EXPECT_EQ(HexValue(c), std::stoi(std::string(1, c), nullptr, 16));
    } else {
      EXPECT_EQ(HexValue(c), -1);
    }
  }
}

TEST(AsciiTest, EachGrammarHasItsOwnWhiteSpace) {
  struct Case {
    char c;
    bool http, html, cSpace;
  };
  // Line feed, carriage return and form feed separate HTTP from HTML, and the vertical tab
  // separates HTML from C. The byte 0xA0, a no-break space in Latin-1, is white space in none of
  // them.
  const Case cases[] = {
      {' ', true, true, true},     {'\t', true, true, true},      {'\n', false, true, true},
      {'\r', false, true, true},   {'\f', false, true, true},     {'\v', false, false, true},
      {'\0', false, false, false}, {'\xa0', false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.c));
    EXPECT_EQ(IsHTTPSpace(c.c), c.http);
    EXPECT_EQ(IsHTMLSpace(c.c), c.html);
    EXPECT_EQ(IsCSpace(c.c), c.cSpace);
  }
  EXPECT_EQ(TrimHTTPSpace(" \t100-continue\t "), "100-continue");
  // A line feed is not HTTP white space, so it stops the trimming.
  EXPECT_EQ(TrimHTTPSpace("\n100-continue"), "\n100-continue");
  EXPECT_EQ(TrimHTTPSpace(" \t "), "");
}

TEST(AsciiTest, FoldingIgnoresOnlyASCIILetterCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // '[' and '{' (0x5B, 0x7B) and '@' and '`' (0x40, 0x60) differ by 32, as a letter's two cases
  // do, but lie just outside the letters. A fold that merely cleared that bit would call them
  // equal.
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"CHUNKED", "chunked", true},
      {"", "", true},
      {"chunked", "chunke", false},
      // 0xC4 and 0xE4 differ only in the bit that ASCII folding ignores for letters.
      {"\xc4", "\xe4", false},
      {"[", "{", false},
      {"@", "`", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + std::string(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    // The swapped call shows that the order of the arguments does not matter.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
  }
  EXPECT_TRUE(StartsWithFold("JavaScript:alert(1)", "javascript:"));
  EXPECT_FALSE(StartsWithFold("java", "javascript:"));
}

}  // namespace
}  // namespace base
