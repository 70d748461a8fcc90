/*
 * Holds the rules for a context apart from moving it over text: what an attribute name means, how
 * a value is escaped, where the value leaves the context, and whether two branch ends can count as
 * one. EscapingFor and AfterValue belong together for each printed value, the first choosing the
 * mode and the second stepping past it, so both take the context before the value. Join compares
 * whole contexts and lets a few differences through. A context that EscapingFor does not list, or
 * a pair that Join does not, is refused, and Describe supplies the words for the error.
 */
#include "lib/htmltemplate/context.h"

#include "lib/htmlread/script_data.h"
#include "lib/htmltemplate/elements.h"

namespace htmltemplate {

// The first match wins, so the order is part of the rule: "onsrc" is Script because the event
// prefix is tested first, and "from" is Animation in foreign content but Normal elsewhere. Names
// are compared as given and must already be in lower case.
Attr AttrKind(std::string_view name, bool foreign) {
  if (name.substr(0, 2) == "on") return Attr::Script;
  if (name == "style") return Attr::Style;
  if (name == "srcset" || name == "imagesrcset") return Attr::Srcset;
  if (name == "srcdoc") return Attr::Srcdoc;
  if (foreign) {
    for (std::string_view a : {"attributename", "values", "from", "to", "by"}) {
      if (name == a) return Attr::Animation;
    }
    for (std::string_view a : {"fill", "stroke", "clip-path", "mask", "filter", "marker-start",
                               "marker-mid", "marker-end", "cursor", "color-profile"}) {
      if (name == a) return Attr::ForeignUrl;
    }
  }
  static constexpr std::string_view urlNames[] = {
      "action",   "archive",  "attributionsrc", "background", "cite",     "classid",
      "codebase", "data",     "definitionurl",  "formaction", "href",     "icon",
      "itemid",   "itemtype", "longdesc",       "manifest",   "ping",     "poster",
      "profile",  "src",      "usemap",         "xlink:href", "xml:base", "xmlns"};
  for (std::string_view u : urlNames) {
    if (name == u) return Attr::Url;
  }
  if (name.substr(0, 6) == "xmlns:") return Attr::Url;
  // Custom attributes count as URLs when their name hints at one: "data-thumb-url" is Url,
  // "data-count" is Normal.
  if (name.substr(0, 5) == "data-") {
    name.remove_prefix(5);
    for (std::string_view part : {"src", "uri", "url"}) {
      if (name.find(part) != std::string_view::npos) return Attr::Url;
    }
  }
  return Attr::Normal;
}

// In both states further output could change what the markup before it means, so the analyzer lets
// only static text follow.
bool Pending(const Context& c) { return c.state == State::TagName || c.state == State::Partial; }

// In the states not listed here, the end of the page would cut off a construct that is still open,
// such as a tag, a value or a comment.
bool PageMayEnd(const Context& c) {
  return c.fault == Fault::None &&
         (c.state == State::Text || c.state == State::PlainText || c.state == State::Lost);
}

// Sets `escaping` on success and only `why` on refusal. The order of the tests matters: a fault or
// foreign code refuses before the state is looked at, and foreign text is caught before the Text
// branch would give it the mode meant for HTML.
bool EscapingFor(const Context& c, Escaping& escaping, std::string& why) {
  const bool inValue = c.state == State::BeforeValue || c.state == State::AttrValue;
  // In BeforeValue no quote has been opened, so the printed value itself begins the attribute:
  // title={{.}} gives Mode::Attr with the unquoted flag set.
  const bool unquoted = c.state == State::BeforeValue || c.delim == Delim::None;
  bool ok = false;
  if (c.fault != Fault::None) {
    ok = false;
  } else if (c.foreign != 0 && c.foreignCode) {
    ok = false;
  } else if (c.foreign != 0 && (c.state == State::Text || c.state == State::Integration)) {
    // Trusted HTML stays text there: its tags would be read as svg or MathML, or close them.
    escaping = {Mode::RCData, false};
    ok = true;
  } else if (c.state == State::Text) {
    escaping = {Mode::Text, false};
    ok = true;
  } else if (c.state == State::RCData) {
    escaping = {Mode::RCData, false};
    ok = true;
  } else if (c.state == State::Script && c.sub == htmlread::ScriptData &&
             c.script == ScriptKind::JSON) {
    // Escaped, a value holds no '<': it cannot take the script data to another state.
    escaping = {Mode::JSON, false};
    ok = true;
  } else if (c.state == State::Script && c.sub == htmlread::ScriptData &&
             c.script == ScriptKind::JSONString) {
    escaping = {Mode::JSONString, false};
    ok = true;
  } else if (inValue &&
             (c.attr == Attr::Normal || c.attr == Attr::ScriptType || c.attr == Attr::Rel ||
              (c.attr == Attr::MetaContent && !(c.flags & MetaHttpEquiv)))) {
    escaping = {Mode::Attr, unquoted};
    ok = true;
  } else if (inValue && c.attr == Attr::Url) {
    ok = true;
    // The mode follows how much of the URL is settled. After a value at the start the scheme may
    // still be open, so the next value gets UrlSchemeTail. In Unknown, neither path nor query
    // escaping would be right for both ways of getting there.
    switch (c.url) {
      case UrlPart::Start:
        escaping = {Mode::UrlStart, unquoted};
        break;
      case UrlPart::ValueAtStart:
      case UrlPart::SchemeOpen:
        escaping = {Mode::UrlSchemeTail, unquoted};
        break;
      case UrlPart::Path:
        escaping = {Mode::UrlPath, unquoted};
        break;
      case UrlPart::Query:
        escaping = {Mode::UrlQuery, unquoted};
        break;
      case UrlPart::Unknown:
      case UrlPart::BadScheme:
        ok = false;
        break;
    }
  }
  if (!ok) why = Describe(c);
  return ok;
}

// Call it once EscapingFor has accepted the context. Three values in a row at the start of a URL
// are printed in Start, ValueAtStart and SchemeOpen, with the modes UrlStart, UrlSchemeTail and
// UrlSchemeTail; further ones stay in SchemeOpen.
Context AfterValue(Context c) {
  if (c.state == State::BeforeValue) {
    // The printed value has begun an unquoted attribute value, so text after it goes on with that
    // value.
    c.state = State::AttrValue;
    c.delim = Delim::None;
  }
  // The value may have been the start of a scheme.
  if (c.attr == Attr::Url && c.url == UrlPart::Start) {
    c.url = UrlPart::ValueAtStart;
  } else if (c.attr == Attr::Url && c.url == UrlPart::ValueAtStart) {
    c.url = UrlPart::SchemeOpen;
  }
  // Remembered because an http-equiv may come later in the same tag and change what the content
  // means after a value is already in it.
  if (c.attr == Attr::MetaContent) c.flags |= MetaPrinted;
  return c;
}

namespace {

// The part of a URL after branches that end in `a` and `b`, or false when they cannot be one.
bool joinURL(UrlPart a, UrlPart b, UrlPart& joined) {
  if (a == UrlPart::BadScheme || b == UrlPart::BadScheme) return false;
  auto atStart = [](UrlPart p) {
    return p == UrlPart::Start || p == UrlPart::ValueAtStart || p == UrlPart::SchemeOpen;
  };
  auto inQuery = [](UrlPart p) { return p == UrlPart::Query || p == UrlPart::Unknown; };
  // On one side the scheme may still be open, on the other the path is already over, so no single
  // mode fits a value that follows.
  if ((atStart(a) && inQuery(b)) || (inQuery(a) && atStart(b))) return false;
  if (atStart(a) || atStart(b)) {
    joined = UrlPart::SchemeOpen;  // the stricter of the two for what follows
  } else {
    // Path and Query join as Unknown, which lets the branches end this way but makes EscapingFor
    // refuse a value directly after them.
    joined = a == b ? a : UrlPart::Unknown;
  }
  return true;
}

}  // namespace

// Open names come before the plain equality test on purpose: two branches that end in the same
// open tag name still do not join, and two that end in the same open attribute name come out with
// Attr::Unknown. `joined` has a meaning only when the result is true.
bool Join(const Context& a, const Context& b, Context& joined) {
  // Which element a tag name left open by two branches names depends on what follows.
  if (a.state == State::TagName || b.state == State::TagName || a.state == State::Partial ||
      b.state == State::Partial) {
    return false;
  }
  // <input {{if .a}}checked{{end}}>: one branch leaves an attribute name open. The text after
  // decides whether it ends there; if it goes on, or a value follows, its kind is not known.
  if (a.state == State::AttrName || b.state == State::AttrName) {
    // Reduces the three states around an attribute name to one, so that the comparison below tests
    // the remaining fields. With "checked" in one branch and nothing in the other, AttrName and
    // Tag both become AttrName of kind Unknown. A branch that ends inside a value is left as it is
    // and does not match.
    auto open = [](Context c) {
      if (c.state == State::Tag || c.state == State::AfterName || c.state == State::AttrName) {
        c.state = State::AttrName;
        c.attr = Attr::Unknown;
      }
      return c;
    };
    if (!(open(a) == open(b))) return false;
    joined = open(a);
    return true;
  }
  if (a == b) {
    joined = a;
    return true;
  }
  // Right after a complete attribute name is as good as between attributes: <p {{if}}hidden{{end}}>
  auto betweenAttributes = [](Context c) {
    if (c.state == State::AfterName) {
      // The kind is reset along with the state, since the equality test covers attr too and the
      // finished name's kind would make the branches differ.
      c.state = State::Tag;
      c.attr = Attr::Normal;
    }
    return c;
  };
  if (betweenAttributes(a) == betweenAttributes(b) && betweenAttributes(a).state == State::Tag) {
    joined = betweenAttributes(a);
    return true;
  }
  // With the url of `b` copied in, equality shows that the URL part is the only difference, and
  // joinURL then decides whether the two parts can be one.
  Context x = a;
  x.url = b.url;
  if (x == b && a.state == State::AttrValue && a.attr == Attr::Url) {
    joined = a;
    return joinURL(a.url, b.url, joined.url);
  }
  return false;
}

// Each text is a phrase that fits after "cannot escape ... in". A fault is reported ahead of the
// state, since it is the reason for a refusal whatever the state is.
std::string Describe(const Context& c) {
  switch (c.fault) {
    case Fault::SchemeFromValue:
      return "a URL whose scheme the static text completes after a printed value";
    case Fault::RefreshAfterValue:
      return "a <meta> whose http-equiv comes after a value printed in its content";
    case Fault::None:
      break;
  }
  if (c.foreign != 0 && c.foreignCode && c.state == State::Text) return "an svg script or style";
  switch (c.state) {
    case State::Text:
      return "element text";
    case State::RCData:
      return c.element == Element::Title ? "a title" : "a textarea";
    case State::RawText:
      if (c.element == Element::Style) return "a style sheet";
      return "the raw text of <" + std::string(ElementName(c.element)) + ">";
    case State::Script:
      if (c.script == ScriptKind::JSONEscape) return "a JSON escape sequence";
      // JSON and JSONString take values in ordinary script data, so a refusal that ends here
      // comes, as a rule, from a sub-state other than htmlread::ScriptData.
      if (c.script != ScriptKind::Code && c.script != ScriptKind::Other) {
        return "the escaped text of a JSON script";
      }
      return "a script";
    case State::PlainText:
      return "the text after <plaintext>";
    case State::TagName:
      return "a tag name";
    case State::Partial:
      return "markup that the static text leaves open";
    case State::Tag:
      return "a tag";
    case State::AttrName:
    case State::AfterName:
      return "an attribute name";
    case State::BeforeValue:
    case State::AttrValue:
      switch (c.attr) {
        case Attr::Script:
          return "an event handler attribute";
        case Attr::Style:
          return "a style attribute";
        case Attr::Srcset:
          return "a srcset attribute";
        case Attr::Unknown:
          return "an attribute whose name the template splits";
        // Without http-equiv this content takes values like a normal attribute, so the text names
        // the flag that rules them out.
        case Attr::MetaContent:
          return "the content of a <meta> with http-equiv";
        case Attr::Srcdoc:
          return "a srcdoc attribute";
        case Attr::Loader:
          return "a URL that picks code to load (write it in the template)";
        case Attr::Animation:
          return "an svg animation attribute";
        case Attr::ForeignUrl:
          return "an svg attribute that may load a URL";
        case Attr::Url:
          if (c.url == UrlPart::BadScheme) {
            return "a URL with a scheme other than http, https or mailto";
          }
          if (c.url == UrlPart::Unknown) {
            return "a URL where it is unknown whether it is in the path or the query";
          }
          return "a URL attribute";
        // EscapingFor has a mode for these kinds, so their description serves mainly the error for
        // branches that end in different contexts.
        case Attr::Normal:
        case Attr::ScriptType:
        case Attr::Rel:
          break;
      }
      return "an attribute value";
    case State::Comment:
      return "an HTML comment";
    case State::Markup:
      return "a markup declaration";
    case State::CData:
      return "a CDATA section";
    case State::Integration:
      return "svg or MathML content";
    case State::Lost:
      return "the markup after <" + std::string(ElementName(c.element)) +
             ">, which the engine does not follow";
  }
  return "an unknown context";
}

}  // namespace htmltemplate
