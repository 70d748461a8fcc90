#include "lib/htmltemplate/context.h"

#include "lib/htmltemplate/charref.h"
#include "lib/htmltemplate/escape.h"

namespace htmltemplate {
namespace {

// The HTML tokenizer's white space.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSchemeChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsFolded(std::string_view s, std::string_view lowerWant) {
  if (s.size() != lowerWant.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (lower(s[i]) != lowerWant[i]) return false;
  }
  return true;
}

// Whether `s` is the start of `lowerWant`, letter case aside.
bool prefixFolded(std::string_view s, std::string_view lowerWant) {
  return s.size() <= lowerWant.size() && equalsFolded(s, lowerWant.substr(0, s.size()));
}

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
    {"meta", Element::Meta},         {"svg", Element::Svg},
    {"math", Element::Math},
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
};
constexpr std::string_view BreakoutTags[] = {
    "b",  "big", "blockquote", "body", "br",     "center", "code",   "dd",     "div",
    "dl", "dt",  "em",         "embed", "h1",    "h2",     "h3",     "h4",     "h5",
    "h6", "head", "hr",        "i",    "img",    "li",     "listing", "menu",  "meta",
    "nobr", "ol", "p",         "pre",  "ruby",   "s",      "small",  "span",   "strong",
    "strike", "sub", "sup",    "table", "tt",    "u",      "ul",     "var"};

Element elementNamed(std::string_view name, bool foreign) {
  if (!foreign) {
    for (const NamedElement& e : HTMLElements) {
      if (equalsFolded(name, e.name)) return e.element;
    }
    return Element::None;
  }
  for (const NamedElement& e : ForeignElements) {
    if (equalsFolded(name, e.name)) return e.element;
  }
  for (std::string_view b : BreakoutTags) {
    if (equalsFolded(name, b)) return Element::Breakout;
  }
  return Element::None;
}

std::string_view elementName(Element e) {
  for (const NamedElement& n : HTMLElements) {
    if (n.element == e) return n.name;
  }
  for (const NamedElement& n : ForeignElements) {
    if (n.element == e) return n.name;
  }
  return "";
}

// Open svg and MathML elements, innermost last: a depth and one bit per level, set for math.
constexpr int MaxForeignDepth = 5;
int foreignDepth(uint8_t f) { return f & 7; }
bool foreignIsMath(uint8_t f, int level) { return (f >> (3 + level)) & 1; }

// The inner states of a script: the HTML tokenizer's script-data states, of which the ones
// where a tag name or "<!--" is half read are only ever held inside one piece of text.
enum ScriptSub : uint8_t {
  ScriptData,
  Escaped,
  EscapedDash,
  EscapedDashDash,
  DoubleEscaped,
  DoubleEscapedDash,
  DoubleEscapedDashDash,
  // Only inside one text:
  LessThan,
  EndTagOpen,
  EndTagName,
  EscapeStart,
  EscapeStartDash,
  EscapedLessThan,
  EscapedEndTagOpen,
  EscapedEndTagName,
  DoubleEscapeStart,
  DoubleEscapedLessThan,
  DoubleEscapeEnd,
};

// The inner states of a comment: how much of a possible end has been read.
enum CommentSub : uint8_t { CommentStart, CommentStartDash, CommentBody, EndDash, End, EndBang };

// Reads static text from a context as the browser's tokenizer would, with enough of the tree
// builder to know which tags switch it to another way of reading.
class Tokenizer {
 public:
  Tokenizer(Context c, std::string_view text)
      : c_(c), text_(text), continued_(c.state == State::AttrName) {}

  Context Run() {
    while (i_ < text_.size() && c_.fault == Fault::None) {
      if (!step()) break;
    }
    return c_;
  }

