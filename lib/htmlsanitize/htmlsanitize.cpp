#include "lib/htmlsanitize/htmlsanitize.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/htmlsanitize/allowlist.h"
#include "lib/htmlsanitize/charref.h"

namespace htmlsanitize {
namespace {

constexpr std::string_view LinkRel = " rel=\"nofollow noopener noreferrer\"";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Copies `in` as valid UTF-8 without NUL, escaping what could end a quoted attribute value or
// look like markup, and line ends.
void appendAttrValue(std::string_view in, std::string& out) {
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\n':  // line ends stay in text, where the article lookup adds line breaks
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case 0:
        out += "\xEF\xBF\xBD";
        break;
      default:
        if (c < 0x80) {
          out += static_cast<char>(c);
        } else if (size_t n = Utf8SequenceLength(in.substr(i)); n > 0) {
          out.append(in.substr(i, n));
          i += n;
          continue;
        } else {
          out += "\xEF\xBF\xBD";
        }
    }
    ++i;
  }
}

class Cleaner {
 public:
  Cleaner(std::string_view in, std::string& out) : in_(in), out_(out) {}

  void Run() {
    while (pos_ < in_.size()) {
      if (in_[pos_] == '<') {
        markup();
      } else {
        text();
      }
    }
    while (!open_.empty()) closeTop();
  }

 private:
  struct Tag {
    uint8_t element = 0;
    bool end = false;
    bool selfClosing = false;
    uint8_t seen = 0;  // attributes read into values_
  };

  bool skipping() const { return skipDepth_ > 0; }

  void text() {
    const char* lt =
        static_cast<const char*>(std::memchr(in_.data() + pos_, '<', in_.size() - pos_));
    size_t end = lt ? static_cast<size_t>(lt - in_.data()) : in_.size();
    if (skipping()) {
      pos_ = end;
      return;
    }
    size_t run = pos_;  // start of bytes copied unchanged
    auto flush = [&](size_t i) { out_.append(in_.substr(run, i - run)); };
    size_t i = pos_;
    while (i < end) {
      unsigned char c = static_cast<unsigned char>(in_[i]);
      if (c >= 0x20 && c < 0x80 && c != '&' && c != '>') {
        ++i;
        continue;
      }
      if (c == '&') {
        if (size_t n = CompleteRefLength(in_.substr(i, end - i)); n > 0) {
          i += n;
          continue;
        }
        flush(i);
        out_ += "&amp;";
      } else if (c == '>') {
        flush(i);
        out_ += "&gt;";
      } else if (c == 0) {
        flush(i);
        out_ += "\xEF\xBF\xBD";
      } else if (c < 0x80) {
        ++i;
        continue;
      } else if (size_t n = Utf8SequenceLength(in_.substr(i, end - i)); n > 0) {
        i += n;
        continue;
      } else {
        flush(i);
        out_ += "\xEF\xBF\xBD";
      }
      run = ++i;
    }
    flush(end);
    pos_ = end;
  }

  // At a "<": a tag, a comment or the like, or a plain "<".
  void markup() {
    size_t next = pos_ + 1;
    char c = next < in_.size() ? in_[next] : '\0';
    if (next < in_.size() && isAlpha(c)) {
      tag(false, next);
    } else if (c == '/' && next + 1 < in_.size()) {
      char d = in_[next + 1];
      if (isAlpha(d)) {
        tag(true, next + 1);
      } else if (d == '>') {
        pos_ = next + 2;  // "</>" is nothing
      } else {
        skipPast('>', next);
      }
    } else if (c == '/') {  // "</" at the end is text
      if (!skipping()) out_ += "&lt;/";
      pos_ = in_.size();
    } else if (c == '!') {
      if (in_.substr(next + 1, 2) == "--") {
        comment();
      } else {
        skipPast('>', next);  // doctype, CDATA and other declarations
      }
    } else if (c == '?') {
      skipPast('>', next);
    } else {
      if (!skipping()) out_ += "&lt;";
      pos_ = next;
    }
  }

