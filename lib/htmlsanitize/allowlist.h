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
// They are written in this order.
enum AttrBit : uint16_t {
  Src = 1,
  Alt = 2,
  Href = 4,
  Title = 8,
  Cite = 16,
  Colspan = 32,
  Rowspan = 64,
  Width = 128,
  Height = 256,
};
inline constexpr std::string_view AttrNames[] = {"src",     "alt",     "href",  "title", "cite",
                                                 "colspan", "rowspan", "width", "height"};
inline constexpr size_t AttrCount = std::size(AttrNames);

// How an element takes part in the implied closing that browsers do.
enum Family : uint8_t {
  NoFamily,
  ParaFamily,     // p
  ItemFamily,     // li
  DefFamily,      // dt, dd
  RowFamily,      // tr
  CellFamily,     // td, th
  HeadingFamily,  // h2-h6 (h1 becomes h2)
  LinkFamily,     // a
};

struct Element {
  std::string_view name;
  Kind kind;
  uint16_t attrs = Title;    // allowed attributes
  Family family = NoFamily;  // see Family
  bool block = false;        // closes a p that is open in scope
  bool special = false;      // stops the search for an li, dt or dd to close
  bool scope = false;        // a table part that hides what is open outside it
  bool media = false;        // leaves a link to its http or https source in its place
  bool parts = false;        // holds only its parts (rows, items): a line break in it goes
};

// The elements the cleaner knows by name; index 0 stands for all others.
inline constexpr Element Elements[] = {
    {"", Kind::Unknown, 0},
    {"p", Kind::Kept, Title, ParaFamily, true, false},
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
    {"blockquote", Kind::Kept, Title | Cite, NoFamily, true, true},
    {"q", Kind::Kept, Title | Cite},
    {"cite", Kind::Kept},
    {"abbr", Kind::Kept},
    {"ul", Kind::Kept, Title, NoFamily, true, true, false, false, true},
    {"ol", Kind::Kept, Title, NoFamily, true, true, false, false, true},
    {"li", Kind::Kept, Title, ItemFamily, true, true},
    {"dl", Kind::Kept, Title, NoFamily, true, true, false, false, true},
    {"dt", Kind::Kept, Title, DefFamily, true, true},
    {"dd", Kind::Kept, Title, DefFamily, true, true},
    {"h2", Kind::Kept, Title, HeadingFamily, true, true},
    {"h3", Kind::Kept, Title, HeadingFamily, true, true},
    {"h4", Kind::Kept, Title, HeadingFamily, true, true},
    {"h5", Kind::Kept, Title, HeadingFamily, true, true},
    {"h6", Kind::Kept, Title, HeadingFamily, true, true},
    {"pre", Kind::Kept, Title, NoFamily, true, true},
    {"code", Kind::Kept},
    {"span", Kind::Kept},
    {"div", Kind::Kept, Title, NoFamily, true, false},
    {"figure", Kind::Kept, Title, NoFamily, true, true},
    {"figcaption", Kind::Kept, Title, NoFamily, true, true},
    {"hr", Kind::KeptVoid, Title, NoFamily, true, true},
    {"a", Kind::Kept, Title | Href, LinkFamily},
    {"img", Kind::KeptVoid, Src | Alt | Title | Width | Height, NoFamily, false, true},
    {"table", Kind::Kept, Title, NoFamily, true, true, true, false, true},
    {"thead", Kind::Kept, Title, NoFamily, false, true, false, false, true},
    {"tbody", Kind::Kept, Title, NoFamily, false, true, false, false, true},
    {"tr", Kind::Kept, Title, RowFamily, false, true, false, false, true},
    {"th", Kind::Kept, Title | Colspan | Rowspan, CellFamily, false, true, true},
    {"td", Kind::Kept, Title | Colspan | Rowspan, CellFamily, false, true, true},
    {"caption", Kind::Kept, Title, NoFamily, false, true, true},
    {"script", Kind::Raw},
    {"style", Kind::Raw},
    {"iframe", Kind::Raw, Src, NoFamily, false, false, false, true},
    {"noscript", Kind::Raw},
    {"textarea", Kind::Raw},
    {"title", Kind::Raw},
    {"xmp", Kind::Raw},
    {"noembed", Kind::Raw},
    {"noframes", Kind::Raw},
    {"plaintext", Kind::Plain},
    {"object", Kind::Nested},
    {"template", Kind::Nested},
    {"video", Kind::Nested, Src, NoFamily, false, false, false, true},
    {"audio", Kind::Nested, Src, NoFamily, false, false, false, true},
    {"select", Kind::Flat},
    {"option", Kind::Flat},
    {"head", Kind::Flat},
    {"svg", Kind::Foreign},
    {"math", Kind::Foreign},
    {"embed", Kind::Void},
    {"source", Kind::Void, Src},
};
inline constexpr uint8_t ElementCount = std::size(Elements);

// Index in Elements of the element named `name`, for the names the cleaner treats apart.
consteval uint8_t ElementIndex(std::string_view name) {
  for (uint8_t i = 1; i < ElementCount; ++i) {
    if (Elements[i].name == name) return i;
  }
  throw "not in Elements";
}

// Index in Elements of the element named `name` in any letter case, or 0 when it is unknown.
// "h1" gives the index of h2.
uint8_t LookupElement(std::string_view name);

// Index in AttrNames of the attribute named `name` in any letter case, or -1.
int LookupAttr(std::string_view name);

// Turns the decoded `value` of attribute AttrNames[attr] into what browsers read (a URL loses
// the characters they ignore) and returns whether the attribute is kept with it: a link (href,
// cite) with no scheme or http, https or mailto; a source (src) that is an http or https URL
// or starts with "//"; digits alone for colspan, rowspan, width and height.
bool ValueAllowed(int attr, std::string& value);

}  // namespace htmlsanitize
