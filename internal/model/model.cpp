/*
 * Makes the texts a page shows for an article's age and its source. FillDisplayFields stores both
 * in the record and works from CreatedAt and SourceId, so those must be set before the call.
 * AgeText measures the span once and picks minutes, hours or the full date from it.
 */
#include "internal/model/model.h"

#include <fmt/format.h>

#include <cmath>

namespace model {
namespace {

constexpr int64_t NanosPerMinute = 60'000'000'000;
constexpr int64_t NanosPerHour = 3'600'000'000'000;

// Whole units truncated toward zero plus the remainder as a fraction, so that large spans keep
// their precision where a single division of a double would not.
double inUnits(int64_t nanos, int64_t unit) {
  // Ninety minutes in hours gives 1 + 0.5 = 1.5; a negative span keeps its sign in both parts.
  return static_cast<double>(nanos / unit) +
         static_cast<double>(nanos % unit) / static_cast<double>(unit);
}

}  // namespace

std::string SourceName(int64_t sourceId) {
  switch (sourceId) {
    case KlixSource:
      return "klix";
    case SrpskainfoSource:
      return "srpskainfo";
    case BljesakSource:
      return "bljesak";
    case AvazSource:
      return "avaz";
    default:
      return "davnopis";
  }
}

std::string AgeText(const base::Instant& createdAt, const base::Instant& now) {
  const int64_t ago = base::SaturatingNanosBetween(createdAt, now);
  const double hours = inUnits(ago, NanosPerHour);
  if (hours < 1.0) {
    const double minutes = inUnits(ago, NanosPerMinute);
    // floor, not truncation: 30 seconds ahead is -0.5 minutes and prints as -1.
    return fmt::format("Prije {} minuta.", static_cast<int64_t>(std::floor(minutes)));
  }
  // Exactly 24 hours still prints as hours; anything longer shows the date.
  if (hours > 24.0) {
    const base::CivilTime c = base::ToCivil(createdAt);
    return fmt::format("{:02d}.{:02d}.{:04d}. {:02d}:{:02d}:{:02d}", c.day, c.month, c.year, c.hour,
                       c.minute, c.second);
  }
  return fmt::format("Prije {} sati.", static_cast<int64_t>(std::floor(hours)));
}

void FillDisplayFields(DisplayArticle& article, const base::Instant& now) {
  article.FormatedCreatedAt = AgeText(article.CreatedAt, now);
  article.SourceName = SourceName(article.SourceId);
}

}  // namespace model