 private:
  // Reads on in the current state; false when nothing more can be read.
  bool step() {
    switch (c_.state) {
      case State::Text:
        text();
        return true;
      case State::RCData:
      case State::RawText:
        rawText();
        return true;
      case State::Script:
        script();
        return true;
      case State::Integration:
        integration();
        return true;
      case State::Comment:
        comment();
        return true;
      case State::Markup:
        markup();
        return true;
      case State::CData:
        cdata();
        return true;
      case State::Tag:
        tag();
        return true;
      case State::AttrName:
        attrName();
        return true;
      case State::AfterName:
        afterName();
        return true;
      case State::BeforeValue:
        beforeValue();
        return true;
      case State::AttrValue:
        attrValue();
        return true;
      case State::PlainText:
      case State::Lost:
      case State::TagName:  // what is left open stays so: no value can be printed after it
      case State::Partial:
        break;
    }
    return false;
  }

  bool atEnd() const { return i_ >= text_.size(); }
  bool foreign() const { return c_.foreign != 0; }
  void pending(State s) {
    c_.state = s;
    c_.sub = 0;
    i_ = text_.size();
  }
  void lose(Element why) {
    c_ = Context{State::Lost};
    c_.element = why;
    i_ = text_.size();
  }

  void text() {
    const size_t lt = text_.find('<', i_);
    if (lt == std::string_view::npos) {
      i_ = text_.size();
      return;
    }
    i_ = lt + 1;
    if (atEnd()) return pending(State::TagName);  // what comes next may open any element
    const char next = text_[i_];
    if (isAlpha(next)) return tagName(false);
    if (next == '/') return endTagOpen();
    if (next == '!') return markupDeclaration();
    if (next == '?') c_.state = State::Markup;
  }

  // At the first letter of a tag name.
  void tagName(bool end) {
    const size_t start = i_;
    while (i_ < text_.size() && !isSpace(text_[i_]) && text_[i_] != '/' && text_[i_] != '>') ++i_;
    if (atEnd()) return pending(State::TagName);
    const std::string_view name = text_.substr(start, i_ - start);
    c_.element = elementNamed(name, foreign());
    // Of the end tags, only </p> and </br> close svg and MathML.
    if (end && c_.element == Element::Breakout && !equalsFolded(name, "p") &&
        !equalsFolded(name, "br")) {
      c_.element = Element::None;
    }
    c_.endTag = end;
    c_.state = State::Tag;
  }

  // At the '/' of "</".
  void endTagOpen() {
    ++i_;
    if (atEnd()) return pending(State::TagName);
    if (isAlpha(text_[i_])) return tagName(true);
    if (text_[i_] == '>') {  // "</>" is dropped
      ++i_;
      return;
    }
    c_.state = State::Markup;  // a bogus comment up to '>'
  }

  // At the '!' of "<!".
  void markupDeclaration() {
    const std::string_view rest = text_.substr(i_ + 1);
    if (rest.substr(0, 2) == "--") {
      c_.state = State::Comment;
      c_.sub = CommentStart;
      i_ += 3;
      return;
    }
    constexpr std::string_view CData = "[CDATA[";
    if (rest.size() < CData.size() && (prefixFolded(rest, "--") || prefixFolded(rest, "doctype") ||
                                       rest == CData.substr(0, rest.size()))) {
      return pending(State::Partial);
    }
    if (foreign() && rest.substr(0, CData.size()) == CData) {
      c_.state = State::CData;
      c_.sub = 0;
      i_ += 8;
      return;
    }
    c_.state = State::Markup;  // a doctype or a bogus comment: both end at the next '>'
  }

  void markup() {
    const size_t gt = text_.find('>', i_);
    if (gt == std::string_view::npos) {
      i_ = text_.size();
      return;
    }
    i_ = gt + 1;
    c_.state = State::Text;
  }

  void comment() {
    while (!atEnd()) {
      const char ch = text_[i_++];
      switch (c_.sub) {
        case CommentStart:
        case CommentStartDash:
          if (ch == '>') return endComment();
          if (ch == '-') {
            c_.sub = c_.sub == CommentStart ? CommentStartDash : End;
          } else {
            c_.sub = CommentBody;
          }
          break;
        case CommentBody:
          if (ch == '-') c_.sub = EndDash;
          break;
        case EndDash:
          c_.sub = ch == '-' ? End : CommentBody;
          break;
        case End:
          if (ch == '>') return endComment();
          if (ch == '!') c_.sub = EndBang;
          if (ch != '-' && ch != '!') c_.sub = CommentBody;
          break;
        case EndBang:
          if (ch == '>') return endComment();
          c_.sub = ch == '-' ? EndDash : CommentBody;
          break;
      }
    }
  }
  void endComment() {
    c_.state = State::Text;
    c_.sub = 0;
  }

