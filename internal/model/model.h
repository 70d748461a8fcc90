// The article record as pages show it, the portals' source ids and the display texts.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/time.h"

namespace model {

inline constexpr int64_t KlixSource = 1;
inline constexpr int64_t SrpskainfoSource = 2;
inline constexpr int64_t BljesakSource = 3;
inline constexpr int64_t AvazSource = 4;

// One article as a page shows it. A plain value: copies share nothing. The zero record has
// every field zero or empty and the zero instant.
struct DisplayArticle {
  int64_t ID = 0;
  std::string Title;
  std::string Content;  // HTML as the portal sent it; pages clean it before showing it
  std::string Slug;
  std::string OriginalUrl;
  int64_t SourceId = 0;
  base::Instant CreatedAt;
  std::string FormatedCreatedAt;  // the age text
  std::string SourceName;

  friend bool operator==(const DisplayArticle&, const DisplayArticle&) = default;
};

// "klix", "srpskainfo", "bljesak" or "avaz" for ids 1 to 4; "davnopis" for any other id.
std::string SourceName(int64_t sourceId);

// The age text of an article created at `createdAt`, seen at `now`:
// "Prije %d minuta." under an hour (negative spans too), "Prije %d sati." from one hour up to
// and including 24, else the creation time in its own offset as "05.03.2022. 14:07:09".
std::string AgeText(const base::Instant& createdAt, const base::Instant& now);

// Sets FormatedCreatedAt (for `now`) and SourceName of `article`; nothing else changes.
void FillDisplayFields(DisplayArticle& article, const base::Instant& now);

}  // namespace model
