// Instants with the UTC offset they are presented in, civil-date arithmetic in the proleptic
// Gregorian calendar, and the process's local zone. Pure functions except Now and LocalOffset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

// A point in time, and the offset from UTC that its wall-clock reading is given in.
// The zero instant (`set` false) is "no time set"; its other fields are zero.
struct Instant {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z, any year (negative before 1970)
  int32_t nanos = 0;    // 0 to 999'999'999, added to `seconds`
  int32_t offset = 0;   // seconds east of UTC, e.g. 3600 for +01:00
  bool set = false;

  friend bool operator==(const Instant&, const Instant&) = default;
};

// A wall-clock reading. `year` is astronomical: 0 is 1 BC, -1 is 2 BC.
struct CivilTime {
  int64_t year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to DaysInMonth
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanos = 0;
};

bool IsLeapYear(int64_t year);
int DaysInMonth(int64_t year, int month);

// Days since 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil(int64_t year, int month, int day);
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day);

// The wall-clock reading of `t` in its own offset.
CivilTime ToCivil(const Instant& t);
// The instant whose reading at `offset` seconds east of UTC is `c` (`set` is true).
Instant FromCivil(const CivilTime& c, int32_t offset);

// `later - earlier` in nanoseconds, held at the int64 range when it does not fit.
int64_t SaturatingNanosBetween(const Instant& earlier, const Instant& later);

// "2022-03-05" for the civil date of `t` in its own offset (years outside 0..9999 are written
// with as many digits as they need, and a sign before negative years).
std::string DateText(const Instant& t);
// `offset` rounded to the nearest whole minute (halves away from zero), as RFC 3339 writes it.
int32_t MinuteOffset(int32_t offset);

// RFC 3339 with the instant's own offset (rounded to whole minutes: the instant is presented
// in that offset) and fractional seconds only when non-zero:
// "2022-03-05T14:07:09+01:00", "2022-03-05T13:07:09.5Z".
std::string FormatRFC3339(Instant t);

// The room WriteRFC3339 may need.
inline constexpr size_t RFC3339Size = 48;
// FormatRFC3339 written into `out` (RFC3339Size bytes) with at most `fractionDigits` (0 to 9)
// digits of the fraction; returns the length. Allocates nothing.
size_t WriteRFC3339(Instant t, int fractionDigits, char* out);

// Makes TZ mean what the site promises before any thread reads it: unset stays unset
// (/etc/localtime), a leading ":" is dropped, a value starting with "/" names a zone file, and
// any other value must name a file of the zone database (TZDIR, else /usr/share/zoneinfo);
// anything else, POSIX rule strings such as "UTC-3" included, becomes UTC. Not thread-safe.
void NormalizeZoneSetting();

// The wall clock now, with offset zero.
Instant Now();
// `t` presented in the process's local zone (TZ, else /etc/localtime; see localtime_r(3)).
Instant InLocalZone(Instant t);

}  // namespace base
