/*
 * Tests the calendar arithmetic, the text forms, the saturating difference and the local zone. The
 * date functions are checked against each other over a long run of days and against a few fixed
 * values; the other tests mostly use tables whose instants come from FromCivil. The zone test
 * changes the process's TZ, so it holds a TZGuard, which puts the old value back.
 */
#include "lib/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace base {
namespace {

// Restores TZ (and the C library's idea of it) when a test that sets it ends.
class TZGuard {
 public:
  TZGuard() : saved_(std::getenv("TZ") != nullptr), value_(saved_ ? std::getenv("TZ") : "") {}
  // Unset and empty must be told apart: NormalizeZoneSetting leaves an unset TZ alone but turns an
  // empty one into UTC.
  ~TZGuard() {
    if (saved_) {
      setenv("TZ", value_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Must stay declared before `value_`, whose initializer reads it.
  bool saved_;
  std::string value_;
};

TEST(TimeTest, CivilDaysRoundTripOverManyEras) {
  // Every day from 800 BC to AD 12000 maps to a valid date and back to itself.
  const int64_t first = DaysFromCivil(-800, 1, 1);
  const int64_t last = DaysFromCivil(12000, 12, 31);
  // The day before `first`, so that the first pass counts as a step into a new year.
  int64_t prevYear = -801;
  int prevMonth = 12, prevDay = 31;
  for (int64_t d = first; d <= last; ++d) {
    int64_t y;
    int m, day;
    CivilFromDays(d, &y, &m, &day);
    // The month is checked first because DaysInMonth indexes a table with it. ASSERT stops at the
    // first bad day instead of reporting millions.
    ASSERT_GE(m, 1);
    ASSERT_LE(m, 12);
    ASSERT_GE(day, 1);
    ASSERT_LE(day, DaysInMonth(y, m));
    ASSERT_EQ(DaysFromCivil(y, m, day), d);
    // One day number further must be the next day, the first of the next month or the next January
    // 1; a repeated date or a gap within a month matches none of them.
    const bool nextDay = y == prevYear && m == prevMonth && day == prevDay + 1;
    const bool nextMonth = y == prevYear && m == prevMonth + 1 && day == 1;
    const bool nextYear = y == prevYear + 1 && m == 1 && day == 1;
    ASSERT_TRUE(nextDay || nextMonth || nextYear) << y << "-" << m << "-" << day;
    prevYear = y;
    prevMonth = m;
    prevDay = day;
  }
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  // An era starts on this day, so the sum is just 5 * 146097 - 719468.
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
}

TEST(TimeTest, LeapYears) {
  struct Case {
    int64_t year;
    bool leap;
  };
  // Covers the 4, 100 and 400 year rules, also at zero and below, where a remainder can be
  // negative.
  const Case cases[] = {{2024, true},  {2023, false}, {1900, false}, {2000, true},
                        {2100, false}, {0, true},     {-4, true},    {-100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year);
    EXPECT_EQ(IsLeapYear(c.year), c.leap);
    EXPECT_EQ(DaysInMonth(c.year, 2), c.leap ? 29 : 28);
  }
}

TEST(TimeTest, FormatsRFC3339AndDateInTheInstantsOwnOffset) {
  struct Case {
    CivilTime civil;
    int32_t offset;
    std::string_view rfc, date;
  };
  const Case cases[] = {
      {{2022, 3, 5, 14, 7, 9, 0}, 3600, "2022-03-05T14:07:09+01:00", "2022-03-05"},
      {{2022, 3, 5, 0, 30, 0, 500'000'000}, 0, "2022-03-05T00:30:00.5Z", "2022-03-05"},
      {{2021, 12, 31, 23, 59, 59, 0},
       -(3 * 3600 + 1800),
       "2021-12-31T23:59:59-03:30",
       "2021-12-31"},
      {{2022, 1, 1, 5, 45, 0, 0}, 5 * 3600 + 2700, "2022-01-01T05:45:00+05:45", "2022-01-01"},
      // Local mean time: the text moves to the nearest whole-minute offset, same instant.
      {{1900, 1, 1, 12, 19, 32, 0}, 1172, "1900-01-01T12:20:00+00:20", "1900-01-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rfc);
    const Instant t = FromCivil(c.civil, c.offset);
    EXPECT_EQ(FormatRFC3339(t), c.rfc);
    EXPECT_EQ(DateText(t), c.date);
    // FormatRFC3339 rounds the offset of its own copy, so `t` still has 1172 in the last case and
    // reads back as given.
    const CivilTime back = ToCivil(t);
    EXPECT_EQ(back.year, c.civil.year);
    EXPECT_EQ(back.hour, c.civil.hour);
    EXPECT_EQ(back.nanos, c.civil.nanos);
  }
}

TEST(TimeTest, NanosBetweenSaturates) {
  const Instant a = FromCivil({2022, 3, 5, 0, 0, 0, 0}, 0);
  const Instant b = FromCivil({2022, 3, 5, 1, 0, 0, 250}, 7200);  // 23:00:00 UTC the day before
  EXPECT_EQ(SaturatingNanosBetween(a, b), -3600LL * 1'000'000'000 + 250);
  // An int64 of nanoseconds spans about 292 years either way, so a thousand years overflows in
  // both directions.
  const Instant far = FromCivil({2500, 1, 1, 0, 0, 0, 0}, 0);
  const Instant old = FromCivil({1500, 1, 1, 0, 0, 0, 0}, 0);
  EXPECT_EQ(SaturatingNanosBetween(old, far), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SaturatingNanosBetween(far, old), std::numeric_limits<int64_t>::min());
}

TEST(TimeTest, LocalZoneFollowsTZNamesAndFilesAndIsUTCOtherwise) {
  // A July date, so Sarajevo is on summer time: 7200, not 3600.
  const Instant t = FromCivil({2022, 7, 1, 12, 0, 0, 0}, 0);
  struct Case {
    const char* tz;
    int32_t offset;
  };
  // The names need an installed zone database. "UTC-3" and "CET-1CEST" are valid POSIX rules but
  // name no zone file, so they give 0.
  const Case cases[] = {{"", 0},
                        {"Europe/Sarajevo", 7200},
                        {":Europe/Sarajevo", 7200},
                        {":Asia/Kathmandu", 20700},
                        {"/usr/share/zoneinfo/Asia/Kathmandu", 20700},
                        {"/usr/share/zoneinfo/America/St_Johns", -9000},
                        {"UTC-3", 0},
                        {"CET-1CEST", 0},
                        {"No/Such_Zone", 0},
                        {"../zoneinfo/Europe/Sarajevo", 0}};
  const TZGuard guard;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    // Set afresh for each case, because NormalizeZoneSetting overwrites the value it reads.
    setenv("TZ", c.tz, 1);
    NormalizeZoneSetting();
    EXPECT_EQ(InLocalZone(t).offset, c.offset);
  }
}

}  // namespace
}  // namespace base
