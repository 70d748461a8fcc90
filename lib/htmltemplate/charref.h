// Character references in attribute values, decoded as far as the escaper needs to read static
// URL text the way the browser does.
#pragma once

#include <string>
#include <string_view>

namespace htmltemplate {

// Appends `text`, a piece of an attribute value, to `out` with its character references
// decoded; a reference to a character outside ASCII comes out as the byte 0x80, since only ASCII
// decides a URL's scheme and parts. Returns false when `text` ends where a reference may
// still be going on ("&col", "&#5"), so that what follows it could change the decoding; the
// text is then decoded as if it ended the value.
//   DecodeAttributeText("javascript&colon;x", out);  // out == "javascript:x"
bool DecodeAttributeText(std::string_view text, std::string& out);

}  // namespace htmltemplate