  void cdata() {
    while (!atEnd()) {
      const char ch = text_[i_++];
      if (ch == '>' && c_.sub == 2) {
        c_.state = State::Text;
        c_.sub = 0;
        return;
      }
      c_.sub = ch == ']' ? (c_.sub < 2 ? c_.sub + 1 : 2) : 0;
    }
  }

  // Text that ends only at "</name" followed by white space, '/' or '>'.
  void rawText() {
    const std::string_view name = elementName(c_.element);
    for (size_t lt = text_.find('<', i_); lt != std::string_view::npos;
         lt = text_.find('<', lt + 1)) {
      if (lt + 1 == text_.size()) return pending(State::TagName);
      if (text_[lt + 1] != '/') continue;
      const size_t after = lt + 2 + name.size();
      const std::string_view got = text_.substr(lt + 2, name.size());
      if (!prefixFolded(got, name)) continue;
      if (after >= text_.size()) return pending(State::TagName);
      if (!equalsFolded(got, name)) continue;
      const char ch = text_[after];
      if (!isSpace(ch) && ch != '/' && ch != '>') continue;
      i_ = after;
      c_.state = State::Tag;
      c_.endTag = true;
      return;
    }
    i_ = text_.size();
  }

  // The text of an element inside svg or MathML that switches back to HTML rules: followed as
  // long as it holds no markup but its own end tag.
  void integration() {
    const std::string_view name = elementName(c_.element);
    const size_t lt = text_.find('<', i_);
    if (lt == std::string_view::npos) {
      i_ = text_.size();
      return;
    }
    if (lt + 1 == text_.size()) return pending(State::TagName);
    const char next = text_[lt + 1];
    if (!isAlpha(next) && next != '/' && next != '!' && next != '?') {
      i_ = lt + 1;
      return;
    }
    const size_t after = lt + 2 + name.size();
    const std::string_view got = text_.substr(lt + 2, name.size());
    if (next == '/' && prefixFolded(got, name) && after >= text_.size()) {
      return pending(State::TagName);
    }
    if (next != '/' || !equalsFolded(got, name) ||
        !(isSpace(text_[after]) || text_[after] == '/' || text_[after] == '>')) {
      return lose(c_.element);
    }
    i_ = after;
    c_.state = State::Tag;
    c_.endTag = true;
  }

