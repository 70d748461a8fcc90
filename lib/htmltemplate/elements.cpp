#include "lib/htmltemplate/elements.h"

#include "lib/base/ascii.h"

namespace htmltemplate {
namespace {

struct NamedElement {
  std::string_view name;
  Element element;
};

// Tags that change how the tokenizer reads on, in HTML content.
constexpr NamedElement HTMLElements[] = {
    {"script", Element::Script},     {"style", Element::Style},
    {"title", Element::Title},       {"textarea", Element::Textarea},
    {"xmp", Element::Xmp},           {"iframe", Element::Iframe},
    {"noembed", Element::Noembed},   {"noframes", Element::Noframes},
    {"noscript", Element::Noscript}, {"plaintext", Element::Plaintext},
    {"frameset", Element::Frameset}, {"select", Element::Select},
    {"meta", Element::Meta},         {"base", Element::Base},
    {"link", Element::Link},         {"object", Element::Object},
    {"embed", Element::Embed},       {"template", Element::Template},
    {"svg", Element::Svg},           {"math", Element::Math},
};

// Tags that matter inside svg or MathML: nesting, the ways back to HTML rules, and the HTML tags
// that close foreign content.
constexpr NamedElement ForeignElements[] = {
    {"svg", Element::Svg},
    {"math", Element::Math},
    {"desc", Element::Desc},
    {"title", Element::Title},
    {"foreignobject", Element::ForeignObject},
    {"mi", Element::Mi},
    {"mo", Element::Mo},
    {"mn", Element::Mn},
    {"ms", Element::Ms},
    {"mtext", Element::Mtext},
    {"annotation-xml", Element::AnnotationXml},
    {"font", Element::Font},
    {"script", Element::Script},
    {"style", Element::Style},
};
constexpr std::string_view BreakoutTags[] = {
    "b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
    "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
    "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
    "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
    "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var"};

}  // namespace

Element ElementNamed(std::string_view name, bool foreign) {
  if (!foreign) {
    for (const NamedElement& e : HTMLElements) {
      if (base::EqualFold(name, e.name)) return e.element;
    }
    return Element::None;
  }
  for (const NamedElement& e : ForeignElements) {
    if (base::EqualFold(name, e.name)) return e.element;
  }
  for (std::string_view b : BreakoutTags) {
    if (base::EqualFold(name, b)) return Element::Breakout;
  }
  return Element::None;
}

std::string_view ElementName(Element e) {
  for (const NamedElement& n : HTMLElements) {
    if (n.element == e) return n.name;
  }
  for (const NamedElement& n : ForeignElements) {
    if (n.element == e) return n.name;
  }
  return "";
}

}  // namespace htmltemplate
