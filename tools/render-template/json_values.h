// JSON documents as template values, for previewing templates with sample data.
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "lib/htmltemplate/htmltemplate.h"

namespace rendertemplate {

// The value of JSON text `json`: objects become maps, arrays lists, strings text, integers
// integers, other numbers doubles; {"$html": "..."} is trusted HTML and
// {"$time": "2022-03-05T14:07:09+01:00"} an instant with that offset. The value owns its data.
// On error (bad JSON, nesting deeper than 100 levels, a bad $time) the value is null.
base::Result<htmltemplate::Value> ValueFromJSON(std::string_view json);

// The instant of an RFC 3339 time such as "2022-03-05T14:07:09.5+01:00" or "...Z".
base::Result<base::Instant> ParseRFC3339(std::string_view text);

}  // namespace rendertemplate
