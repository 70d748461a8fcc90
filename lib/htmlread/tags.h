// Tags as the tokenizer reads them in markup: the name, the attributes with their raw values,
// and where the text of a raw-text element ends.
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/base/ascii.h"

namespace htmlread {

// One attribute as written: its name (a first '=' belongs to it) and its value before
// character references are decoded (empty when it has none).
struct Attribute {
  std::string_view name;
  std::string_view value;
};

struct Tag {
  std::string_view name;  // as written, any letter case
  bool selfClosing = false;
};

// Reads the tag whose name starts at `nameStart` (after "<" or "</"), calling
// `onAttribute(const Attribute&)` for each attribute in order. Returns the index after the '>'
// that ends it, or npos when `text` ends inside it (browsers then drop it). Linear.
//   ReadTag("a href='x>'>", 0, tag, f);  // 12, tag.name == "a", f({"href", "x>"})
template <typename OnAttribute>
[[gnu::always_inline]] inline size_t ReadTag(std::string_view text, size_t nameStart, Tag& tag,
                                             OnAttribute&& onAttribute) {
  size_t i = nameStart;
  while (i < text.size() && !base::IsHTMLSpace(text[i]) && text[i] != '/' && text[i] != '>') ++i;
  tag.name = text.substr(nameStart, i - nameStart);
  tag.selfClosing = false;
  for (;;) {
    while (i < text.size() && (base::IsHTMLSpace(text[i]) || text[i] == '/')) {
      tag.selfClosing = text[i] == '/';
      ++i;
    }
    if (i >= text.size()) return std::string_view::npos;
    if (text[i] == '>') return i + 1;
    tag.selfClosing = false;
    const size_t nameBegin = i++;  // a first "=" belongs to the name
    while (i < text.size() && !base::IsHTMLSpace(text[i]) && text[i] != '/' && text[i] != '>' &&
           text[i] != '=') {
      ++i;
    }
    Attribute a{text.substr(nameBegin, i - nameBegin), {}};
    while (i < text.size() && base::IsHTMLSpace(text[i])) ++i;
    if (i < text.size() && text[i] == '=') {
      ++i;
      while (i < text.size() && base::IsHTMLSpace(text[i])) ++i;
      if (i >= text.size()) return std::string_view::npos;
      if (text[i] == '"' || text[i] == '\'') {
        const size_t close = text.find(text[i], i + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        a.value = text.substr(i + 1, close - i - 1);
        i = close + 1;
      } else if (text[i] != '>') {
        const size_t begin = i;
        while (i < text.size() && !base::IsHTMLSpace(text[i]) && text[i] != '>') ++i;
        a.value = text.substr(begin, i - begin);
      }
    }
    onAttribute(a);
  }
}

// Where the text of a raw-text, RCDATA or script element named `name` (any case) could end:
// `at` is the index of the first "</name" (any letter case) followed by white space, '/' or
// '>' at or after `from`, or npos; `cut` is set when `text` ends inside what could still become
// one, so that text after it decides.
struct EndTagSearch {
  size_t at = std::string_view::npos;
  bool cut = false;
};
EndTagSearch FindEndTag(std::string_view text, size_t from, std::string_view name);

}  // namespace htmlread