  void skipPast(char c, size_t from) {
    size_t at = in_.find(c, from);
    pos_ = at == std::string_view::npos ? in_.size() : at + 1;
  }

  // "<!--" at pos_: ends with "-->" or "--!>", or at once with "<!-->" or "<!--->".
  void comment() {
    size_t i = pos_ + 4;
    if (in_.substr(i, 1) == ">") {
      pos_ = i + 1;
      return;
    }
    if (in_.substr(i, 2) == "->") {
      pos_ = i + 2;
      return;
    }
    for (; i + 2 < in_.size(); ++i) {
      if (in_[i] != '-' || in_[i + 1] != '-') continue;
      if (in_[i + 2] == '>') {
        pos_ = i + 3;
        return;
      }
      if (in_[i + 2] == '!' && i + 3 < in_.size() && in_[i + 3] == '>') {
        pos_ = i + 4;
        return;
      }
    }
    pos_ = in_.size();
  }

  // Reads a start or end tag whose name starts at `nameStart`. A tag the input ends inside is
  // dropped with the rest of the input.
  void tag(bool end, size_t nameStart) {
    Tag t;
    t.end = end;
    size_t i = nameStart;
    while (i < in_.size() && !isSpace(in_[i]) && in_[i] != '/' && in_[i] != '>') ++i;
    t.element = LookupElement(in_.substr(nameStart, i - nameStart));
    uint8_t wanted = end || skipping() ? 0 : Elements[t.element].attrs;
    if (Elements[t.element].kind != Kind::Kept && Elements[t.element].kind != Kind::KeptVoid) {
      wanted = 0;
    }
    for (;;) {
      while (i < in_.size() && (isSpace(in_[i]) || in_[i] == '/')) {
        t.selfClosing = in_[i] == '/';
        ++i;
      }
      if (i >= in_.size()) {
        pos_ = in_.size();
        return;
      }
      if (in_[i] == '>') break;
      t.selfClosing = false;
      size_t nameBegin = i++;  // a first "=" belongs to the name
      while (i < in_.size() && !isSpace(in_[i]) && in_[i] != '/' && in_[i] != '>' &&
             in_[i] != '=') {
        ++i;
      }
      std::string_view name = in_.substr(nameBegin, i - nameBegin);
      while (i < in_.size() && isSpace(in_[i])) ++i;
      std::string_view value;
      if (i < in_.size() && in_[i] == '=') {
        ++i;
        while (i < in_.size() && isSpace(in_[i])) ++i;
        if (i >= in_.size()) {
          pos_ = in_.size();
          return;
        }
        if (in_[i] == '"' || in_[i] == '\'') {
          size_t close = in_.find(in_[i], i + 1);
          if (close == std::string_view::npos) {
            pos_ = in_.size();
            return;
          }
          value = in_.substr(i + 1, close - i - 1);
          i = close + 1;
        } else if (in_[i] != '>') {
          size_t begin = i;
          while (i < in_.size() && !isSpace(in_[i]) && in_[i] != '>') ++i;
          value = in_.substr(begin, i - begin);
        }
      }
      if (wanted == 0) continue;
      int a = LookupAttr(name);
      if (a < 0 || !(wanted & (1 << a)) || (t.seen & (1 << a))) continue;
      t.seen |= static_cast<uint8_t>(1 << a);
      decodeValue(value, values_[a]);
    }
    pos_ = i + 1;
    if (t.end) {
      endTag(t);
    } else {
      startTag(t);
    }
  }

  static void decodeValue(std::string_view raw, std::string& out) {
    out.clear();
    size_t run = 0;
    for (size_t i = 0; i < raw.size();) {
      if (raw[i] != '&') {
        ++i;
        continue;
      }
      out.append(raw.substr(run, i - run));
      size_t n = DecodeRef(raw.substr(i), out);
      if (n == 0) {
        out += '&';
        n = 1;
      }
      i += n;
      run = i;
    }
    out.append(raw.substr(run));
  }

