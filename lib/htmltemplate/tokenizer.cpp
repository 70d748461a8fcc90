#include "lib/htmltemplate/tokenizer.h"

#include "lib/base/ascii.h"
#include "lib/htmlread/charref.h"
#include "lib/htmlread/comment.h"
#include "lib/htmlread/elements.h"
#include "lib/htmlread/script_data.h"
#include "lib/htmlread/tags.h"
#include "lib/htmltemplate/elements.h"
#include "lib/htmltemplate/escape.h"

namespace htmltemplate {
namespace {

bool isSchemeChar(char c) { return base::IsAlnum(c) || c == '+' || c == '-' || c == '.'; }

// Open svg and MathML elements, innermost last: a depth and one bit per level, set for math.
constexpr int MaxForeignDepth = 5;
int foreignDepth(uint8_t f) { return f & 7; }
bool foreignIsMath(uint8_t f, int level) { return (f >> (3 + level)) & 1; }

using htmlread::DecodeAttributeText;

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
    if (base::IsAlpha(next)) return tagName(false);
    if (next == '/') return endTagOpen();
    if (next == '!') return markupDeclaration();
    if (next == '?') c_.state = State::Markup;
  }

  // At the first letter of a tag name.
  void tagName(bool end) {
    const size_t start = i_;
    while (i_ < text_.size() && !base::IsHTMLSpace(text_[i_]) && text_[i_] != '/' &&
           text_[i_] != '>')
      ++i_;
    if (atEnd()) return pending(State::TagName);
    const std::string_view name = text_.substr(start, i_ - start);
    c_.element = ElementNamed(name, foreign());
    if (end && c_.element == Element::Breakout && !htmlread::BreaksOutOfForeign(name, true)) {
      c_.element = Element::None;
    }
    c_.endTag = end;
    c_.state = State::Tag;
  }

