/*
 * Converts between seconds since 1970 and calendar readings, and writes them as text. ToCivil adds
 * the offset, splits the sum into a day number and a second of the day, and leaves the date to
 * CivilFromDays; FromCivil goes the other way through DaysFromCivil. Both text writers start from
 * ToCivil. The process's TZ is the one shared state: NormalizeZoneSetting rewrites it, and
 * InLocalZone's result depends on it.
 */
#include "lib/base/time.h"

#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string_view>

namespace base {
namespace {

constexpr int64_t SecondsPerDay = 86400;
constexpr int64_t NanosPerSecond = 1'000'000'000;

// Rounds down where C++ division truncates toward zero: floorDiv(-1, 86400) is -1, not 0, so what
// remains is second 86399 of the day before.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int64_t year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  // Indexes the table unchecked, so `month` must be 1 to 12.
  return days[month - 1];
}

// Eras of 400 years repeat exactly, so the date is reduced to a day of its era.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Years run from March here, which puts the leap day last, where it shifts no other month.
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = floorDiv(y, 400);
  const int64_t yearOfEra = y - era * 400;
  const int64_t m = month;
  // Days before a month counted from March: 0 for March, (153 + 2) / 5 = 31 for April, (306 + 2) /
  // 5 = 61 for May.
  const int64_t dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  const int64_t z = days + 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t dayOfEra = z - era * 146097;
  // Takes out the leap days before dividing by 365. On the era's last day, 146096 - 100 + 4 - 1 =
  // 145999 gives year 399; without the last term 146000 would give 400.
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Inverts the month formula: day 31 gives 157 / 153 = 1, April. Values 10 and 11 are January and
  // February, which belong to the next civil year.
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  *day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

CivilTime ToCivil(const Instant& t) {
  const int64_t local = t.seconds + t.offset;
  const int64_t days = floorDiv(local, SecondsPerDay);
  const int64_t secondOfDay = local - days * SecondsPerDay;
  CivilTime c;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(secondOfDay / 3600);
  c.minute = static_cast<int>(secondOfDay / 60 % 60);
  c.second = static_cast<int>(secondOfDay % 60);
  c.nanos = t.nanos;
  return c;
}

Instant FromCivil(const CivilTime& c, int32_t offset) {
  const int64_t days = DaysFromCivil(c.year, c.month, c.day);
  Instant t;
  t.seconds = days * SecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second - offset;
  t.nanos = c.nanos;
  t.offset = offset;
  t.set = true;
  return t;
}

int64_t SaturatingNanosBetween(const Instant& earlier, const Instant& later) {
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  // Seconds of any representable year fit easily; only the nanosecond product can overflow.
  const __int128 nanos = static_cast<__int128>(later.seconds - earlier.seconds) * NanosPerSecond +
                         (later.nanos - earlier.nanos);
  if (nanos > max) return max;
  if (nanos < min) return min;
  return static_cast<int64_t>(nanos);
}

std::string DateText(const Instant& t) {
  const CivilTime c = ToCivil(t);
  // A 64-bit year takes at most 20 characters with its sign, so the whole date fits and `n` is its
  // true length.
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(c.year),
                              c.month, c.day);
  return std::string(buf, static_cast<size_t>(n));
}

int32_t MinuteOffset(int32_t offset) {
  const int32_t sign = offset < 0 ? -1 : 1;
  // Rounding the magnitude treats both signs alike: 1172 becomes 1200 and -1172 becomes -1200.
  return sign * ((sign * offset + 30) / 60 * 60);
}

namespace {

// `v` must be 0 to 99; returns the position after the two digits.
char* twoDigits(char* p, int v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

}  // namespace

size_t WriteRFC3339(Instant t, int fractionDigits, char* start) {
  // Must come before ToCivil, so that the digits and the printed offset still name the same
  // instant.
  t.offset = MinuteOffset(t.offset);
  const CivilTime c = ToCivil(t);
  char* p = start;
  if (c.year >= 0 && c.year <= 9999) {
    p = twoDigits(p, static_cast<int>(c.year / 100));
    p = twoDigits(p, static_cast<int>(c.year % 100));
  } else {
    p = std::to_chars(p, start + 24, c.year).ptr;
  }
  *p++ = '-';
  p = twoDigits(p, c.month);
  *p++ = '-';
  p = twoDigits(p, c.day);
  *p++ = 'T';
  p = twoDigits(p, c.hour);
  *p++ = ':';
  p = twoDigits(p, c.minute);
  *p++ = ':';
  p = twoDigits(p, c.second);
  // The fraction cut to `fractionDigits`, without trailing zeros.
  int digits = fractionDigits;
  int32_t n = c.nanos;
  for (int i = 9; i > fractionDigits; --i) n /= 10;
  // A zero fraction runs `digits` down to 0, and then no point is written either.
  while (digits > 0 && n % 10 == 0) {
    n /= 10;
    --digits;
  }
  if (digits > 0) {
    *p++ = '.';
    // Filled from the right to keep leading zeros: 5'000'000 nanoseconds with nine digits allowed
    // leaves n = 5 and digits = 3, written as ".005".
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    p += digits;
  }
  if (t.offset == 0) {
    *p++ = 'Z';
  } else {
    const int off = t.offset < 0 ? -t.offset : t.offset;
    *p++ = t.offset < 0 ? '-' : '+';
    p = twoDigits(p, off / 3600 % 100);
    *p++ = ':';
    p = twoDigits(p, off / 60 % 60);
  }
  return static_cast<size_t>(p - start);
}

std::string FormatRFC3339(Instant t) {
  char buf[RFC3339Size];
  return std::string(buf, WriteRFC3339(t, 9, buf));
}

void NormalizeZoneSetting() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return;
  std::string_view name(tz);
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (!name.empty() && name.front() == '/') {
    // `name` points into the environment, which setenv may change, so it is copied first.
    setenv("TZ", std::string(name).c_str(), 1);
    tzset();
    return;
  }
  const char* dir = std::getenv("TZDIR");
  const std::filesystem::path file =
      std::filesystem::path(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") /
      std::string(name);
  std::error_code ec;
  // The error_code overload makes a failed lookup count as unknown instead of throwing. A name
  // with ".." is refused even if the file exists.
  const bool known = !name.empty() && name.find("..") == std::string_view::npos &&
                     std::filesystem::is_regular_file(file, ec);
  setenv("TZ", known ? std::string(name).c_str() : "UTC", 1);
  // localtime_r need not reread TZ itself, so the new value is loaded here.
  tzset();
}

Instant Now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  Instant t;
  // Rounding down keeps `nanos` non-negative even for a clock set before 1970.
  t.seconds = floorDiv(nanos, NanosPerSecond);
  t.nanos = static_cast<int32_t>(nanos - t.seconds * NanosPerSecond);
  t.set = true;
  return t;
}

Instant InLocalZone(Instant t) {
  const time_t secs = static_cast<time_t>(t.seconds);
  struct tm tm {};
  // Fails when the year does not fit `tm`; the instant is then presented in UTC.
  if (localtime_r(&secs, &tm) == nullptr) {
    t.offset = 0;
    return t;
  }
  t.offset = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

}  // namespace base
