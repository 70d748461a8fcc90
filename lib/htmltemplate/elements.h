// The elements whose tags change how the escaper reads on, by name.
#pragma once

#include <string_view>

#include "lib/htmltemplate/context.h"

namespace htmltemplate {

// The element a tag named `name` (any letter case) stands for, in HTML content or (`foreign`)
// inside svg or MathML; Element::None for all others.
Element ElementNamed(std::string_view name, bool foreign);

// The lower-case tag name of `e` ("" for None and Breakout).
std::string_view ElementName(Element e);

}  // namespace htmltemplate
