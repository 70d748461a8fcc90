/*
 * Checks the date functions directly, without a store or a request. The parsing tests compare both
 * the value and the exact refusal text, and feed in odd bytes and very long input to see that the
 * message stays short and on one line. The link tests pass the clock and the zone as arguments,
 * while the FrontDayBefore tests also go through the process's zone. Those change TZ for the whole
 * process, so they hold a ScopedTZ for as long as they need it.
 */
#include "internal/server/dates.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "lib/base/quote.h"

namespace server {
namespace {

base::Instant utc(int64_t year, int month, int day, int hour = 0, int minute = 0) {
  base::CivilTime c;
  c.year = year, c.month = month, c.day = day, c.hour = hour, c.minute = minute;
  return base::FromCivil(c, 0);
}

// A plain function, because ZoneFn is a function pointer and takes no lambda with captures.
base::Instant inUTC(base::Instant t) {
  t.offset = 0;
  return t;
}
base::Instant oneHourAhead(base::Instant t) {
  t.offset = 3600;
  return t;
}

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(std::optional<std::string> value) {
    // The old value is copied into a string before TZ is set, because setenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(value);
  }
  // Also runs when a fatal assertion leaves the test early. If TZ was not set before, it is
  // removed again.
  ~ScopedTZ() { set(old_); }

