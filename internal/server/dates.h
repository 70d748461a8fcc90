// The pure parts of the page handlers: reading a day from its path segment, reading an article
// id, and the day paths, links and titles that the front page and the day pages show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/time.h"

namespace server {

// Presents an instant in a local zone (sets its offset). base::InLocalZone is the process's
// zone; tests pass fixed offsets.
using ZoneFn = base::Instant (*)(base::Instant);

// Midnight UTC at the start of a date written exactly as YYYY-MM-DD (Gregorian, year 0000 to
// 9999, nothing before or after). On failure `value` is the zero instant and the error is one
// line that repeats `text` in double quotes (escaped so that no byte can break the line) and
// says why it was refused, e.g.
//   parsing time "2022-3-5": cannot parse "3-5" as month (two digits)
//   parsing time "2022-13-01": month out of range
base::Result<base::Instant> parseDay(std::string_view text);

// The decimal value of `digits` (leading zeros allowed), or -1 when it is larger than
// INT64_MAX or `digits` is not one or more ASCII digits.
int64_t parseArticleID(std::string_view digits);

// "/dan/" and the date of `t` in its own offset: "/dan/2022-03-05".
std::string dayPath(const base::Instant& t);

// The front page's "previous": the day path of the date, in the local zone, of the instant
// exactly 24 hours before `now`. Around daylight-saving changes that can be today or the day
// before yesterday.
std::string frontDayBefore(const base::Instant& now, ZoneFn zone = base::InLocalZone);

// The links of the day page of `day` (midnight UTC of the requested date).
struct DayLinks {
  std::string previous;  // the day path of the date before
  std::string next;      // the day path of the date after, or "/" when that is today locally
};
DayLinks dayLinks(const base::Instant& day, const base::Instant& now,
                  ZoneFn zone = base::InLocalZone);

// "Davnopis na dan 2022-03-05" for the date of `day` in its own offset.
std::string dayTitle(const base::Instant& day);

}  // namespace server
