#include "lib/htmlread/charref.h"

#include <algorithm>
#include <cstdint>

#include "lib/base/ascii.h"
#include "lib/htmlread/named_refs.h"

namespace htmlread {
namespace {

// The longest name of the table, without its ";".
constexpr size_t LongestName = 31;
// The longest legacy name, which may stand without ";".
constexpr size_t LongestLegacyName = 6;

// The table entry named exactly `name` (not empty), or null.
const NamedRef* findName(std::string_view name) {
  const unsigned char c = static_cast<unsigned char>(name[0]);
  const NamedRef* begin = NamedRefs + NamedRefFirst[c];
  const NamedRef* end = NamedRefs + NamedRefFirst[c + 1];
  const NamedRef* it = std::lower_bound(
      begin, end, name, [](const NamedRef& r, std::string_view n) { return r.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

// Numeric references to 0x80-0x9F mean windows-1252 characters in browsers.
constexpr char16_t C1Replacements[32] = {
    0x20AC, 0x81,   0x201A, 0x192,  0x201E, 0x2026, 0x2020, 0x2021, 0x2C6,  0x2030, 0x160,
    0x2039, 0x152,  0x8D,   0x17D,  0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x2DC,  0x2122, 0x161,  0x203A, 0x153,  0x9D,   0x17E,  0x178,
};

// Reads the digits of a numeric reference from in[i]; returns the end and sets `code`, capped
// so that long runs of digits cannot overflow.
size_t readNumber(std::string_view in, size_t i, bool hex, char32_t& code) {
  uint32_t v = 0;
  for (; i < in.size() && (hex ? base::IsHexDigit(in[i]) : base::IsDigit(in[i])); ++i) {
    v = v * (hex ? 16 : 10) + static_cast<uint32_t>(hex ? base::HexValue(in[i]) : in[i] - '0');
    if (v > 0x10FFFF) v = 0x110000;
  }
  code = v;
  return i;
}

size_t decodeNumber(std::string_view in, std::string& out) {
  size_t i = 2;
  bool hex = i < in.size() && (in[i] == 'x' || in[i] == 'X');
  if (hex) ++i;
  char32_t code = 0;
  size_t end = readNumber(in, i, hex, code);
  if (end == i) return 0;
  if (end < in.size() && in[end] == ';') ++end;
  if (code == 0) code = 0xFFFD;
  if (code >= 0x80 && code <= 0x9F) code = C1Replacements[code - 0x80];
  AppendUtf8(code, out);
  return end;
}

// The legacy name `name` (at most 6 letters), or null: a few integer comparisons.
const NamedRef* findLegacy(std::string_view name) {
  const uint64_t k = LegacyKey(name);
  const uint64_t* end = LegacyKeys + LegacyRefCount;
  const uint64_t* it = std::lower_bound(LegacyKeys, end, k);
  return it != end && *it == k ? &NamedRefs[LegacyRefs[it - LegacyKeys]] : nullptr;
}

}  // namespace

size_t DecodeRef(std::string_view in, RefPlace place, std::string& out) {
  if (in.size() > 1 && in[1] == '#') return decodeNumber(in, out);
  // Only the first LongestName + 1 letters and digits can matter: a longer run has no entry.
  size_t run = 1;
  while (run < in.size() && run <= LongestName + 1 && base::IsAlnum(in[run])) ++run;
  if (run == 1) return 0;
  if (run < in.size() && in[run] == ';' && run - 1 <= LongestName) {
    if (const NamedRef* r = findName(in.substr(1, run))) {
      out.append(r->value);
      return run + 1;
    }
  }
  for (size_t n = std::min(run - 1, LongestLegacyName); n >= 2; --n) {
    const NamedRef* r = findLegacy(in.substr(1, n));
    if (r == nullptr) continue;
    // In an attribute value "&copy=1" or "&copyx" is left as written, for old URLs' sake.
    if (place == RefPlace::Attribute && 1 + n < in.size() &&
        (in[1 + n] == '=' || base::IsAlnum(in[1 + n]))) {
      return 0;
    }
    out.append(r->value);
    return 1 + n;
  }
  return 0;
}

bool DecodeAttributeText(std::string_view text, std::string& out) {
  bool complete = true;
  size_t i = 0;
  while (i < text.size()) {
    const size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    // Where the text ends inside the run of a reference, more of it could follow.
    size_t run = amp + 1;
    if (run < text.size() && text[run] == '#') {
      ++run;
      const bool hex = run < text.size() && (text[run] == 'x' || text[run] == 'X');
      if (hex) ++run;
      while (run < text.size() && (hex ? base::IsHexDigit(text[run]) : base::IsDigit(text[run])))
        ++run;
    } else {
      while (run < text.size() && base::IsAlnum(text[run])) ++run;
    }
    if (run == text.size()) complete = false;
    const size_t n = DecodeRef(text.substr(amp), RefPlace::Attribute, out);
    if (n == 0) out.push_back('&');
    i = amp + (n == 0 ? 1 : n);
  }
  return complete;
}

size_t CompleteRefLength(std::string_view in) {
  size_t i = 1;
  if (i < in.size() && in[i] == '#') {
    ++i;
    bool hex = i < in.size() && (in[i] == 'x' || in[i] == 'X');
    if (hex) ++i;
    size_t start = i;
    while (i < in.size() && (hex ? base::IsHexDigit(in[i]) : base::IsDigit(in[i]))) ++i;
    if (i == start) return 0;
    return i < in.size() && in[i] == ';' ? i + 1 : 0;
  }
  while (i < in.size() && i <= LongestName + 1 && base::IsAlnum(in[i])) ++i;
  if (i == 1 || i >= in.size() || in[i] != ';') return 0;
  return findName(in.substr(1, i)) ? i + 1 : 0;
}

void AppendUtf8(char32_t code, std::string& out) {
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

size_t Utf8SequenceLength(std::string_view in) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  unsigned char b = byte(0);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (in.size() < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return len;
}

}  // namespace htmlread
