// The character classes and letter-case folding of HTML's tokenizer, as the escaper uses them.
#pragma once

#include <string_view>

namespace htmltemplate {

// The tokenizer's white space: space, tab, line feed, form feed, carriage return.
inline bool IsHTMLSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
inline bool IsASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline char ASCIILower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `s` is `lowerWant` (in lower case) with ASCII letter case ignored.
inline bool EqualsFolded(std::string_view s, std::string_view lowerWant) {
  if (s.size() != lowerWant.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (ASCIILower(s[i]) != lowerWant[i]) return false;
  }
  return true;
}

// Whether `s` is the start of `lowerWant`, letter case aside.
inline bool PrefixFolded(std::string_view s, std::string_view lowerWant) {
  return s.size() <= lowerWant.size() && EqualsFolded(s, lowerWant.substr(0, s.size()));
}

}  // namespace htmltemplate