 private:
  static void set(const std::optional<std::string>& v) {
    if (v) {
      setenv("TZ", v->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();  // localtime_r need not look at TZ again by itself
  }
  std::optional<std::string> old_;
};

TEST(ParseDayTest, AcceptsValidDatesAsMidnightUTC) {
  struct Case {
    std::string_view text;
    int64_t year;
    int month, day;
  };
  // Covers both ends of the year range, 0000 and 9999, and 29 February in 2000, a leap year
  // because it divides by 400.
  const Case cases[] = {
      {"2022-03-05", 2022, 3, 5},   {"2024-02-29", 2024, 2, 29}, {"2000-02-29", 2000, 2, 29},
      {"2021-12-31", 2021, 12, 31}, {"1970-01-01", 1970, 1, 1},  {"0000-01-01", 0, 1, 1},
      {"9999-12-31", 9999, 12, 31}, {"2031-07-04", 2031, 7, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parseDay(c.text);
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.value, utc(c.year, c.month, c.day));
    // The round trip has to give back the same ten characters, which pins the zero padding as well
    // as the date.
    EXPECT_EQ(base::DateText(r.value), c.text);
  }
  EXPECT_EQ(dayTitle(parseDay("2022-03-05").value), "Davnopis na dan 2022-03-05");
}

TEST(ParseDayTest, RefusesWithOneLineSayingWhy) {
  struct Case {
    std::string_view text, want;
  };
  // Each message quotes the text from where reading stopped. "2022-03-055" has a complete date in
  // its first ten characters, so only the last "5" is extra. 1900 divides by 100 but not by 400,
  // so it has no 29 February.
  const Case cases[] = {
      {"2022-3-5", R"(parsing time "2022-3-5": cannot parse "3-5" as month (two digits))"},
      {"2022-03-5", R"(parsing time "2022-03-5": cannot parse "5" as day (two digits))"},
      {"22-03-05", R"(parsing time "22-03-05": cannot parse "22-03-05" as year (four digits))"},
      {"2022.03.05", R"(parsing time "2022.03.05": cannot parse ".03.05" as "-")"},
      {"2022-03.05", R"(parsing time "2022-03.05": cannot parse ".05" as "-")"},
      {"abc", R"(parsing time "abc": cannot parse "abc" as year (four digits))"},
      {"", R"(parsing time "": cannot parse "" as year (four digits))"},
      {"2022", R"(parsing time "2022": cannot parse "" as "-")"},
      {"+022-03-05",
       R"(parsing time "+022-03-05": cannot parse "+022-03-05" as year (four digits))"},
      {"2022-13-01", R"(parsing time "2022-13-01": month out of range)"},
      {"2022-00-10", R"(parsing time "2022-00-10": month out of range)"},
      {"2023-02-29", R"(parsing time "2023-02-29": day out of range)"},
      {"1900-02-29", R"(parsing time "1900-02-29": day out of range)"},
      {"2022-04-31", R"(parsing time "2022-04-31": day out of range)"},
      {"2022-03-00", R"(parsing time "2022-03-00": day out of range)"},
      {"2022-03-05x", R"(parsing time "2022-03-05x": extra text "x" after the date)"},
      {"2022-03-055", R"(parsing time "2022-03-055": extra text "5" after the date)"},
      {"2022-03-05 ", R"(parsing time "2022-03-05 ": extra text " " after the date)"},
      {"2022-03-05\n", R"(parsing time "2022-03-05\n": extra text "\n" after the date)"},
      {"\"2022\"", R"(parsing time "\"2022\"": cannot parse "\"2022\"" as year (four digits))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parseDay(c.text);
    EXPECT_FALSE(r.error.ok());
    EXPECT_EQ(r.error.text(), c.want);
    // A refusal must not leak a partly read date through the value.
    EXPECT_EQ(r.value, base::Instant{});
  }
}

TEST(ParseDayTest, EveryMonthAndDayOfALeapAndACommonYear) {
  for (const int year : {2023, 2024}) {
    // 00 to 99 is everything two digits can say, so each year is tried with 10000 combinations.
    for (int month = 0; month <= 99; ++month) {
      for (int day = 0; day <= 99; ++day) {
        char text[48];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
        const auto r = parseDay(text);
        const bool monthOK = month >= 1 && month <= 12;
        // The && stops at a bad month, so DaysInMonth is not called with 0 or 13.
        const bool valid = monthOK && day >= 1 && day <= base::DaysInMonth(year, month);
        ASSERT_EQ(r.error.ok(), valid) << text;
        if (valid) {
          ASSERT_EQ(base::DateText(r.value), text);
        } else {
          // The month is judged before the day is read, so 2023-13-99 is refused for its month
          // although its day is wrong too.
          ASSERT_NE(r.error.text().find(monthOK ? "day out of range" : "month out of range"),
                    std::string::npos)
              << r.error.text();
        }
      }
    }
  }
}

// Whatever bytes the path brings, the message stays one line of printable text.
TEST(ParseDayTest, HostileTextNeverBreaksTheLine) {
  const auto printable = [](const std::string& s) {
    for (const char ch : s) {
      // char may be signed, and then bytes from 0x80 up would be negative and count as control
      // characters. As unsigned they pass, which lets UTF-8 text through.
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
  };
  for (int b = 0; b < 256; ++b) {
    // The date before the byte is complete, so each of the 256 values is extra text and must be
    // refused, digits included. The count constructor keeps a zero byte that a C string would end
    // at.
    const std::string text = "2022-03-05" + std::string(1, static_cast<char>(b));
    const auto r = parseDay(text);
    ASSERT_FALSE(r.error.ok());
    ASSERT_TRUE(printable(r.error.text())) << b;
  }
  struct Case {
    std::string in, want;
  };
  // These go to base::Quote directly. In the first literal the "b" stands apart because a hex
  // escape would otherwise take it in as another digit; "a\0b" needs its length for the zero byte
  // to count.
  const Case cases[] = {
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},           // é stays
      {"\xc3", R"("\xc3")"},                  // cut sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xe2\x80\xa8", R"("\u2028")"},        // line separator
      {"\xc2\x85", R"("\u0085")"},            // next line
      {"\xe2\x80\xae", R"("\u202e")"},        // right-to-left override
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\x1b[31m\x7f", R"("\x1b[31m\x7f")"},
      {"\r\n\t\\", R"("\r\n\t\\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base::Quote(c.in), c.want);
  }
  // Each byte needs escaping, so one that slipped through would break the line.
  const std::string longText(100000, '\n');
  const auto r = parseDay(longText);
  EXPECT_TRUE(printable(r.error.text()));
  EXPECT_EQ(r.error.text().find('\n'), std::string::npos);
}

TEST(ParseDayTest, LongHostileTextGivesAShortErrorText) {
  // The expected quotation shows the first 256 bytes, each as four characters, closes the quote
  // and then gives the full length, 1 << 20 = 1048576.
  const std::string quoted = "\"" + [] {
    std::string q;
    for (int i = 0; i < 256; ++i) q += "\\xff";
    return q;
  }() + "\"... (1048576 bytes)";
  // Reading fails at the first character, so the rest is the whole text and the same shortened
  // quotation appears twice.
  EXPECT_EQ(parseDay(std::string(1 << 20, '\xff')).error.text(),
            "parsing time " + quoted + ": cannot parse " + quoted + " as year (four digits)");
  // Ten bytes of valid date come first, so the whole text has 1048586 bytes and the extra part
  // 1048576. The count searched for below is therefore that of the second quotation.
  const auto extra = parseDay("2022-03-05" + std::string(1 << 20, '"'));
  // Over a million bytes of input still give a bounded message, with both quotations cut.
  EXPECT_LT(extra.error.text().size(), 2200u);
  EXPECT_NE(extra.error.text().find(R"(: extra text "\"\")"), std::string::npos);
  EXPECT_NE(extra.error.text().find("... (1048576 bytes) after the date"), std::string::npos);
}

TEST(ParseArticleIDTest, DecimalWithOverflowAsMinusOne) {
  struct Case {
    std::string_view in;
    int64_t want;
  };
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  // The values around INT64_MAX test the overflow check: ...807 fits, ...808 fails by its last
  // digit and ...810 fails even with a final 0. Leading zeros keep the value at 0, so they cannot
  // overflow. "-1" gives -1 because a minus sign is not a digit, not because it is read as a
  // number.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"042", 42},
      {"0000000000000000000000000000042", 42},
      {"9223372036854775807", max},
      {"0009223372036854775807", max},
      {"9223372036854775808", -1},
      {"9223372036854775810", -1},
      {"99999999999999999999", -1},
      {"", -1},
      {"12a", -1},
      {"-1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseArticleID(c.in), c.want);
  }
}

TEST(DayLinksTest, NeighbourDaysAndTheWayBackToTheFrontPage) {
  struct Case {
    std::string_view day;
    base::Instant now;
    ZoneFn zone;
    std::string_view previous, next;
  };
  const base::Instant march6 = utc(2022, 3, 6, 12);
  // Only the day before the local today leads to "/"; a day far in the future, such as 2031-07-04,
  // links onward as usual. The other rows cross month and year ends and 29 February.
  const Case cases[] = {
      {"2022-03-05", march6, inUTC, "/dan/2022-03-04", "/"},
      {"2022-03-06", march6, inUTC, "/dan/2022-03-05", "/dan/2022-03-07"},
      {"2022-03-04", march6, inUTC, "/dan/2022-03-03", "/dan/2022-03-05"},
      {"2031-07-04", march6, inUTC, "/dan/2031-07-03", "/dan/2031-07-05"},
      {"2022-01-01", march6, inUTC, "/dan/2021-12-31", "/dan/2022-01-02"},
      {"2021-12-31", march6, inUTC, "/dan/2021-12-30", "/dan/2022-01-01"},
      {"2021-12-31", utc(2022, 1, 1, 9), inUTC, "/dan/2021-12-30", "/"},
      {"2024-02-28", march6, inUTC, "/dan/2024-02-27", "/dan/2024-02-29"},
      {"2024-02-29", march6, inUTC, "/dan/2024-02-28", "/dan/2024-03-01"},
      {"2024-03-01", march6, inUTC, "/dan/2024-02-29", "/dan/2024-03-02"},
      {"2023-02-28", march6, inUTC, "/dan/2023-02-27", "/dan/2023-03-01"},
      // 00:30 on 6 March an hour east of UTC, still the 5th in UTC.
      {"2022-03-05", utc(2022, 3, 5, 23, 30), oneHourAhead, "/dan/2022-03-04", "/"},
      {"2022-03-05", utc(2022, 3, 5, 23, 30), inUTC, "/dan/2022-03-04", "/dan/2022-03-06"},
      {"2022-03-04", utc(2022, 3, 5, 23, 30), inUTC, "/dan/2022-03-03", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.day) + " at " + base::FormatRFC3339(c.now));
    const auto day = parseDay(c.day);
    // Fatal, because links built from a refused date would mean nothing.
    ASSERT_TRUE(day.error.ok());
    const DayLinks links = dayLinks(day.value, c.now, c.zone);
    EXPECT_EQ(links.previous, c.previous);
    EXPECT_EQ(links.next, c.next);
  }
}

TEST(FrontDayBeforeTest, NowMinus24HoursInTheLocalZone) {
  // Declared before the first call so that the default zone is Sarajevo for the whole test: one
  // hour ahead of UTC in winter, two in summer.
  ScopedTZ tz("Europe/Sarajevo");
  struct Case {
    base::Instant now;
    std::string_view want;
  };
  const Case cases[] = {
      {utc(2022, 3, 6, 12), "/dan/2022-03-05"},
      {utc(2022, 1, 1, 0, 30), "/dan/2021-12-31"},  // 01:30 local
      {utc(2024, 3, 1, 10), "/dan/2024-02-29"},
      // 23:30 of the 25-hour 30 October: 24 hours back is 00:30 the same day.
      {utc(2022, 10, 30, 22, 30), "/dan/2022-10-30"},
      // 00:30 after the 23-hour 27 March: 24 hours back is the evening of the 26th.
      {utc(2022, 3, 27, 22, 30), "/dan/2022-03-26"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::FormatRFC3339(c.now));
    EXPECT_EQ(frontDayBefore(c.now), c.want);
  }
  // A zone passed as an argument replaces the default, so TZ has no part in this result.
  EXPECT_EQ(frontDayBefore(utc(2022, 3, 6, 12), inUTC), "/dan/2022-03-05");
}

// 23:30 UTC on 10 January: 24 hours back is the 9th in UTC and already the 10th in Sarajevo.
TEST(FrontDayBeforeTest, LocalZoneFromTZ) {
  struct Case {
    std::optional<std::string> tz;
    std::string_view want;
  };
  // Sarajevo shows 00:30 on the 10th. Etc/GMT-14 is fourteen hours east of UTC, since the sign in
  // these names is reversed, and shows 13:30 on the 10th. A zone that does not exist is expected
  // to behave as UTC.
  const Case cases[] = {
      {"", "/dan/2022-01-09"},
      {"UTC", "/dan/2022-01-09"},
      {"Europe/Sarajevo", "/dan/2022-01-10"},
      {":Europe/Sarajevo", "/dan/2022-01-10"},
      {"/usr/share/zoneinfo/Europe/Sarajevo", "/dan/2022-01-10"},
      {"Etc/GMT-14", "/dan/2022-01-10"},
      {"Nowhere/Zone", "/dan/2022-01-09"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz.value_or("(unset)"));
    // Made anew in each pass, so TZ is put back before the next case sets its own.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(frontDayBefore(utc(2022, 1, 10, 23, 30)), c.want);
  }
}

}  // namespace
}  // namespace server
