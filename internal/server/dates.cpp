/*
 * Reads days and article ids from path text and builds the day paths, links and title. Days are
 * counted in seconds since 1970-01-01 UTC, so a neighbouring date is one step of 86400. parseDay
 * gives midnight at offset zero, the form dayLinks expects; the zone is applied only to instants
 * derived from the clock.
 */
#include "internal/server/dates.h"

#include <limits>

#include "lib/base/ascii.h"
#include "lib/base/quote.h"

namespace server {
namespace {

constexpr int64_t SecondsPerDay = 86400;

// Reads exactly `n` ASCII digits at `pos`; false (and `pos` unchanged) when they are not there.
bool readDigits(std::string_view text, size_t& pos, size_t n, int& out) {
  // The callers move `pos` only past characters they have matched, so it never exceeds the size
  // and the subtraction cannot wrap.
  if (text.size() - pos < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (!base::IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  // Moved only after a full match, so a refusal quotes the field from its start: "2022-3-5" fails
  // at position 5 and quotes "3-5".
  pos += n;
  out = v;
  return true;
}

base::Result<base::Instant> refused(std::string_view text, std::string why) {
  return {base::Instant{},
          base::Error::Failure("parsing time " + base::QuoteShort(text) + ": " + why)};
}

std::string cannotParse(std::string_view rest, std::string_view as) {
  return "cannot parse " + base::QuoteShort(rest) + " as " + std::string(as);
}

}  // namespace

base::Result<base::Instant> parseDay(std::string_view text) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0;
  const auto dash = [&]() {
    if (pos < text.size() && text[pos] == '-') {
      ++pos;
      return true;
    }
    return false;
  };
  if (!readDigits(text, pos, 4, year)) {
    return refused(text, cannotParse(text.substr(pos), "year (four digits)"));
  }
  if (!dash()) return refused(text, cannotParse(text.substr(pos), "\"-\""));
  if (!readDigits(text, pos, 2, month)) {
    return refused(text, cannotParse(text.substr(pos), "month (two digits)"));
  }
  if (month < 1 || month > 12) return refused(text, "month out of range");
  if (!dash()) return refused(text, cannotParse(text.substr(pos), "\"-\""));
  if (!readDigits(text, pos, 2, day)) {
    return refused(text, cannotParse(text.substr(pos), "day (two digits)"));
  }
  // The month has been checked by now, so DaysInMonth gets 1 to 12.
  if (day < 1 || day > base::DaysInMonth(year, month)) return refused(text, "day out of range");
  if (pos != text.size()) {
    return refused(text, "extra text " + base::QuoteShort(text.substr(pos)) + " after the date");
  }
  base::Instant t;
  t.seconds = base::DaysFromCivil(year, month, day) * SecondsPerDay;
  t.set = true;
  return {t, base::Error()};
}

int64_t parseArticleID(std::string_view digits) {
  if (digits.empty()) return -1;
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (const char c : digits) {
    if (!base::IsDigit(c)) return -1;
    const int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With v at 922337203685477580,
    // a 7 still fits and gives INT64_MAX, while an 8 lowers the limit to 922337203685477579 and is
    // refused.
    if (v > (max - d) / 10) return -1;
    v = v * 10 + d;
  }
  return v;
}

std::string dayPath(const base::Instant& t) { return "/dan/" + base::DateText(t); }

std::string frontDayBefore(const base::Instant& now, ZoneFn zone) {
  base::Instant before = now;
  before.seconds -= SecondsPerDay;
  // The zone is asked after the subtraction, so the offset is the one in force a day earlier.
  return dayPath(zone(before));
}

DayLinks dayLinks(const base::Instant& day, const base::Instant& now, ZoneFn zone) {
  base::Instant before = day, after = day;
  before.seconds -= SecondsPerDay;
  after.seconds += SecondsPerDay;
  DayLinks links{dayPath(before), dayPath(after)};
  // Dates are compared as text, each in its own offset: `after` in UTC, now in local time. On 6
  // March only the page of 5 March gets "/".
  if (base::DateText(after) == base::DateText(zone(now))) links.next = "/";
  return links;
}

std::string dayTitle(const base::Instant& day) { return "Davnopis na dan " + base::DateText(day); }

}  // namespace server
