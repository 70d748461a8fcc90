// Quoting arbitrary bytes for one-line messages.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `text` between double quotes with `"` and `\` escaped, and control bytes, invalid UTF-8,
// invisible and line or paragraph separators written as \n, \xNN or \uNNNN: the result is
// printable ASCII plus valid, printable UTF-8 and never holds a line end.
//   Quote("a\"b\n") == R"("a\"b\n")"
std::string Quote(std::string_view text);

}  // namespace base
