// What the cleaner keeps: the elements it knows, their attributes and the values it accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace htmlsanitize {

// What the cleaner does with an element.
enum class Kind : uint8_t {
  Unknown,   // tag dropped, text kept
  Kept,      // written out, has an end tag
  KeptVoid,  // written out, no end tag
  Void,      // dropped, has no content
  Raw,       // dropped with its content, which ends at the first end tag of its name
  Plain,     // dropped with the rest of the input
  Nested,    // dropped with its content up to the matching end tag
  Flat,      // as Nested, but a start tag of the same name does not nest
  Foreign,   // as Nested; "<svg/>" has no content
};

// Bits of Element::attrs; bit i stands for AttrNames[i].
enum AttrBit : uint8_t { Href = 1, Title = 2, Cite = 4, Colspan = 8, Rowspan = 16 };
inline constexpr std::string_view AttrNames[] = {"href", "title", "cite", "colspan", "rowspan"};
inline constexpr size_t AttrCount = std::size(AttrNames);

// What closes an element left open just before a new one: a new p, li, dt/dd, tr, td/th.
enum Family : uint8_t { NoFamily, ParaFamily, ItemFamily, DefFamily, RowFamily, CellFamily };

struct Element {
  std::string_view name;
  Kind kind;
  uint8_t attrs = Title;     // allowed attributes
  Family family = NoFamily;  // an open element of this family just before closes
  bool closesP = false;      // block element: closes an open p
};

// The elements the cleaner knows by name; index 0 stands for all others.
inline constexpr Element Elements[] = {
    {"", Kind::Unknown, 0},
    {"p", Kind::Kept, Title, ParaFamily, true},
    {"br", Kind::KeptVoid},
    {"b", Kind::Kept},
    {"strong", Kind::Kept},
    {"i", Kind::Kept},
    {"em", Kind::Kept},
    {"u", Kind::Kept},
    {"s", Kind::Kept},
    {"small", Kind::Kept},
    {"sub", Kind::Kept},
    {"sup", Kind::Kept},
    {"blockquote", Kind::Kept, Title | Cite, NoFamily, true},
    {"q", Kind::Kept, Title | Cite},
    {"cite", Kind::Kept},
    {"abbr", Kind::Kept},
    {"ul", Kind::Kept, Title, NoFamily, true},
    {"ol", Kind::Kept, Title, NoFamily, true},
    {"li", Kind::Kept, Title, ItemFamily, true},
    {"dl", Kind::Kept, Title, NoFamily, true},
    {"dt", Kind::Kept, Title, DefFamily, true},
    {"dd", Kind::Kept, Title, DefFamily, true},
    {"h2", Kind::Kept, Title, NoFamily, true},
    {"h3", Kind::Kept, Title, NoFamily, true},
    {"h4", Kind::Kept, Title, NoFamily, true},
    {"h5", Kind::Kept, Title, NoFamily, true},
    {"h6", Kind::Kept, Title, NoFamily, true},
    {"pre", Kind::Kept, Title, NoFamily, true},
    {"code", Kind::Kept},
    {"span", Kind::Kept},
    {"div", Kind::Kept, Title, NoFamily, true},
    {"figure", Kind::Kept, Title, NoFamily, true},
    {"figcaption", Kind::Kept, Title, NoFamily, true},
    {"hr", Kind::KeptVoid, Title, NoFamily, true},
    {"a", Kind::Kept, Title | Href},
    {"table", Kind::Kept, Title, NoFamily, true},
    {"thead", Kind::Kept},
    {"tbody", Kind::Kept},
    {"tr", Kind::Kept, Title, RowFamily},
    {"th", Kind::Kept, Title | Colspan | Rowspan, CellFamily},
    {"td", Kind::Kept, Title | Colspan | Rowspan, CellFamily},
    {"caption", Kind::Kept},
    {"script", Kind::Raw},
    {"style", Kind::Raw},
    {"iframe", Kind::Raw},
    {"noscript", Kind::Raw},
    {"textarea", Kind::Raw},
    {"title", Kind::Raw},
    {"xmp", Kind::Raw},
    {"noembed", Kind::Raw},
    {"noframes", Kind::Raw},
    {"plaintext", Kind::Plain},
    {"object", Kind::Nested},
    {"template", Kind::Nested},
    {"select", Kind::Flat},
    {"option", Kind::Flat},
    {"head", Kind::Flat},
    {"svg", Kind::Foreign},
    {"math", Kind::Foreign},
    {"embed", Kind::Void},
};
inline constexpr uint8_t BrElement = 2;  // index of br

// Index in Elements of the element named `name` in any letter case, or 0 when it is unknown.
uint8_t LookupElement(std::string_view name);

// Index in AttrNames of the attribute named `name` in any letter case, or -1.
int LookupAttr(std::string_view name);

// Turns the decoded `value` of attribute AttrNames[attr] into what browsers read (a URL loses
// the characters they ignore) and returns whether the attribute is kept with it.
bool ValueAllowed(int attr, std::string& value);

// True when `mixed` equals the lower-case `lowerName` in any letter case.
inline bool EqualsLower(std::string_view mixed, std::string_view lowerName) {
  if (mixed.size() != lowerName.size()) return false;
  for (size_t i = 0; i < mixed.size(); ++i) {
    char c = mixed[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lowerName[i]) return false;
  }
  return true;
}

}  // namespace htmlsanitize
