// Where in an HTML page a point of a template falls (tokenizer.h follows static text through
// it), and the escaping chosen for a value printed there.
//
// URL schemes. A printed value must never take part in a URL scheme that the engine has not
// checked. The engine reads static URL text as the browser decodes it (character references,
// tabs and line breaks removed, leading controls and spaces dropped) and keeps one of:
//   Start       only controls and spaces so far: a value is filtered as a whole URL (F);
//   ValueAtStart  one value printed at the start: static text that goes on with ':' makes it
//               the scheme, printed only when it is http or https (href="{{.s}}://{{.host}}/");
//   SchemeOpen  what precedes could still be the start of a scheme (scheme characters from
//               static text, or printed values): a value holding a ':' before any '/' is
//               #ZgotmplZ, and static text that completes a scheme with ':' is an escape-time
//               error (href="{{.x}}s:y", href="{{.x}}{{template "colon"}}");
//   Path, Query the scheme is decided and allowed; BadScheme: static text named another one.
// So href="java{{.x}}" cannot become javascript:, and neither can href="{{.a}}{{.b}}".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace htmltemplate {

enum class State : uint8_t {
  Text,         // element text (also between the tags of svg or MathML, see `foreign`)
  RCData,       // text of <title> or <textarea>
  RawText,      // text of style, xmp, iframe, noembed, noframes or noscript: ends at its end tag
  Script,       // inside <script>; `sub` holds the script-data escape state
  PlainText,    // after <plaintext>: the rest of the page is text
  TagName,      // a tag name that the static text leaves open: what follows may go on with it
  Partial,      // other markup the static text leaves half read ("<!-", "</scr" in a script)
  Tag,          // inside a tag, where an attribute name may start
  AttrName,     // in an attribute name that the static text leaves open
  AfterName,    // after an attribute name, before '=' or the next attribute
  BeforeValue,  // after '=', before the value
  AttrValue,    // inside an attribute value
  Comment,      // inside <!-- -->; `sub` holds how much of an end has been read
  Markup,       // <!DOCTYPE ...>, <?...>, </ ...> and other bogus comments: end at '>'
  CData,        // a CDATA section in svg or MathML; `sub` counts the ']' read
  Integration,  // text of an svg title, desc or foreignObject or a MathML text element
  Lost,         // after markup the engine does not follow (named by `element`)
};

// Elements whose start or end tag changes how what follows is read.
enum class Element : uint8_t {
  None,
  Script,
  Style,
  Title,
  Textarea,
  Xmp,
  Iframe,
  Noembed,
  Noframes,
  Noscript,
  Plaintext,
  Frameset,
  Select,
  Meta,
  Base,  // with Link, Object and Embed: URLs there pick code to load
  Link,
  Object,
  Embed,
  Template,
  Svg,
  Math,
  Desc,           // with ForeignObject, Title and the MathML text elements: back to HTML
  ForeignObject,  // rules inside svg or MathML
  Mi,
  Mo,
  Mn,
  Ms,
  Mtext,
  AnnotationXml,
  Font,
  Breakout,  // a tag that closes open svg or MathML (<p>, <div>, ...)
};

// Unknown: an attribute whose name the text after a branch or a call went on with.
// MetaContent: `content` of a <meta>, which http-equiv="refresh" would make a URL.
// ScriptType: `type` of a <script>, which decides whether its text is code or JSON.
// Rel: `rel` of a <link>, which decides whether its href loads code.
// Srcdoc: a document. Loader: a URL that picks code to load (script src, base href, object data,
// embed src, link href unless a rel before it names only harmless links). Animation: svg
// animation attributes, which can set any other. ForeignUrl: svg attributes that load url(...).
enum class Attr : uint8_t {
  Normal,
  Url,
  Script,
  Style,
  Srcset,
  MetaContent,
  ScriptType,
  Rel,
  Srcdoc,
  Loader,
  Animation,
  ForeignUrl,
  Unknown
};
enum class Delim : uint8_t { None, Double, Single };
// For URL attribute values, see the header comment; Unknown: branches leave path or query open.
enum class UrlPart : uint8_t { Start, ValueAtStart, SchemeOpen, Path, Query, Unknown, BadScheme };
// What a <script> holds. While its start tag is read: Code until a type attribute is met (the
// first one counts), then Other, or JSON when its whole static value names a JSON type. Inside
// the element: where in the JSON text the script data stands; Code and Other are code.
enum class ScriptKind : uint8_t { Code, Other, JSON, JSONString, JSONEscape };
// A context that static text made impossible to escape, whatever is printed.
enum class Fault : uint8_t { None, SchemeFromValue, RefreshAfterValue };

struct Context {
  State state = State::Text;
  uint8_t sub = 0;                  // Script, Comment, CData: the state inside them
  Element element = Element::None;  // the tag being read, or the element whose text this is
  bool endTag = false;              // the tag being read is an end tag
  Attr attr = Attr::Normal;
  Delim delim = Delim::None;
  UrlPart url = UrlPart::Start;
  uint8_t foreign = 0;  // open svg and MathML elements: depth in the low 3 bits, then math bits
  bool foreignCode = false;  // in the text of an svg script or style
  bool select = false;       // inside <select>, where some tags are not what they are elsewhere
  uint8_t flags = 0;         // in a <meta> tag: MetaHttpEquiv, MetaPrinted; in a <link>: LinkRel*
  ScriptKind script = ScriptKind::Code;  // in a <script> tag or its text
  // Set by static text that made the value just before it the scheme of a URL; the escaper
  // then prints that value as a scheme, and clears this.
  bool schemeFromValue = false;
  Fault fault = Fault::None;

  friend bool operator==(const Context&, const Context&) = default;
};

inline constexpr uint8_t MetaHttpEquiv = 1;    // the tag has (or may have) http-equiv
inline constexpr uint8_t MetaPrinted = 2;      // a value has been printed in its content
inline constexpr uint8_t LinkRelSeen = 4;      // the tag has (or may have) a rel attribute
inline constexpr uint8_t LinkRelHarmless = 8;  // the first rel names only links that run nothing

// The kind of attribute named `name` (lower case) by its exact name, in HTML or (`foreign`) on
// an svg or MathML element. A data- attribute is taken for a URL when the rest of its name
// holds src, uri or url, as scripts that read it usually load it.
Attr AttrKind(std::string_view name, bool foreign);

// States in which anything but more static text could change what the pending markup is.
bool Pending(const Context& c);

// True when a page may end in `c`: element text, or text the engine stopped following.
bool PageMayEnd(const Context& c);

// How a printed value is escaped.
// JSON: a whole JSON value in a JSON script; JSONString: inside a string literal of one.
enum class Mode : uint8_t {
  Text,
  RCData,
  Attr,
  UrlStart,
  UrlSchemeTail,
  UrlPath,
  UrlQuery,
  UrlScheme,  // the whole scheme: printed when it is http or https, else #ZgotmplZ
  JSON,
  JSONString
};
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
std::string Describe(const Context& c);

}  // namespace htmltemplate
