// Character references: recognising them in text and decoding them in attribute values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace htmlsanitize {

// Length of the complete reference ("&name;", "&#123;", "&#x1F;") at the start of `in`, which
// begins with "&", or 0 when it starts none.
size_t CompleteRefLength(std::string_view in);

// Decodes the reference at the start of `in` (which begins with "&") the way browsers do in an
// attribute value: numeric references with or without ";", named ones with ";". Appends the
// character as UTF-8 to `out` and returns the length read, or returns 0 and appends nothing when
// the "&" is a plain character (also for names this decoder does not know).
size_t DecodeRef(std::string_view in, std::string& out);

// Appends the UTF-8 form of `code`; U+FFFD for surrogates and values above U+10FFFF.
void AppendUtf8(char32_t code, std::string& out);

// Length of the valid UTF-8 sequence at the start of `in` (non-empty, first byte >= 0x80),
// or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view in);

}  // namespace htmlsanitize