  // Script text, through the tokenizer's script-data states.
  void script() {
    uint8_t s = c_.sub;
    size_t matched = 0;  // of "script", in a tag name being read
    bool mismatch = false;
    auto startName = [&] {
      matched = 0;
      mismatch = false;
    };
    auto addToName = [&](char ch) {
      if (matched < 6 && lower(ch) == "script"[matched]) {
        ++matched;
      } else {
        mismatch = true;
      }
    };
    auto nameIsScript = [&] { return !mismatch && matched == 6; };
    while (!atEnd()) {
      const char ch = text_[i_];
      const bool delimiter = isSpace(ch) || ch == '/' || ch == '>';
      ++i_;
      switch (s) {
        case ScriptData:
          if (ch == '<') s = LessThan;
          break;
        case LessThan:
          if (ch == '/') {
            s = EndTagOpen;
          } else if (ch == '!') {
            s = EscapeStart;
          } else {
            s = ScriptData;
            --i_;
          }
          break;
        case EndTagOpen:
        case EscapedEndTagOpen:
          --i_;
          if (isAlpha(ch)) {
            startName();
            s = s == EndTagOpen ? EndTagName : EscapedEndTagName;
          } else {
            s = s == EndTagOpen ? ScriptData : Escaped;
          }
          break;
        case EndTagName:
        case EscapedEndTagName:
          if (isAlpha(ch)) {
            addToName(ch);
            break;
          }
          --i_;
          if (delimiter && nameIsScript()) {
            c_.state = State::Tag;
            c_.sub = 0;
            c_.element = Element::Script;
            c_.endTag = true;
            return;
          }
          s = s == EndTagName ? ScriptData : Escaped;
          break;
        case EscapeStart:
        case EscapeStartDash:
          if (ch == '-') {
            s = s == EscapeStart ? EscapeStartDash : EscapedDashDash;
          } else {
            s = ScriptData;
            --i_;
          }
          break;
        case Escaped:
        case EscapedDash:
        case EscapedDashDash:
          if (ch == '<') {
            s = EscapedLessThan;
          } else if (ch == '-') {
            s = s == Escaped ? EscapedDash : EscapedDashDash;
          } else if (ch == '>' && s == EscapedDashDash) {
            s = ScriptData;
          } else {
            s = Escaped;
          }
          break;
        case EscapedLessThan:
          --i_;
          if (ch == '/') {
            ++i_;
            s = EscapedEndTagOpen;
          } else if (isAlpha(ch)) {
            startName();
            s = DoubleEscapeStart;
          } else {
            s = Escaped;
          }
          break;
        case DoubleEscapeStart:
        case DoubleEscapeEnd:
          if (isAlpha(ch)) {
            addToName(ch);
          } else if (delimiter) {
            const bool toDouble = (s == DoubleEscapeStart) == nameIsScript();
            s = toDouble ? DoubleEscaped : Escaped;
          } else {
            --i_;
            s = s == DoubleEscapeStart ? Escaped : DoubleEscaped;
          }
          break;
        case DoubleEscaped:
        case DoubleEscapedDash:
        case DoubleEscapedDashDash:
          if (ch == '<') {
            s = DoubleEscapedLessThan;
          } else if (ch == '-') {
            s = s == DoubleEscaped ? DoubleEscapedDash : DoubleEscapedDashDash;
          } else if (ch == '>' && s == DoubleEscapedDashDash) {
            s = ScriptData;
          } else {
            s = DoubleEscaped;
          }
          break;
        case DoubleEscapedLessThan:
          if (ch == '/') {
            startName();
            s = DoubleEscapeEnd;
          } else {
            --i_;
            s = DoubleEscaped;
          }
          break;
      }
    }
    if (s > DoubleEscapedDashDash) {
      // A tag name or "<!--" is half read: what follows decides what it is.
      const bool tagName = s == LessThan || s == EndTagOpen || s == EndTagName ||
                           s == EscapedLessThan || s == EscapedEndTagOpen ||
                           s == EscapedEndTagName;
      return pending(tagName ? State::TagName : State::Partial);
    }
    c_.sub = s;
  }

  // Before an attribute name, or at the '>' that ends the tag.
  void tag() {
    bool slash = false;
    while (!atEnd() && (isSpace(text_[i_]) || text_[i_] == '/')) slash = text_[i_++] == '/';
    if (atEnd()) return;
    if (text_[i_] == '>') {
      ++i_;
      return endOfTag(slash);
    }
    c_.state = State::AttrName;
  }

  void attrName() {
    const size_t start = i_;
    const bool goesOn = continued_;
    continued_ = false;
    const char first = text_[i_];
    const bool meta = c_.element == Element::Meta && !c_.endTag;
    if (goesOn && (isSpace(first) || first == '/' || first == '>' || first == '=')) {
      c_.state = State::AfterName;  // the name ended where the text began
      return;
    }
    while (!atEnd() && !isSpace(text_[i_]) && text_[i_] != '/' && text_[i_] != '>' &&
           (text_[i_] != '=' || i_ == start)) {
      ++i_;
    }
    if (goesOn) {
      c_.attr = Attr::Unknown;  // only part of the name is in this text
    } else {
      std::string name(text_.substr(start, i_ - start));
      for (char& ch : name) ch = lower(ch);
      c_.attr = AttrKind(name);
      if (meta && name == "content") c_.attr = Attr::MetaContent;
      if (meta && name == "http-equiv") c_.meta |= MetaHttpEquiv;
    }
    // A name the engine cannot read could be http-equiv as well.
    if (meta && c_.attr == Attr::Unknown) c_.meta |= MetaHttpEquiv;
    if ((c_.meta & MetaHttpEquiv) && (c_.meta & MetaPrinted)) {
      c_.fault = Fault::RefreshAfterValue;
      return;
    }
    if (atEnd()) return;          // what follows may go on with the name
    c_.state = State::AfterName;  // which reads the '=' or what follows instead
  }

