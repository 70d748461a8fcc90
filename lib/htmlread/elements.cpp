/*
 * Each function answers from an element name alone, by a linear, case-blind scan of a short fixed
 * list. Nothing is kept between calls, so the caller must know whether it stands in HTML, svg or
 * MathML and choose the function and flag to match.
 */
#include "lib/htmlread/elements.h"

#include "lib/base/ascii.h"

namespace htmlread {
namespace {

template <size_t N>
bool named(std::string_view name, const std::string_view (&names)[N]) {
  for (std::string_view n : names) {
    if (base::EqualFold(name, n)) return true;
  }
  return false;
}

}  // namespace

TextKind TextAfter(std::string_view name) {
  for (const TextElement& e : TextElements) {
    if (base::EqualFold(name, e.name)) return e.kind;
  }
  return TextKind::Markup;
}

bool BreaksOutOfForeign(std::string_view name, bool endTag) {
  // End tags return here without reaching the list, so <div> breaks out and </div> does not.
  if (endTag) return base::EqualFold(name, "p") || base::EqualFold(name, "br");
  static constexpr std::string_view breakout[] = {
      "b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
      "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
      "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
      "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
      "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var"};
  return named(name, breakout);
}

// The lists stay apart because a name counts only in its own language: mi is a point in MathML,
// not in svg.
bool IsIntegrationPoint(std::string_view name, bool math) {
  static constexpr std::string_view svg[] = {"foreignobject", "desc", "title"};
  static constexpr std::string_view mathText[] = {"mi", "mo", "mn", "ms", "mtext"};
  return math ? named(name, mathText) : named(name, svg);
}

}  // namespace htmlread
