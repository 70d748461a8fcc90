// Runs an escaped template: a walk over its tree that writes into one output text.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/htmltemplate/analyze.h"
#include "lib/htmltemplate/htmltemplate.h"

namespace htmltemplate {

// Executes `root` with `.` and `$` set to `data`, appending to `out`. Errors read
// "template: FILE:LINE: reason"; the output written before an error stays in `out`.
base::Error Run(const Instance& root, const Value& data, std::string& out);

}  // namespace htmltemplate