  void afterName() {
    while (!atEnd() && isSpace(text_[i_])) ++i_;
    if (atEnd()) return;
    if (text_[i_] == '=') {
      c_.state = State::BeforeValue;
      c_.url = UrlPart::Start;
      ++i_;
    } else {
      c_.state = State::Tag;
      c_.attr = Attr::Normal;
    }
  }

  void beforeValue() {
    while (!atEnd() && isSpace(text_[i_])) ++i_;
    if (atEnd()) return;
    c_.url = UrlPart::Start;
    const char ch = text_[i_];
    if (ch == '"' || ch == '\'') {
      c_.delim = ch == '"' ? Delim::Double : Delim::Single;
      ++i_;
    } else if (ch == '>') {
      return leaveValue();
    } else {
      c_.delim = Delim::None;
    }
    c_.state = State::AttrValue;
  }

  void attrValue() {
    size_t end;
    if (c_.delim == Delim::None) {
      end = i_;
      while (end < text_.size() && !isSpace(text_[end]) && text_[end] != '>') ++end;
    } else {
      end = text_.find(c_.delim == Delim::Double ? '"' : '\'', i_);
      if (end == std::string_view::npos) end = text_.size();
    }
    const bool goesOn = end == text_.size();
    if (c_.attr == Attr::Url) urlText(text_.substr(i_, end - i_), goesOn);
    if (goesOn || c_.state != State::AttrValue) {
      i_ = text_.size();
      return;
    }
    i_ = c_.delim == Delim::None ? end : end + 1;
    leaveValue();
  }

  void leaveValue() {
    c_.state = State::Tag;
    c_.attr = Attr::Normal;
    c_.delim = Delim::None;
    c_.url = UrlPart::Start;
  }

  // Static text of a URL value, read as the browser decodes it and hands it to the URL parser.
  void urlText(std::string_view raw, bool goesOn) {
    if (raw.empty() || c_.url == UrlPart::Query || c_.url == UrlPart::BadScheme) return;
    std::string s;
    if (!DecodeAttributeText(raw, s) && goesOn &&
        (c_.url == UrlPart::Start || c_.url == UrlPart::SchemeOpen)) {
      return pending(State::Partial);  // a reference split by an action or a branch
    }
    size_t k = 0;
    if (c_.url == UrlPart::Start || c_.url == UrlPart::SchemeOpen) {
      // Controls and spaces in front of a URL are dropped, tabs and line breaks anywhere.
      while (k < s.size() && static_cast<unsigned char>(s[k]) <= 0x20) ++k;
      if (k == s.size()) return;
      const bool afterValue = c_.url == UrlPart::SchemeOpen;
      bool scheme = afterValue || isAlpha(s[k]);
      std::string name;
      for (; scheme && k < s.size(); ++k) {
        const char ch = s[k];
        if (ch == '\t' || ch == '\n' || ch == '\r') continue;
        if (!isSchemeChar(ch)) break;
        name.push_back(ch);
      }
      if (scheme && k == s.size()) {
        c_.url = UrlPart::SchemeOpen;
        return;
      }
      if (scheme && s[k] == ':') {
        if (afterValue) {
          c_.fault = Fault::SchemeFromValue;
          return;
        }
        if (!SchemeAllowed(name + ":")) {
          c_.url = UrlPart::BadScheme;
          return;
        }
      }
      c_.url = UrlPart::Path;
    }
    if (s.find_first_of("?#", k) != std::string::npos) c_.url = UrlPart::Query;
  }

  // At the end of a tag: how the tokenizer reads on, and which elements are open.
  void endOfTag(bool selfClosing) {
    const Element e = c_.element;
    const bool end = c_.endTag;
    c_.state = State::Text;
    c_.element = Element::None;
    c_.endTag = false;
    c_.attr = Attr::Normal;
    c_.meta = 0;
    if (foreign()) {
      if (!foreignTag(e, end, selfClosing)) return;
      if (e != Element::Breakout) return;
      c_.foreign = 0;  // the tag closes svg and MathML and is read as HTML
      return;
    }
    if (end) {
      if (e == Element::Select) c_.select = false;
      return;
    }
    htmlStartTag(e, selfClosing);
  }

