#include "lib/htmltemplate/context.h"

#include "lib/htmltemplate/escape.h"

namespace htmltemplate {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsFolded(std::string_view s, std::string_view lowerWant) {
  if (s.size() != lowerWant.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (lower(s[i]) != lowerWant[i]) return false;
  }
  return true;
}

Element elementNamed(std::string_view name) {
  if (equalsFolded(name, "script")) return Element::Script;
  if (equalsFolded(name, "style")) return Element::Style;
  if (equalsFolded(name, "title")) return Element::Title;
  if (equalsFolded(name, "textarea")) return Element::Textarea;
  return Element::None;
}

std::string_view elementName(Element e) {
  switch (e) {
    case Element::Script:
      return "script";
    case Element::Style:
      return "style";
    case Element::Title:
      return "title";
    case Element::Textarea:
      return "textarea";
    case Element::None:
      break;
  }
  return "";
}

// The position of the '<' of the end tag </name> at or after `from`, or npos.
size_t findEndTag(std::string_view text, size_t from, std::string_view name) {
  for (size_t i = text.find("</", from); i != std::string_view::npos; i = text.find("</", i + 1)) {
    const size_t after = i + 2 + name.size();
    if (after > text.size()) return std::string_view::npos;
    if (!equalsFolded(text.substr(i + 2, name.size()), name)) continue;
    if (after == text.size() || isSpace(text[after]) || text[after] == '/' || text[after] == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

size_t tagNameEnd(std::string_view text, size_t i) {
  while (i < text.size() && !isSpace(text[i]) && text[i] != '/' && text[i] != '>') ++i;
  return i;
}

UrlPart urlAdvance(UrlPart part, std::string_view segment) {
  if (segment.empty()) return part;
  const bool query = segment.find_first_of("?#") != std::string_view::npos;
  switch (part) {
    case UrlPart::Start:
      // Browsers drop white space before a URL, so a value after it still starts the URL.
      if (segment.find_first_not_of(" \t\n\f\r") == std::string_view::npos) return part;
      if (!SchemeAllowed(segment)) return UrlPart::BadScheme;
      return query ? UrlPart::Query : UrlPart::Path;
    case UrlPart::Path:
    case UrlPart::Unknown:
      return query ? UrlPart::Query : part;
    case UrlPart::Query:
    case UrlPart::BadScheme:
      break;
  }
  return part;
}

void leaveValue(Context& c) {
  c.state = State::Tag;
  c.attr = Attr::Normal;
  c.delim = Delim::None;
  c.url = UrlPart::Start;
}

}  // namespace

Attr AttrKind(std::string_view name) {
  if (name.substr(0, 2) == "on") return Attr::Script;
  if (name == "style") return Attr::Style;
  if (name == "srcset") return Attr::Srcset;
  static constexpr std::string_view urlNames[] = {
      "action", "archive",    "background", "cite",   "classid",  "codebase",
      "data",   "formaction", "href",       "icon",   "longdesc", "manifest",
      "poster", "profile",    "src",        "usemap", "xmlns"};
  for (std::string_view u : urlNames) {
    if (name == u) return Attr::Url;
  }
  if (name.substr(0, 5) == "data-") {
    name.remove_prefix(5);
  } else if (name.substr(0, 6) == "xmlns:") {
    name.remove_prefix(6);
  }
  for (std::string_view part : {"src", "uri", "url"}) {
    if (name.find(part) != std::string_view::npos) return Attr::Url;
  }
  return Attr::Normal;
}

Context Advance(Context c, std::string_view text) {
  size_t i = 0;
  // A name left open where branches meet or a called template ends.
  bool continued = c.state == State::AttrName;
  while (i < text.size()) {
    switch (c.state) {
      case State::Text: {
        const size_t lt = text.find('<', i);
        if (lt == std::string_view::npos) return c;
        if (lt + 1 == text.size()) {
          // What comes next may start with a letter and so open any element.
          c.element = Element::None;
          c.state = State::TagName;
          return c;
        }
        const char next = text[lt + 1];
        if (text.substr(lt, 4) == "<!--") {
          c.state = State::Comment;
          i = lt + 4;
        } else if (isLetter(next)) {
          const size_t end = tagNameEnd(text, lt + 1);
          c.element = elementNamed(text.substr(lt + 1, end - lt - 1));
          if (end == text.size()) {
            c.state = State::TagName;
            return c;
          }
          c.state = State::Tag;
          i = end;
        } else if (next == '/' && (lt + 2 == text.size() || isLetter(text[lt + 2]))) {
          c.element = Element::None;
          i = tagNameEnd(text, lt + 2);
          c.state = i == text.size() ? State::TagName : State::Tag;
        } else if (next == '!' || next == '?') {
          c.state = State::Markup;
          i = lt + 2;
        } else {
          i = lt + 1;
        }
        break;
      }
      case State::RCData:
      case State::Script:
      case State::Style: {
        const std::string_view name = elementName(c.element);
        const size_t lt = findEndTag(text, i, name);
        if (lt == std::string_view::npos) return c;
        c.element = Element::None;
        i = lt + 2 + name.size();
        // "</script" at the very end closes nothing yet: "</scriptx>" would not.
        c.state = i == text.size() ? State::TagName : State::Tag;
        break;
      }
      case State::TagName:
        // Nothing may follow a tag name left open but more static text, which never gets here
        // as one text: stay, so that no value can be printed.
        return c;
      case State::Comment: {
        const size_t end = text.find("-->", i);
        if (end == std::string_view::npos) return c;
        c.state = State::Text;
        i = end + 3;
        break;
      }
      case State::Markup: {
        const size_t end = text.find('>', i);
        if (end == std::string_view::npos) return c;
        c.state = State::Text;
        i = end + 1;
        break;
      }
      case State::Tag: {
        while (i < text.size() && (isSpace(text[i]) || text[i] == '/')) ++i;
        if (i == text.size()) return c;
        if (text[i] == '>') {
          ++i;
          switch (c.element) {
            case Element::Script:
              c.state = State::Script;
              break;
            case Element::Style:
              c.state = State::Style;
              break;
            case Element::Title:
            case Element::Textarea:
              c.state = State::RCData;
              break;
            case Element::None:
              c.state = State::Text;
              break;
          }
          break;
        }
        c.state = State::AttrName;
        break;
      }
      case State::AttrName: {
        const size_t start = i;
        const bool goesOn = continued;
        continued = false;
        if (goesOn && (isSpace(text[i]) || text[i] == '/' || text[i] == '>' || text[i] == '=')) {
          c.state = State::AfterName;  // the name ended where the text began
          break;
        }
        while (i < text.size() && !isSpace(text[i]) && text[i] != '/' && text[i] != '>' &&
               (text[i] != '=' || i == start)) {
          ++i;
        }
        if (goesOn) {
          // Only part of the name is in this text.
          c.attr = Attr::Unknown;
        } else {
          std::string name(text.substr(start, i - start));
          for (char& ch : name) ch = lower(ch);
          c.attr = AttrKind(name);
        }
        if (i == text.size()) return c;  // what follows may go on with the name
        c.state = State::AfterName;      // which reads the '=' or what follows instead
        break;
      }
      case State::AfterName: {
        while (i < text.size() && isSpace(text[i])) ++i;
        if (i == text.size()) return c;
        if (text[i] == '=') {
          c.state = State::BeforeValue;
          ++i;
        } else {
          c.state = State::Tag;
          c.attr = Attr::Normal;
        }
        break;
      }
      case State::BeforeValue: {
        while (i < text.size() && isSpace(text[i])) ++i;
        if (i == text.size()) return c;
        c.url = UrlPart::Start;
        if (text[i] == '"' || text[i] == '\'') {
          c.delim = text[i] == '"' ? Delim::Double : Delim::Single;
          ++i;
        } else if (text[i] == '>') {
          leaveValue(c);
          break;
        } else {
          c.delim = Delim::None;
        }
        c.state = State::AttrValue;
        break;
      }
      case State::AttrValue: {
        size_t end;
        if (c.delim == Delim::None) {
          end = i;
          while (end < text.size() && !isSpace(text[end]) && text[end] != '>') ++end;
        } else {
          end = text.find(c.delim == Delim::Double ? '"' : '\'', i);
          if (end == std::string_view::npos) end = text.size();
        }
        if (c.attr == Attr::Url) c.url = urlAdvance(c.url, text.substr(i, end - i));
        if (end == text.size()) return c;
        i = c.delim == Delim::None ? end : end + 1;
        leaveValue(c);
        break;
      }
    }
  }
  return c;
}

bool EscapingFor(const Context& c, Escaping& escaping, std::string& why) {
  switch (c.state) {
    case State::Text:
      escaping = {Mode::Text, false};
      return true;
    case State::RCData:
      escaping = {Mode::RCData, false};
      return true;
    case State::BeforeValue:
    case State::AttrValue: {
      const bool unquoted = c.state == State::BeforeValue || c.delim == Delim::None;
      switch (c.attr) {
        case Attr::Normal:
          escaping = {Mode::Attr, unquoted};
          return true;
        case Attr::Url:
          switch (c.url) {
            case UrlPart::Start:
              escaping = {Mode::UrlStart, unquoted};
              return true;
            case UrlPart::Path:
              escaping = {Mode::UrlPath, unquoted};
              return true;
            case UrlPart::Query:
              escaping = {Mode::UrlQuery, unquoted};
              return true;
            case UrlPart::Unknown:
            case UrlPart::BadScheme:
              break;
          }
          break;
        case Attr::Script:
        case Attr::Style:
        case Attr::Srcset:
        case Attr::Unknown:
          break;
      }
      break;
    }
    default:
      break;
  }
  why = Describe(c);
  return false;
}

Context AfterValue(Context c) {
  if (c.state == State::BeforeValue) {
    c.state = State::AttrValue;
    c.delim = Delim::None;
    c.url = UrlPart::Start;
  }
  return c;
}

bool Join(const Context& a, const Context& b, Context& joined) {
  // Which element a tag name left open by two branches names depends on what follows.
  if (a.state == State::TagName || b.state == State::TagName) return false;
  // <input {{if .a}}checked{{end}}>: one branch leaves an attribute name open. The text after
  // decides whether it ends there; if it goes on, or a value follows, its kind is not known.
  if (a.state == State::AttrName || b.state == State::AttrName) {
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
      c.state = State::Tag;
      c.attr = Attr::Normal;
    }
    return c;
  };
  if (betweenAttributes(a) == betweenAttributes(b) && betweenAttributes(a).state == State::Tag) {
    joined = betweenAttributes(a);
    return true;
  }
  Context x = a;
  x.url = b.url;
  if (x == b && a.state == State::AttrValue && a.attr == Attr::Url && a.url != UrlPart::BadScheme &&
      b.url != UrlPart::BadScheme) {
    joined = a;
    joined.url = UrlPart::Unknown;
    return true;
  }
  return false;
}

std::string_view Describe(const Context& c) {
  switch (c.state) {
    case State::Text:
      return "element text";
    case State::RCData:
      return c.element == Element::Title ? "a title" : "a textarea";
    case State::TagName:
      return "a tag name";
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
        case Attr::Url:
          if (c.url == UrlPart::BadScheme)
            return "a URL with a scheme other than http, https or mailto";
          if (c.url == UrlPart::Unknown) {
            return "a URL where it is unknown whether it is in the path or the query";
          }
          return "a URL attribute";
        case Attr::Normal:
          break;
      }
      return "an attribute value";
    case State::Script:
      return "a script";
    case State::Style:
      return "a style sheet";
    case State::Comment:
      return "an HTML comment";
    case State::Markup:
      return "a markup declaration";
  }
  return "an unknown context";
}

}  // namespace htmltemplate
