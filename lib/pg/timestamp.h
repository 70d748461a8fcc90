// Timestamps as the server writes them with DateStyle ISO, read into instants.
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "lib/base/time.h"

namespace pg {

// "2022-03-05 14:07:09.5+05:45", "+00:53:28", "12345-01-01 00:00:00+00", "0044-03-15 …+00 BC":
// the instant with the offset the server sent. infinity and anything else unreadable fail.
base::Result<base::Instant> ParseTimestampTz(std::string_view text);

// A timestamp without time zone: its wall-clock reading taken at offset zero.
base::Result<base::Instant> ParseTimestamp(std::string_view text);

}  // namespace pg