  // A start or end tag inside svg or MathML; false when it leaves the engine lost.
  bool foreignTag(Element e, bool end, bool selfClosing) {
    const int depth = foreignDepth(c_.foreign);
    if (end) {
      if (e == Element::Svg || e == Element::Math) {
        for (int level = depth - 1; level >= 0; --level) {
          if (foreignIsMath(c_.foreign, level) != (e == Element::Math)) continue;
          c_.foreign = static_cast<uint8_t>((c_.foreign & ~((0xFF << (3 + level)) | 7)) | level);
          break;
        }
      }
      if (e == Element::Breakout) c_.foreign = 0;
      return true;
    }
    if (selfClosing && e != Element::Breakout) return true;
    switch (e) {
      case Element::Svg:
      case Element::Math:
        return pushForeign(e);
      case Element::Desc:
      case Element::Title:
      case Element::ForeignObject:
      case Element::Mi:
      case Element::Mo:
      case Element::Mn:
      case Element::Ms:
      case Element::Mtext:
        c_.state = State::Integration;
        c_.element = e;
        return true;
      case Element::AnnotationXml:
      case Element::Font:
        lose(e);
        return false;
      default:
        return true;
    }
  }

  bool pushForeign(Element e) {
    const int depth = foreignDepth(c_.foreign);
    if (depth == MaxForeignDepth) {
      lose(e);
      return false;
    }
    const uint8_t math = e == Element::Math ? 1 : 0;
    c_.foreign = static_cast<uint8_t>(((c_.foreign & ~7) | (math << (3 + depth))) | (depth + 1));
    return true;
  }

  void htmlStartTag(Element e, bool selfClosing) {
    switch (e) {
      case Element::Script:
        c_.state = State::Script;
        c_.sub = ScriptData;
        c_.element = e;
        return;
      case Element::Style:
      case Element::Xmp:
      case Element::Iframe:
      case Element::Noembed:
      case Element::Noframes:
      case Element::Noscript:
      case Element::Title:
      case Element::Textarea:
      case Element::Plaintext:
      case Element::Svg:
      case Element::Math:
        // Inside <select> these are dropped by some parsers and kept by others.
        if (c_.select) return lose(e);
        if (e == Element::Svg || e == Element::Math) {
          if (!selfClosing) pushForeign(e);
          return;
        }
        c_.element = e;
        c_.state = e == Element::Title || e == Element::Textarea ? State::RCData
                   : e == Element::Plaintext                     ? State::PlainText
                                                                 : State::RawText;
        return;
      case Element::Frameset:
        return lose(e);
      case Element::Select:
        c_.select = true;
        return;
      default:
        return;
    }
  }

  Context c_;
  std::string_view text_;
  size_t i_ = 0;
  bool continued_;  // a name left open where branches meet or a called template ends
};

}  // namespace

