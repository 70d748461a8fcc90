// Character references: decoding them as an HTML parser does, and recognising complete ones;
// and the UTF-8 forms they decode to.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace htmlread {

// Where a reference stands: browsers read a legacy name without ";" differently in the two.
enum class RefPlace { Text, Attribute };

// Decodes the character reference at the start of `in` (which begins with "&") the way an
// HTML parser does in `place`: numeric references with or without ";" (0, surrogates and
// values above U+10FFFF become U+FFFD, 0x80-0x9F the windows-1252 characters), names from the
// standard's full table, the longest that matches, the legacy ones also without ";" (except in
// an attribute value before "=" or a letter or digit). Appends the characters as UTF-8 to
// `out` and returns the length read, or returns 0 and appends nothing when the "&" is a plain
// character. Reads at most a few dozen bytes, whatever follows.
//   DecodeRef("&copy 2024", RefPlace::Text, out);  // appends "©", returns 5
size_t DecodeRef(std::string_view in, RefPlace place, std::string& out);

// Appends `text`, a piece of an attribute value, to `out` with its character references
// decoded as DecodeRef does in an attribute. Returns false when `text` ends where a reference
// may still be going on ("&col", "&#5", "&"), so that what follows it could change the
// decoding; the text is then decoded as if it ended the value.
//   DecodeAttributeText("javascript&colon;x", out);  // out == "javascript:x", true
bool DecodeAttributeText(std::string_view text, std::string& out);

// Length of the complete reference ("&name;" with a name of the table, "&#123;", "&#x1F;") at
// the start of `in`, which begins with "&", or 0 when it starts none.
size_t CompleteRefLength(std::string_view in);

// Appends the UTF-8 form of `code`; U+FFFD for surrogates and values above U+10FFFF.
void AppendUtf8(char32_t code, std::string& out);

// Length of the valid UTF-8 sequence at the start of `in` (non-empty, first byte >= 0x80),
// or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view in);

}  // namespace htmlread
