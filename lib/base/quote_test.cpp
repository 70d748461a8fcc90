/*
 * Checks QuoteShort against a table of exact results, then bounds the quote's size and rules out
 * line ends for a long run of each byte value.
 */
#include "lib/base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(QuoteShortTest, QuotesShortTextsWholeAndCutsLongOnesWithAMarker) {
  struct Case {
    std::string in;
    size_t most;
    std::string want;
  };
  const std::string e = "\xc3\xa9";  // é, two bytes
  const Case cases[] = {
      {"", 4, R"("")"},
      {"2022-03-05x", 256, R"("2022-03-05x")"},
      {"ab\"\n", 4, R"("ab\"\n")"},
      {"abcde", 4, R"("abcd"... (5 bytes))"},
      {std::string(1 << 20, '\xff'), 3, R"("\xff\xff\xff"... (1048576 bytes))"},
      {"ab" + e + e, 3, R"("ab"... (6 bytes))"},  // é would be split: cut before it
      {"ab" + e + e, 4, "\"ab" + e + "\"... (6 bytes)"},
      {"a\xe2\x80\xa8z", 3, R"("a"... (5 bytes))"},                           // three-byte sequence
      {"\x80\x80\x80\x80\x80\x80", 4, R"("\x80\x80\x80\x80"... (6 bytes))"},  // no start near
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(QuoteShort(c.in, c.most), c.want);
  }
}

TEST(QuoteShortTest, StaysSmallForAnyLongInput) {
  for (int b = 0; b < 256; ++b) {
    const std::string in(100000, static_cast<char>(b));
    const std::string out = QuoteShort(in);
    // A byte costs at most four characters, as \xNN, so 256 of them take 1024. The two quotes and
    // "... (100000 bytes)" add 20 more, which the 32 spare characters cover.
    EXPECT_LE(out.size(), 4 * ShortQuoteBytes + 32) << b;
    EXPECT_EQ(out.find('\n'), std::string::npos) << b;
  }
}

}  // namespace
}  // namespace base
