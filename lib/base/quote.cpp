#include "lib/base/quote.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace base {
namespace {

// Writes the highest digit first: 0x2028 with four digits uses shifts 12, 8, 4 and 0 and gives
// "2028".
void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 0xf]);
}

// Length of the valid UTF-8 sequence at `s[i]` (2 to 4) and its code point, or 0.
size_t utf8Sequence(std::string_view s, size_t i, uint32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  size_t len;
  uint32_t min;
  // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
  // character.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 A8 starts as 2, becomes 0x80 and ends as 0x2028.
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  // Rejects a value that a shorter sequence could hold, one beyond Unicode's last code point, and
  // the surrogates, none of which is valid UTF-8.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Code points that are valid but invisible or that end a line in some reader.
bool escapedCodePoint(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2069) || cp == 0xfeff;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            appendHex(out, c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = utf8Sequence(text, i, cp);
    // Only one byte is consumed, so decoding starts afresh at the next and a valid character after
    // a stray byte is still shown whole.
    if (len == 0) {
      out += "\\x";
      appendHex(out, c, 2);
      ++i;
    } else if (escapedCodePoint(cp)) {
      out += "\\u";
      appendHex(out, cp, 4);
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
  return out;
}

// `most` counts bytes of the text before escaping, so the quoted result can be longer. The suffix
// gives the full size of the text.
std::string QuoteShort(std::string_view text, size_t most) {
  if (text.size() <= most) return Quote(text);
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // A cut inside a UTF-8 sequence moves back to its first byte, so that the quote does not
  // show the sequence's first half as stray bytes.
  size_t cut = most;
  size_t start = cut;
  while (start > 0 && cut - start < 3 && (byte(start) & 0xc0) == 0x80) --start;
  // Moves the cut only when a lead byte was found. With the bytes 61 C3 A9 and `most` 2, the cut
  // falls on A9, `start` steps back to C3, and the result is "a"... (3 bytes). A cut already on a
  // character's first byte stays where it is.
  if (byte(start) >= 0xc0) cut = start;
  return Quote(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace base
