/*
 * Feeds server-style texts to both parsers and checks the instant through its offset, its RFC 3339
 * form and its civil fields, then lists texts that must fail.
 */
#include "lib/pg/timestamp.h"

#include <gtest/gtest.h>

namespace pg {
namespace {

TEST(TimestampTest, ReadsServerTexts) {
  struct Case {
    std::string_view in;
    bool zone;
    std::string_view wantRFC3339;
    int32_t wantOffset;
  };
  // In the 1890 case the offset is 53 * 60 + 28 = 3208 seconds, but the RFC 3339 form shows whole
  // minutes. The instant is 23:06:32 UTC, and adding the 53 minutes shown gives 23:59:32 on the
  // day before.
  const Case cases[] = {
      {"2022-03-05 14:07:09+01", true, "2022-03-05T14:07:09+01:00", 3600},
      {"2022-03-05 14:07:09.5+05:45", true, "2022-03-05T14:07:09.5+05:45", 20700},
      {"2022-03-05 14:07:09.000001-03:30", true, "2022-03-05T14:07:09.000001-03:30", -12600},
      {"1890-01-01 00:00:00+00:53:28", true, "1889-12-31T23:59:32+00:53", 3208},
      {"2024-02-29 23:59:59.999999+00", true, "2024-02-29T23:59:59.999999Z", 0},
      {"12345-06-07 08:09:10+00", true, "12345-06-07T08:09:10Z", 0},
      {"2022-03-05 14:07:09", false, "2022-03-05T14:07:09Z", 0},
      {"2022-03-05 00:00:00.25", false, "2022-03-05T00:00:00.25Z", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [t, err] = c.zone ? ParseTimestampTz(c.in) : ParseTimestamp(c.in);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_TRUE(t.set);
    EXPECT_EQ(t.offset, c.wantOffset);
    EXPECT_EQ(base::FormatRFC3339(t), c.wantRFC3339);
  }
  // 44 BC is the astronomical year -43.
  auto [bc, bcErr] = ParseTimestampTz("0044-03-15 12:00:00+00 BC");
  ASSERT_TRUE(bcErr.ok());
  EXPECT_EQ(base::ToCivil(bc).year, -43);
  EXPECT_EQ(base::ToCivil(bc).month, 3);
  // The offset shifts the instant, not only its presentation.
  EXPECT_EQ(ParseTimestampTz("2022-03-05 14:07:09+05:45").value.seconds,
            ParseTimestampTz("2022-03-05 08:22:09+00").value.seconds);
}

TEST(TimestampTest, RejectsWhatIsNotATimestamp) {
  // Among these, 2022 is not a leap year, hour 24 is out of range, a point needs a digit after it,
  // and a trailing space is leftover text.
  const std::string_view withZone[] = {
      "infinity",
      "-infinity",
      "",
      "2022-03-05 14:07:09",
      "2022-03-05T14:07:09+01",
      "2022-02-29 00:00:00+00",
      "2022-13-01 00:00:00+00",
      "2022-03-05 24:00:00+00",
      "2022-03-05 14:07:09+01 ",
      "2022-03-05 14:07:09.+01",
      "0000-01-01 00:00:00+00 BC",
      "2022-03-05 14:07:09+1",
      "22-03-05 14:07:09+01",
  };
  for (std::string_view in : withZone) {
    SCOPED_TRACE(in);
    auto [t, err] = ParseTimestampTz(in);
    EXPECT_FALSE(err.ok());
    // A failed parse returns a default Instant, whose set is false.
    EXPECT_FALSE(t.set);
  }
  // The zone is left unread here, so done() is false.
  EXPECT_FALSE(ParseTimestamp("2022-03-05 14:07:09+01").error.ok());
  EXPECT_FALSE(ParseTimestamp("infinity").error.ok());
}

}  // namespace
}  // namespace pg
