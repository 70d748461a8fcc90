// The functions templates call by name, and the plain text form of printed values.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/htmltemplate/htmltemplate.h"
#include "lib/htmltemplate/node.h"

namespace htmltemplate {

// Room for the text of any scalar value that is not text itself.
struct ScalarBuffer {
  char bytes[64];
};

// The text that printing `v` gives (null: empty; an instant: RFC 3339 with its own offset, the
// zero instant: empty), pointing into `v` or `buffer`; false for a list, map or record.
bool ScalarText(const Value& v, ScalarBuffer& buffer, std::string_view& text);

// Calls `f` (any function but `and` and `or`, which the executor evaluates lazily) with `args`.
// On failure the error text is the reason alone, without a place.
base::Error CallFunc(Func f, std::string_view name, std::span<const Value> args, Value& result);

}  // namespace htmltemplate
