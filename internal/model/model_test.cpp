/*
 * Checks the age texts at their limits, the source names and the filling of a record, against
 * fixed instants so that the results don't depend on when the tests run. The helper before turns a
 * wanted age into a creation time, which lets the table state spans instead of dates.
 */
#include "internal/model/model.h"

#include <gtest/gtest.h>

namespace model {
namespace {

constexpr int64_t Second = 1'000'000'000;

// `now` minus `nanos`, keeping `now`'s offset.
base::Instant before(base::Instant now, int64_t nanos) {
  // Widened to 128 bits because seconds times a billion overflows 64 bits once seconds passes
  // about 9.2 billion.
  __int128 total = static_cast<__int128>(now.seconds) * Second + now.nanos - nanos;
  base::Instant t = now;
  t.seconds = static_cast<int64_t>(total / Second);
  int64_t rest = static_cast<int64_t>(total % Second);
  // Division truncates toward zero, so a negative total can leave a negative rest, and a second is
  // borrowed: -1.5 s becomes -2 s and 500,000,000 ns.
  if (rest < 0) {
    rest += Second;
    --t.seconds;
  }
  t.nanos = static_cast<int32_t>(rest);
  return t;
}

TEST(ModelTest, AgeText) {
  const base::Instant now = base::FromCivil({2022, 3, 6, 12, 0, 0, 0}, 3600);
  struct Case {
    const char* name;
    int64_t ago;
    std::string_view want;
  };
  const Case cases[] = {
      {"just now", 0, "Prije 0 minuta."},
      {"30 s", 30 * Second, "Prije 0 minuta."},
      {"59 min 59.9 s", (59 * 60 + 59) * Second + 900'000'000, "Prije 59 minuta."},
      {"exactly 1 h", 3600 * Second, "Prije 1 sati."},
      {"1 h 59 min", (3600 + 59 * 60) * Second, "Prije 1 sati."},
      {"exactly 24 h", 24 * 3600 * Second, "Prije 24 sati."},
      {"24 h 1 s", (24 * 3600 + 1) * Second, "05.03.2022. 11:59:59"},
      {"30 s ahead", -30 * Second, "Prije -1 minuta."},
      {"1 min ahead", -60 * Second, "Prije -1 minuta."},
      {"2 h ahead", -2 * 3600 * Second, "Prije -120 minuta."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AgeText(before(now, c.ago), now), c.want);
  }
}

TEST(ModelTest, FullDateUsesTheCreationsOwnOffsetAndTwoDigitFields) {
  const base::Instant now = base::FromCivil({2022, 3, 10, 0, 0, 0, 0}, 0);
  EXPECT_EQ(AgeText(base::FromCivil({2022, 3, 5, 9, 5, 3, 0}, 5 * 3600 + 2700), now),
            "05.03.2022. 09:05:03");
  EXPECT_EQ(AgeText(base::FromCivil({2022, 3, 5, 9, 5, 3, 0}, -(3 * 3600 + 1800)), now),
            "05.03.2022. 09:05:03");
}

TEST(ModelTest, SpansBeyondTheNanosecondRangeSaturate) {
  // The span ahead stops at the lowest int64, about -153722867.28 minutes, which floors to the
  // number expected. The span from 1500 stops at the highest, still over 24 hours, so the date is
  // printed, and that comes from the creation time itself.
  const base::Instant now = base::FromCivil({2022, 3, 6, 0, 0, 0, 0}, 0);
  // 500 years ahead would wrap to a positive span without saturation.
  EXPECT_EQ(AgeText(base::FromCivil({2522, 1, 1, 0, 0, 0, 0}, 0), now), "Prije -153722868 minuta.");
  EXPECT_EQ(AgeText(base::FromCivil({1500, 1, 2, 3, 4, 5, 0}, 0), now), "02.01.1500. 03:04:05");
}

TEST(ModelTest, SourceNames) {
  struct Case {
    int64_t id;
    std::string_view want;
  };
  const Case cases[] = {{1, "klix"},     {2, "srpskainfo"}, {3, "bljesak"},  {4, "avaz"},
                        {0, "davnopis"}, {5, "davnopis"},   {-1, "davnopis"}};
  for (const Case& c : cases) EXPECT_EQ(SourceName(c.id), c.want) << c.id;
}

TEST(ModelTest, FillDisplayFieldsTouchesOnlyTheDisplayFields) {
  DisplayArticle a;
  a.ID = 42;
  a.Title = "Naslov";
  a.SourceId = 3;
  a.CreatedAt = base::FromCivil({2022, 3, 6, 11, 0, 0, 0}, 0);
  // Copied before the call, so comparing whole records also catches a change to any other field.
  // The age is 1.5 hours, which floors to 1.
  DisplayArticle want = a;
  want.FormatedCreatedAt = "Prije 1 sati.";
  want.SourceName = "bljesak";
  FillDisplayFields(a, base::FromCivil({2022, 3, 6, 12, 30, 0, 0}, 0));
  EXPECT_EQ(a, want);
}

}  // namespace
}  // namespace model
