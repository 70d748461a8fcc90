/*
 * Maps tag names to the Element values the tokenizer switches on, and back again. Two tables hold
 * the pairs, one for HTML content and one for the inside of svg or MathML, because the same name
 * can matter in one and not in the other. A name lookup reads the table its caller selects, while
 * the reverse lookup goes through both.
 */
#include "lib/htmltemplate/elements.h"

#include "lib/base/ascii.h"
#include "lib/htmlread/elements.h"

namespace htmltemplate {
namespace {

// Pairs a lower-case tag name with its element. The names are string literals, so views of them
// stay valid for the whole run.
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

// Tags that matter inside svg or MathML besides the ways back to HTML rules and the HTML tags
// that close foreign content, which htmlread knows.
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

}  // namespace

// Letter case is ignored, and which table is read depends on `foreign`: "mi" gives Element::Mi
// inside MathML but None in HTML content.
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
  // Asked after the table has found nothing, so a tag listed above keeps its own element and is
  // not reported as Breakout.
  return htmlread::BreaksOutOfForeign(name, false) ? Element::Breakout : Element::None;
}

// Script, Style, Title, Svg and Math stand in both tables under the same name, so finding the HTML
// entry first gives the same answer.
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
