// ASCII character classes and letter case, and white space as each grammar the site reads
// defines it. Bytes only: no locale, and no byte from 0x80 up is a letter, digit or space.
#pragma once

#include <string_view>

namespace base {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAlnum(char c) { return IsDigit(c) || IsAlpha(c); }

// The value 0 to 15 of a hex digit in either case, or -1 for any other byte.
//   HexValue('7') == 7;  HexValue('b') == 11;  HexValue('G') == -1
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHexDigit(char c) { return HexValue(c) >= 0; }

// `c` with A to Z made a to z; every other byte as it is.
constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether `a` and `b` are equal with ASCII letter case ignored; other bytes compare exactly.
//   EqualFold("Content-Length", "content-length") == true
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// Whether `s` starts with `prefix`, ASCII letter case ignored.
constexpr bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// White space, named by the grammar that defines it, so that each caller says whose rule it
// follows (two grammars may agree on the set).
//
// HTTP's OWS, RWS and BWS (RFC 9110 section 5.6.3): space and horizontal tab.
constexpr bool IsHTTPSpace(char c) { return c == ' ' || c == '\t'; }
// C's isblank, the blanks between the words of a line of /etc/hosts: space and tab.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// HTML's ASCII whitespace (WHATWG Infra), which the MIME sniffing standard also skips: tab,
// line feed, form feed, carriage return and space. No vertical tab.
constexpr bool IsHTMLSpace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
// C's isspace in the "C" locale, which separates the settings of a libpq connection string:
// HTML's white space and the vertical tab.
constexpr bool IsCSpace(char c) { return IsHTMLSpace(c) || c == '\v'; }

// `s` without the HTTP white space (IsHTTPSpace) at either end.
constexpr std::string_view TrimHTTPSpace(std::string_view s) {
  while (!s.empty() && IsHTTPSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsHTTPSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace base
