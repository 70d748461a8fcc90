/*
 * Reads a timestamp text in one pass from left to right and turns it into an instant. parse drives
 * a Scanner over date, time, optional fraction, zone and optional BC mark, then checks the ranges
 * and hands the fields to base::FromCivil. ParseTimestampTz demands a zone; ParseTimestamp accepts
 * none and uses offset zero.
 */
#include "lib/pg/timestamp.h"

#include <string>

#include "lib/base/ascii.h"

namespace pg {
namespace {

// A cursor over the text. take and takeText move only on a match, but digits keeps what it
// consumed even when it fails, so a caller must give up then.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool peekIs(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool takeText(std::string_view t) {
    if (s_.substr(i_).starts_with(t)) {
      i_ += t.size();
      return true;
    }
    return false;
  }
  // Reads between `min` and `max` digits; false when fewer than `min` are there.
  bool digits(int min, int max, int64_t& out, int* count = nullptr) {
    int n = 0;
    out = 0;
    while (n < max && i_ < s_.size() && base::IsDigit(s_[i_])) {
      out = out * 10 + (s_[i_] - '0');
      ++i_;
      ++n;
    }
    if (count) *count = n;
    return n >= min;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

base::Result<base::Instant> parse(std::string_view text, bool withZone) {
  // Made only on failure: this runs for every timestamp of every row.
  auto bad = [text] {
    return base::Error::Failure("cannot read timestamp \"" + std::string(text.substr(0, 64)) +
                                "\"");
  };
  Scanner s(text);
  int64_t year, month, day, hour, minute, second;
  // Years reach 294276 on the server; more digits than that cannot be a timestamp.
  if (!s.digits(4, 7, year) || !s.take('-') || !s.digits(2, 2, month) || !s.take('-') ||
      !s.digits(2, 2, day) || !s.take(' ') || !s.digits(2, 2, hour) || !s.take(':') ||
      !s.digits(2, 2, minute) || !s.take(':') || !s.digits(2, 2, second)) {
    return {{}, bad()};
  }
  int64_t nanos = 0;
  if (s.take('.')) {
    int count = 0;
    if (!s.digits(1, 9, nanos, &count)) return {{}, bad()};
    // Scales the fraction to nanoseconds: ".5" reads as 5 with count 1, and eight steps make
    // 500000000.
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  int64_t offset = 0;
  if (withZone) {
    int sign = 0;
    if (s.take('+'))
      sign = 1;
    else if (s.take('-'))
      sign = -1;
    else
      return {{}, bad()};
    int64_t oh = 0, om = 0, os = 0;
    if (!s.digits(2, 2, oh)) return {{}, bad()};
    if (s.take(':')) {
      if (!s.digits(2, 2, om)) return {{}, bad()};
      if (s.take(':') && !s.digits(2, 2, os)) return {{}, bad()};
    }
    // Bounds the offset to 57599 seconds either way, well inside the int32_t it is cast to below.
    if (oh > 15 || om > 59 || os > 59) return {{}, bad()};
    // "-03:30" gives -(3 * 3600 + 30 * 60) = -12600.
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  if (s.takeText(" BC")) {
    // There is no year 0 BC. 1 BC becomes year 0, and 44 BC becomes -43.
    if (year == 0) return {{}, bad()};
    year = 1 - year;
  }
  // The month is tested before DaysInMonth is called with it, and the year is already converted
  // from BC. done() refuses leftover text, such as a zone given to ParseTimestamp.
  if (!s.done() || month < 1 || month > 12 || day < 1 ||
      day > base::DaysInMonth(year, int(month)) || hour > 23 || minute > 59 || second > 59) {
    return {{}, bad()};
  }
  base::CivilTime c;
  c.year = year;
  c.month = int(month);
  c.day = int(day);
  c.hour = int(hour);
  c.minute = int(minute);
  c.second = int(second);
  c.nanos = int32_t(nanos);
  return {base::FromCivil(c, int32_t(offset)), {}};
}

}  // namespace

base::Result<base::Instant> ParseTimestampTz(std::string_view text) { return parse(text, true); }

base::Result<base::Instant> ParseTimestamp(std::string_view text) { return parse(text, false); }

}  // namespace pg