  // At the '/' of "</".
  void endTagOpen() {
    ++i_;
    if (atEnd()) return pending(State::TagName);
    if (base::IsAlpha(text_[i_])) return tagName(true);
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
      c_.sub = htmlread::CommentStart;
      i_ += 3;
      return;
    }
    constexpr std::string_view CData = "[CDATA[";
    if (rest.size() < CData.size() &&
        (base::StartsWithFold("--", rest) || base::StartsWithFold("doctype", rest) ||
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
    uint8_t sub = c_.sub;
    const size_t end = htmlread::ScanComment(text_, i_, sub);
    if (end == std::string_view::npos) {
      c_.sub = sub;
      i_ = text_.size();
      return;
    }
    i_ = end;
    endComment();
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
    const std::string_view name = ElementName(c_.element);
    const htmlread::EndTagSearch end = htmlread::FindEndTag(text_, i_, name);
    if (end.cut) return pending(State::TagName);
    if (end.at == std::string_view::npos) {
      i_ = text_.size();
      return;
    }
    i_ = end.at + 2 + name.size();
    c_.state = State::Tag;
    c_.endTag = true;
  }

  // The text of an element inside svg or MathML that switches back to HTML rules: followed as
  // long as it holds no markup but its own end tag.
  void integration() {
    const std::string_view name = ElementName(c_.element);
    const size_t lt = text_.find('<', i_);
    if (lt == std::string_view::npos) {
      i_ = text_.size();
      return;
    }
    if (lt + 1 == text_.size()) return pending(State::TagName);
    const char next = text_[lt + 1];
    if (!base::IsAlpha(next) && next != '/' && next != '!' && next != '?') {
      i_ = lt + 1;
      return;
    }
    const size_t after = lt + 2 + name.size();
    const std::string_view got = text_.substr(lt + 2, name.size());
    if (next == '/' && base::StartsWithFold(name, got) && after >= text_.size()) {
      return pending(State::TagName);
    }
    if (next != '/' || !base::EqualFold(got, name) ||
        !(base::IsHTMLSpace(text_[after]) || text_[after] == '/' || text_[after] == '>')) {
      return lose(c_.element);
    }
    i_ = after;
    c_.state = State::Tag;
    c_.endTag = true;
  }

  void script() {
    uint8_t s = c_.sub;
    const size_t end = htmlread::ScanScript(text_, i_, s);
    if (c_.script >= ScriptKind::JSON) jsonText(text_.substr(i_, end - i_));
    if (end != std::string_view::npos) {
      i_ = end;
      c_.state = State::Tag;
      c_.sub = 0;
      c_.element = Element::Script;
      c_.endTag = true;
      return;
    }
    // A tag name or "<!--" half read: what follows decides what it is.
    if (s > htmlread::LastWhole) {
      return pending(htmlread::InScriptEndTag(s) ? State::TagName : State::Partial);
    }
    c_.sub = s;
    i_ = text_.size();
  }

  // Where static JSON text leaves a JSON script: in a string literal, after its backslash, or
  // outside (what the script-data states make of it is followed apart).
  void jsonText(std::string_view s) {
    for (const char ch : s) {
      switch (c_.script) {
        case ScriptKind::JSON:
          if (ch == '"') c_.script = ScriptKind::JSONString;
          break;
        case ScriptKind::JSONString:
          if (ch == '"') c_.script = ScriptKind::JSON;
          if (ch == '\\') c_.script = ScriptKind::JSONEscape;
          break;
        default:
          c_.script = ScriptKind::JSONString;
          break;
      }
    }
  }

  // Before an attribute name, or at the '>' that ends the tag.
  void tag() {
    bool slash = false;
    while (!atEnd() && (base::IsHTMLSpace(text_[i_]) || text_[i_] == '/'))
      slash = text_[i_++] == '/';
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
    const bool link = c_.element == Element::Link && !c_.endTag;
    if (goesOn && (base::IsHTMLSpace(first) || first == '/' || first == '>' || first == '=')) {
      c_.state = State::AfterName;  // the name ended where the text began
      return;
    }
    while (!atEnd() && !base::IsHTMLSpace(text_[i_]) && text_[i_] != '/' && text_[i_] != '>' &&
           (text_[i_] != '=' || i_ == start)) {
      ++i_;
    }
    if (goesOn) {
      c_.attr = Attr::Unknown;  // only part of the name is in this text
    } else {
      std::string name(text_.substr(start, i_ - start));
      for (char& ch : name) ch = base::ToLower(ch);
      c_.attr = AttrKind(name, foreign());
      if (c_.attr == Attr::Url && loads(name)) c_.attr = Attr::Loader;
      if (link && name == "rel" && !(c_.flags & LinkRelSeen)) {
        c_.attr = Attr::Rel;
        c_.flags |= LinkRelSeen;
      }
      if (meta && name == "content") c_.attr = Attr::MetaContent;
      if (meta && name == "http-equiv") c_.flags |= MetaHttpEquiv;
      if (scriptTag() && name == "type" && c_.script == ScriptKind::Code) {
        c_.attr = Attr::ScriptType;
        c_.script = ScriptKind::Other;  // until its value names JSON
      }
    }
    // A name the engine cannot read could be the type, or the rel.
    if (scriptTag() && c_.attr == Attr::Unknown) c_.script = ScriptKind::Other;
    if (link && c_.attr == Attr::Unknown) c_.flags |= LinkRelSeen;
    // A name the engine cannot read could be http-equiv as well.
    if (meta && c_.attr == Attr::Unknown) c_.flags |= MetaHttpEquiv;
    if ((c_.flags & MetaHttpEquiv) && (c_.flags & MetaPrinted)) {
      c_.fault = Fault::RefreshAfterValue;
      return;
    }
    if (atEnd()) return;          // what follows may go on with the name
    c_.state = State::AfterName;  // which reads the '=' or what follows instead
  }

  void afterName() {
    while (!atEnd() && base::IsHTMLSpace(text_[i_])) ++i_;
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
    while (!atEnd() && base::IsHTMLSpace(text_[i_])) ++i_;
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
    valueStart_ = i_;
  }

  // Whether the URL attribute `name` of the tag being read picks code to load.
  bool loads(std::string_view name) const {
    if (c_.endTag) return false;
    switch (c_.element) {
      case Element::Script:
        return name == "src" || name == "href" || name == "xlink:href";  // svg's script too
      case Element::Base:
        return name == "href";
      case Element::Link:
        return name == "href" && !(c_.flags & LinkRelHarmless);
      case Element::Object:
        return name == "data" || name == "codebase" || name == "classid" || name == "archive";
      case Element::Embed:
        return name == "src";
      default:
        return false;
    }
  }

  // The whole static value of a link's rel attribute: harmless when each of its words names a
  // link that loads no code.
  void linkRel(size_t end) {
    static constexpr std::string_view harmless[] = {
        "alternate",  "amphtml",  "apple-touch-icon", "apple-touch-icon-precomposed",
        "author",     "bookmark", "canonical",        "external",
        "help",       "icon",     "license",          "mask-icon",
        "me",         "next",     "nofollow",         "noopener",
        "noreferrer", "prev",     "search",           "shortcut",
        "shortlink",  "tag"};
    std::string rel;
    if (!DecodeAttributeText(text_.substr(valueStart_, end - valueStart_), rel)) return;
    std::string_view rest = rel;
    bool any = false;
    while (!rest.empty()) {
      size_t n = 0;
      while (n < rest.size() && !base::IsHTMLSpace(rest[n])) ++n;
      const std::string_view word = rest.substr(0, n);
      rest.remove_prefix(n);
      if (!rest.empty()) rest.remove_prefix(1);
      if (word.empty()) continue;
      bool known = false;
      for (std::string_view h : harmless) known = known || base::EqualFold(word, h);
      if (!known) return;
      any = true;
    }
    if (any) c_.flags |= LinkRelHarmless;
  }

  bool scriptTag() const { return c_.element == Element::Script && !c_.endTag && !foreign(); }

  // The whole static value of a script's type attribute, from `valueStart_` to `end`.
  void scriptType(size_t end) {
    std::string type;
    if (!DecodeAttributeText(text_.substr(valueStart_, end - valueStart_), type)) return;
    std::string_view t = type;
    while (!t.empty() && base::IsHTMLSpace(t.front())) t.remove_prefix(1);
    while (!t.empty() && base::IsHTMLSpace(t.back())) t.remove_suffix(1);
    if (base::EqualFold(t, "application/ld+json") || base::EqualFold(t, "application/json")) {
      c_.script = ScriptKind::JSON;
    }
  }

  void attrValue() {
    size_t end;
    if (c_.delim == Delim::None) {
      end = i_;
      while (end < text_.size() && !base::IsHTMLSpace(text_[end]) && text_[end] != '>') ++end;
    } else {
      end = text_.find(c_.delim == Delim::Double ? '"' : '\'', i_);
      if (end == std::string_view::npos) end = text_.size();
    }
    const bool goesOn = end == text_.size();
    if (c_.attr == Attr::Url) urlText(text_.substr(i_, end - i_), goesOn);
    // Only a value read whole, from its start in this text, can name JSON.
    if (c_.attr == Attr::ScriptType && !goesOn && valueStart_ != std::string_view::npos) {
      scriptType(end);
    }
    if (c_.attr == Attr::Rel && !goesOn && valueStart_ != std::string_view::npos) linkRel(end);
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
    const bool atStart = c_.url == UrlPart::Start || c_.url == UrlPart::ValueAtStart ||
                         c_.url == UrlPart::SchemeOpen;
    if (!DecodeAttributeText(raw, s) && goesOn && atStart) {
      return pending(State::Partial);  // a reference split by an action or a branch
    }
    size_t k = 0;
    if (c_.url == UrlPart::ValueAtStart) {
      while (k < s.size() && (s[k] == '\t' || s[k] == '\n' || s[k] == '\r')) ++k;
      if (k == s.size()) return;
      if (s[k] == ':') {  // the value is the whole scheme
        c_.schemeFromValue = true;
        c_.url = UrlPart::Path;
      }
      k = 0;
    }
    if (c_.url != UrlPart::Path && atStart) {
      // Controls and spaces in front of a URL are dropped, tabs and line breaks anywhere.
      while (k < s.size() && static_cast<unsigned char>(s[k]) <= 0x20) ++k;
      if (k == s.size()) return;
      const bool afterValue = c_.url != UrlPart::Start;
      bool scheme = afterValue || base::IsAlpha(s[k]);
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
    const ScriptKind script = c_.script;
    c_.script = ScriptKind::Code;
    c_.state = State::Text;
    c_.element = Element::None;
    c_.endTag = false;
    c_.attr = Attr::Normal;
    c_.flags = 0;
    if (foreign()) {
      if (!foreignTag(e, end, selfClosing)) return;
      if (e != Element::Breakout) return;
      c_.foreign = 0;  // the tag closes svg and MathML and is read as HTML
      c_.foreignCode = false;
      return;
    }
    if (end) {
      if (e == Element::Select) c_.select = false;
      return;
    }
    htmlStartTag(e, selfClosing, script);
  }

  // A start or end tag inside svg or MathML; false when it leaves the engine lost.
  bool foreignTag(Element e, bool end, bool selfClosing) {
    const int depth = foreignDepth(c_.foreign);
    if (end) {
      if (e == Element::Script || e == Element::Style) c_.foreignCode = false;
      if (e == Element::Svg || e == Element::Math) {
        for (int level = depth - 1; level >= 0; --level) {
          if (foreignIsMath(c_.foreign, level) != (e == Element::Math)) continue;
          c_.foreign = static_cast<uint8_t>((c_.foreign & ~((0xFF << (3 + level)) | 7)) | level);
          c_.foreignCode = false;  // no svg or math opens inside a script, so it closed too
          break;
        }
      }
      if (e == Element::Breakout) {
        c_.foreign = 0;
        c_.foreignCode = false;
      }
      return true;
    }
    if (selfClosing && e != Element::Breakout) return true;
    switch (e) {
      case Element::Svg:
      case Element::Math:
        return pushForeign(e);
      case Element::Script:
      case Element::Style:
        // Read as markup, like all svg, but its text is code.
        if (c_.foreignCode) {
          lose(e);
          return false;
        }
        c_.foreignCode = true;
        return true;
      case Element::AnnotationXml:
      case Element::Font:
        lose(e);
        return false;
      default:
        break;
    }
    if (htmlread::IsIntegrationPoint(ElementName(e), foreignIsMath(c_.foreign, depth - 1))) {
      c_.state = State::Integration;
      c_.element = e;
    }
    return true;
  }

  bool pushForeign(Element e) {
    const int depth = foreignDepth(c_.foreign);
    if (depth == MaxForeignDepth || c_.foreignCode) {
      lose(e);
      return false;
    }
    const uint8_t math = e == Element::Math ? 1 : 0;
    c_.foreign = static_cast<uint8_t>(((c_.foreign & ~7) | (math << (3 + depth))) | (depth + 1));
    return true;
  }

  void htmlStartTag(Element e, bool selfClosing, ScriptKind script) {
    switch (e) {
      case Element::Script:
        c_.state = State::Script;
        c_.sub = htmlread::ScriptData;
        c_.element = e;
        c_.script = script;
        return;
      case Element::Svg:
      case Element::Math:
        // Inside <select> these are dropped by some parsers and kept by others.
        if (c_.select) return lose(e);
        if (!selfClosing) pushForeign(e);
        return;
      case Element::Frameset:
        return lose(e);
      case Element::Select:
        c_.select = true;
        return;
      case Element::Template:
        // Parsers differ on what a </select> does inside it.
        if (c_.select) return lose(e);
        return;
      default:
        break;
    }
    const htmlread::TextKind kind = htmlread::TextAfter(ElementName(e));
    if (kind == htmlread::TextKind::Markup) return;
    if (c_.select) return lose(e);  // as for svg and math
    c_.element = e;
    c_.state = kind == htmlread::TextKind::RCData      ? State::RCData
               : kind == htmlread::TextKind::PlainText ? State::PlainText
                                                       : State::RawText;
  }

  Context c_;
  std::string_view text_;
  size_t i_ = 0;
  bool continued_;  // a name left open where branches meet or a called template ends
  size_t valueStart_ = std::string_view::npos;  // where an attribute value began in this text
};

}  // namespace

Context Advance(Context c, std::string_view text) {
  if (c.fault != Fault::None) return c;
  return Tokenizer(c, text).Run();
}

}  // namespace htmltemplate
