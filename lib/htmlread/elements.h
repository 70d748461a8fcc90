// What HTML elements do to the way a page is read, by name: the text the tokenizer reads after
// a start tag, the tags that close svg and MathML, and the places inside them that are HTML
// again.
#pragma once

#include <cstdint>
#include <string_view>

namespace htmlread {

// How the tokenizer reads what follows an HTML start tag.
enum class TextKind : uint8_t {
  Markup,      // tags, text and references as usual
  RCData,      // title, textarea: text and references up to the end tag
  RawText,     // style, xmp, iframe, noembed, noframes, noscript: text up to the end tag
  ScriptData,  // script: text up to "</script", with its "<!--" escapes
  PlainText,   // plaintext: the rest of the page is text
};

// The HTML elements after whose start tag the tokenizer reads text rather than markup.
struct TextElement {
  std::string_view name;
  TextKind kind;
};
inline constexpr TextElement TextElements[] = {
    {"title", TextKind::RCData},      {"textarea", TextKind::RCData},
    {"style", TextKind::RawText},     {"xmp", TextKind::RawText},
    {"iframe", TextKind::RawText},    {"noembed", TextKind::RawText},
    {"noframes", TextKind::RawText},  {"noscript", TextKind::RawText},
    {"script", TextKind::ScriptData}, {"plaintext", TextKind::PlainText},
};

// The text kind after a start tag named `name` (any letter case) in HTML content: that of
// TextElements, else Markup. noscript is read as browsers with scripting read it.
TextKind TextAfter(std::string_view name);

// Whether a tag named `name` inside svg or MathML closes them and is read as HTML: the start
// tags of the standard's list (font only with a color, face or size attribute, which the
// caller checks), and the end tags </p> and </br>.
bool BreaksOutOfForeign(std::string_view name, bool endTag);

// Whether the content of the svg (`math` false) or MathML element `name` is read with HTML's
// rules again: svg foreignObject, desc and title; MathML mi, mo, mn, ms and mtext.
bool IsIntegrationPoint(std::string_view name, bool math);

}  // namespace htmlread
