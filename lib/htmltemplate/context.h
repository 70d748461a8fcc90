// Where in an HTML page a point of a template falls: the state machine that follows static
// template text, and the escaping chosen for a value printed at that point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace htmltemplate {

enum class State : uint8_t {
  Text,         // element text
  RCData,       // text of <title> or <textarea>
  TagName,      // in a tag name that the static text leaves open: what follows may go on with it
  Tag,          // inside a tag, where an attribute name may start
  AttrName,     // in an attribute name that the static text leaves open
  AfterName,    // after an attribute name, before '=' or the next attribute
  BeforeValue,  // after '=', before the value
  AttrValue,    // inside an attribute value
  Script,       // inside <script>
  Style,        // inside <style>
  Comment,      // inside <!-- -->
  Markup,       // inside <!DOCTYPE ...>, <?...> and the like
};

enum class Element : uint8_t { None, Script, Style, Title, Textarea };
// Unknown: an attribute whose name the text after a branch or a call went on with.
enum class Attr : uint8_t { Normal, Url, Script, Style, Srcset, Unknown };
enum class Delim : uint8_t { None, Double, Single };
// For URL attribute values: the start (no static text yet), the path, the query or fragment, a
// part that branches leave unknown, or a value whose static text names a forbidden scheme.
enum class UrlPart : uint8_t { Start, Path, Query, Unknown, BadScheme };

struct Context {
  State state = State::Text;
  Element element = Element::None;  // the element whose start tag is being read
  Attr attr = Attr::Normal;
  Delim delim = Delim::None;
  UrlPart url = UrlPart::Start;

  friend bool operator==(const Context&, const Context&) = default;
};

// The context after static text `text` that starts in `c`.
Context Advance(Context c, std::string_view text);

// The kind of attribute named `name` (lower case).
Attr AttrKind(std::string_view name);

// How a printed value is escaped.
enum class Mode : uint8_t { Text, RCData, Attr, UrlStart, UrlPath, UrlQuery };
struct Escaping {
  Mode mode = Mode::Text;
  bool unquoted = false;
};

// The escaping of a value printed in `c`, or false with `why` set to the place where no value
// may be printed ("a script", "an attribute name", ...).
bool EscapingFor(const Context& c, Escaping& escaping, std::string& why);

// The context after a value printed in `c` (for which EscapingFor succeeded).
Context AfterValue(Context c);

// `a` and `b` as one context after branches that end in them, or false when they differ in more
// than the part of a URL.
bool Join(const Context& a, const Context& b, Context& joined);

// "element text", "a tag", ... for error texts.
std::string_view Describe(const Context& c);

}  // namespace htmltemplate