Attr AttrKind(std::string_view name) {
  if (name.substr(0, 2) == "on") return Attr::Script;
  if (name == "style") return Attr::Style;
  if (name == "srcset") return Attr::Srcset;
  static constexpr std::string_view urlNames[] = {
      "action",   "archive",  "background", "cite",    "classid", "codebase",  "data",
      "formaction", "href",   "icon",       "itemid",  "itemtype", "longdesc", "manifest",
      "ping",     "poster",   "profile",    "src",     "usemap",  "xlink:href", "xmlns"};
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

bool Pending(const Context& c) {
  return c.state == State::TagName || c.state == State::Partial;
}

bool PageMayEnd(const Context& c) {
  return c.fault == Fault::None &&
         (c.state == State::Text || c.state == State::PlainText || c.state == State::Lost);
}

Context Advance(Context c, std::string_view text) {
  if (c.fault != Fault::None) return c;
  return Tokenizer(c, text).Run();
}

bool EscapingFor(const Context& c, Escaping& escaping, std::string& why) {
  const bool inValue = c.state == State::BeforeValue || c.state == State::AttrValue;
  const bool unquoted = c.state == State::BeforeValue || c.delim == Delim::None;
  bool ok = false;
  if (c.fault != Fault::None || c.foreign != 0) {
    ok = false;
  } else if (c.state == State::Text) {
    escaping = {Mode::Text, false};
    ok = true;
  } else if (c.state == State::RCData) {
    escaping = {Mode::RCData, false};
    ok = true;
  } else if (inValue && (c.attr == Attr::Normal ||
                         (c.attr == Attr::MetaContent && !(c.meta & MetaHttpEquiv)))) {
    escaping = {Mode::Attr, unquoted};
    ok = true;
  } else if (inValue && c.attr == Attr::Url) {
    ok = true;
    switch (c.url) {
      case UrlPart::Start:
        escaping = {Mode::UrlStart, unquoted};
        break;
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

Context AfterValue(Context c) {
  if (c.state == State::BeforeValue) {
    c.state = State::AttrValue;
    c.delim = Delim::None;
  }
  if (c.attr == Attr::Url && (c.url == UrlPart::Start || c.url == UrlPart::SchemeOpen)) {
    c.url = UrlPart::SchemeOpen;  // the value may have been the start of a scheme
  }
  if (c.attr == Attr::MetaContent) c.meta |= MetaPrinted;
  return c;
}

namespace {

// The part of a URL after branches that end in `a` and `b`, or false when they cannot be one.
bool joinURL(UrlPart a, UrlPart b, UrlPart& joined) {
  if (a == UrlPart::BadScheme || b == UrlPart::BadScheme) return false;
  auto atStart = [](UrlPart p) { return p == UrlPart::Start || p == UrlPart::SchemeOpen; };
  auto inQuery = [](UrlPart p) { return p == UrlPart::Query || p == UrlPart::Unknown; };
  if ((atStart(a) && inQuery(b)) || (inQuery(a) && atStart(b))) return false;
  if (atStart(a) || atStart(b)) {
    joined = UrlPart::SchemeOpen;  // the stricter of the two for what follows
  } else {
    joined = a == b ? a : UrlPart::Unknown;
  }
  return true;
}

}  // namespace

bool Join(const Context& a, const Context& b, Context& joined) {
  // Which element a tag name left open by two branches names depends on what follows.
  if (a.state == State::TagName || b.state == State::TagName || a.state == State::Partial ||
      b.state == State::Partial) {
    return false;
  }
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
  if (x == b && a.state == State::AttrValue && a.attr == Attr::Url) {
    joined = a;
    return joinURL(a.url, b.url, joined.url);
  }
  return false;
}

std::string Describe(const Context& c) {
  switch (c.fault) {
    case Fault::SchemeFromValue:
      return "a URL whose scheme the static text completes after a printed value";
    case Fault::RefreshAfterValue:
      return "a <meta> whose http-equiv comes after a value printed in its content";
    case Fault::None:
      break;
  }
  const bool inTag = c.state >= State::Tag && c.state <= State::AttrValue;
  if (c.foreign != 0 && (c.state == State::Text || c.state == State::Integration ||
                         c.state == State::CData || inTag)) {
    return "svg or MathML content";
  }
  switch (c.state) {
    case State::Text:
      return "element text";
    case State::RCData:
      return c.element == Element::Title ? "a title" : "a textarea";
    case State::RawText:
      if (c.element == Element::Style) return "a style sheet";
      return "the raw text of <" + std::string(elementName(c.element)) + ">";
    case State::Script:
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
        case Attr::MetaContent:
          return "the content of a <meta> with http-equiv";
        case Attr::Url:
          if (c.url == UrlPart::BadScheme) {
            return "a URL with a scheme other than http, https or mailto";
          }
          if (c.url == UrlPart::Unknown) {
            return "a URL where it is unknown whether it is in the path or the query";
          }
          return "a URL attribute";
        case Attr::Normal:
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
      return "the markup after <" + std::string(elementName(c.element)) +
             ">, which the engine does not follow";
  }
  return "an unknown context";
}

}  // namespace htmltemplate
