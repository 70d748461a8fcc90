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

// How much of a text QuoteShort quotes: more than any date, slug or name a person would send.
constexpr size_t ShortQuoteBytes = 256;

// Quote for error texts and messages, which must not grow with hostile input: the same as
// Quote for a text of at most `most` bytes; a longer one is cut after `most` bytes (earlier
// when that would split a UTF-8 sequence) and its quote is followed by "... (N bytes)".
//   QuoteShort(std::string(1000, 'a'), 3) == R"("aaa"... (1000 bytes))"
std::string QuoteShort(std::string_view text, size_t most = ShortQuoteBytes);

}  // namespace base
