// Follows static template text through HTML as the browser's tokenizer reads it, with enough of
// the tree builder to know which tags change the way it reads on.
#pragma once

#include <string_view>

#include "lib/htmltemplate/context.h"

namespace htmltemplate {

// The context after static text `text` that starts in `c`.
//   Advance(Context{}, "<a href=\"").state == State::AttrValue
Context Advance(Context c, std::string_view text);

}  // namespace htmltemplate