  void startTag(const Tag& t) {
    const Element& e = Elements[t.element];
    if (skipping()) {
      if (t.element == skipElement_ && e.kind != Kind::Flat &&
          !(e.kind == Kind::Foreign && t.selfClosing)) {
        ++skipDepth_;
      } else if (e.kind == Kind::Raw && Elements[skipElement_].kind != Kind::Foreign) {
        skipRaw(e.name);
      }
      return;
    }
    switch (e.kind) {
      case Kind::Unknown:
      case Kind::Void:
        return;
      case Kind::Raw:
        skipRaw(e.name);
        return;
      case Kind::Plain:
        pos_ = in_.size();
        return;
      case Kind::Foreign:
        if (t.selfClosing) return;
        [[fallthrough]];
      case Kind::Nested:
      case Kind::Flat:
        skipElement_ = t.element;
        skipDepth_ = 1;
        return;
      case Kind::Kept:
      case Kind::KeptVoid:
        break;
    }
    if (e.closesP && !open_.empty() && Elements[open_.back()].family == ParaFamily) closeTop();
    if (e.family == RowFamily) {
      while (!open_.empty() && Elements[open_.back()].family == CellFamily) closeTop();
    }
    if (e.family != NoFamily && !open_.empty() && Elements[open_.back()].family == e.family) {
      closeTop();
    }
    writeStart(t);
    if (e.kind == Kind::Kept) open_.push_back(t.element);
  }

  void writeStart(const Tag& t) {
    const Element& e = Elements[t.element];
    out_ += '<';
    out_ += e.name;
    for (size_t a = 0; a < AttrCount; ++a) {
      if (!(t.seen & (1 << a))) continue;
      std::string& v = values_[a];
      if (!ValueAllowed(static_cast<int>(a), v)) continue;
      out_ += ' ';
      out_ += AttrNames[a];
      out_ += "=\"";
      appendAttrValue(v, out_);
      out_ += '"';
    }
    if (e.attrs & Href) out_ += LinkRel;
    out_ += '>';
  }

  void endTag(const Tag& t) {
    if (skipping()) {
      if (t.element == skipElement_) --skipDepth_;
      return;
    }
    if (t.element == BrElement) {  // browsers read "</br>" as "<br>"
      out_ += "<br>";
      return;
    }
    if (Elements[t.element].kind != Kind::Kept) return;
    for (size_t i = open_.size(); i-- > 0;) {
      if (open_[i] != t.element) continue;
      while (open_.size() > i) closeTop();
      return;
    }
  }

  void closeTop() {
    out_ += "</";
    out_ += Elements[open_.back()].name;
    out_ += '>';
    open_.pop_back();
  }

  // Moves to the first "</name" followed by white space, "/" or ">" (any letter case), or to
  // the end of the input.
  void skipRaw(std::string_view name) {
    for (size_t i = pos_; i + 2 + name.size() < in_.size(); ++i) {
      if (in_[i] != '<' || in_[i + 1] != '/') continue;
      if (!EqualsLower(in_.substr(i + 2, name.size()), name)) continue;
      char after = in_[i + 2 + name.size()];
      if (isSpace(after) || after == '/' || after == '>') {
        pos_ = i;
        return;
      }
    }
    pos_ = in_.size();
  }

  std::string_view in_;
  std::string& out_;
  size_t pos_ = 0;
  std::vector<uint8_t> open_;  // kept elements open in the output, outermost first
  uint8_t skipElement_ = 0;    // while skipDepth_ > 0: the element whose content is dropped
  size_t skipDepth_ = 0;
  std::array<std::string, AttrCount> values_;  // decoded attribute values of the current tag
};

}  // namespace

void SanitizeTo(std::string_view html, std::string& out) {
  out.reserve(out.size() + html.size() + html.size() / 8);
  Cleaner(html, out).Run();
}

std::string Sanitize(std::string_view html) {
  std::string out;
  SanitizeTo(html, out);
  return out;
}

}  // namespace htmlsanitize
