#include "lib/base/time.h"

#include <time.h>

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

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void appendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int64_t year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return days[month - 1];
}

// Eras of 400 years repeat exactly, so the date is reduced to a day of its era.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = floorDiv(y, 400);
  const int64_t yearOfEra = y - era * 400;
  const int64_t m = month;
  const int64_t dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  const int64_t z = days + 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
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
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(c.year),
                              c.month, c.day);
  return std::string(buf, static_cast<size_t>(n));
}

int32_t MinuteOffset(int32_t offset) {
  const int32_t sign = offset < 0 ? -1 : 1;
  return sign * ((sign * offset + 30) / 60 * 60);
}

std::string FormatRFC3339(Instant t) {
  t.offset = MinuteOffset(t.offset);
  const CivilTime c = ToCivil(t);
  std::string out = DateText(t);
  out.push_back('T');
  appendTwo(out, c.hour);
  out.push_back(':');
  appendTwo(out, c.minute);
  out.push_back(':');
  appendTwo(out, c.second);
  if (c.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", c.nanos);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (t.offset == 0) {
    out.push_back('Z');
    return out;
  }
  int off = t.offset;
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  appendTwo(out, off / 3600);
  out.push_back(':');
  appendTwo(out, off / 60 % 60);
  return out;
}

void NormalizeZoneSetting() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return;
  std::string_view name(tz);
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (!name.empty() && name.front() == '/') {
    setenv("TZ", std::string(name).c_str(), 1);
    tzset();
    return;
  }
  const char* dir = std::getenv("TZDIR");
  const std::filesystem::path file =
      std::filesystem::path(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") /
      std::string(name);
  std::error_code ec;
  const bool known = !name.empty() && name.find("..") == std::string_view::npos &&
                     std::filesystem::is_regular_file(file, ec);
  setenv("TZ", known ? std::string(name).c_str() : "UTC", 1);
  tzset();
}

Instant Now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  Instant t;
  t.seconds = floorDiv(nanos, NanosPerSecond);
  t.nanos = static_cast<int32_t>(nanos - t.seconds * NanosPerSecond);
  t.set = true;
  return t;
}

Instant InLocalZone(Instant t) {
  const time_t secs = static_cast<time_t>(t.seconds);
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) {
    t.offset = 0;
    return t;
  }
  t.offset = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

}  // namespace base
