#include "lib/htmlsanitize/htmlsanitize.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/base/ascii.h"
#include "lib/htmlread/charref.h"
#include "lib/htmlread/comment.h"
#include "lib/htmlread/script_data.h"
#include "lib/htmlread/tags.h"
#include "lib/htmlsanitize/allowlist.h"

namespace htmlsanitize {
namespace {

using htmlread::DecodeRef;
using htmlread::RefPlace;
using htmlread::Utf8SequenceLength;

constexpr std::string_view LinkRel = " rel=\"nofollow noopener noreferrer\"";
constexpr std::string_view ImageExtras =
    " loading=\"lazy\" decoding=\"async\" referrerpolicy=\"no-referrer\"";

constexpr uint8_t Br = ElementIndex("br");
constexpr uint8_t Img = ElementIndex("img");
constexpr uint8_t Li = ElementIndex("li");
constexpr uint8_t Ul = ElementIndex("ul");
constexpr uint8_t Ol = ElementIndex("ol");
constexpr uint8_t Table = ElementIndex("table");
constexpr uint8_t Thead = ElementIndex("thead");
constexpr uint8_t Tbody = ElementIndex("tbody");
constexpr uint8_t Tr = ElementIndex("tr");
constexpr uint8_t Caption = ElementIndex("caption");
constexpr uint8_t Source = ElementIndex("source");
constexpr uint8_t Pre = ElementIndex("pre");
// Index in AttrNames of src.
constexpr int SrcAttr = std::countr_zero(static_cast<unsigned>(Src));

// "</name>" of every element, written in one piece.
struct EndTagTable {
  std::array<std::string, ElementCount> tags;
  EndTagTable() {
    for (uint8_t i = 0; i < ElementCount; ++i) tags[i] = "</" + std::string(Elements[i].name) + ">";
  }
  const std::string& operator[](uint8_t i) const { return tags[i]; }
};
const EndTagTable EndTags;

bool isSection(uint8_t e) { return e == Table || e == Thead || e == Tbody; }

// Copies `in` as valid UTF-8 without NUL, escaping what could look like markup, a carriage
// return (a raw one would be read back as a line feed), and in an attribute value what could
// end it and line feeds, which stay where the author wrote them: in text.
void appendEscaped(std::string_view in, bool attribute, std::string& out) {
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case 0:
        out += "\xEF\xBF\xBD";
        break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      case '\n':
        out += attribute ? "&#10;" : "\n";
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

// One element open in the output. The reach fields are indexes into the open stack (-1 for
// none), worked out when the element opens, so that every implied closing is found in constant
// time however deep the stack is.
struct Open {
  uint8_t element;
  int16_t sameBelow;  // the next open element of the same name further out
  int16_t scope;      // the innermost table, cell or caption at or outside this one
  int16_t para;       // the p a block start closes: innermost p inside `scope`
  int16_t item;       // the li a new li closes: innermost li with no special element inside
  int16_t def;        // the same for dt and dd
  int16_t heading;    // the innermost heading inside `scope`
  int16_t link;       // the innermost a inside `scope`
};

class Cleaner {
 public:
  Cleaner(std::string_view in, std::string& out, std::string* lines)
      : in_(in), out_(out), lines_(lines) {
    innermost_.fill(-1);
  }

  void Run() {
    while (pos_ < in_.size()) {
      if (in_[pos_] == '<') {
        markup();
      } else {
        text();
      }
    }
    while (!open_.empty()) closeTop();
    if (lines_) lines_->append(in_.substr(copied_));
  }

 private:
  struct Tag {
    uint8_t element = 0;
    bool end = false;
    bool selfClosing = false;
    uint16_t seen = 0;  // attributes read into values_
    // Of those, the ones judged so far, and the ones found allowed: a value is judged once.
    mutable uint16_t judged = 0;
    mutable uint16_t allowed = 0;
  };

  bool skipping() const { return skipDepth_ > 0; }
  int top() const { return static_cast<int>(open_.size()) - 1; }
  uint8_t topElement() const { return open_.empty() ? 0 : open_.back().element; }
  // A reach field of the innermost open element, or -1 when nothing is open.
  int reach(int16_t Open::*field) const { return open_.empty() ? -1 : open_.back().*field; }

  // Copies input text [from, to) to lines_ with "<br>" before each line feed.
  void breakLines(size_t from, size_t to) {
    lines_->append(in_.substr(copied_, from - copied_));
    for (size_t i = from; i < to;) {
      const char* lf = static_cast<const char*>(std::memchr(in_.data() + i, '\n', to - i));
      size_t at = lf ? static_cast<size_t>(lf - in_.data()) : to;
      lines_->append(in_.substr(i, at - i));
      if (at == to) break;
      lines_->append("<br>\n");
      i = at + 1;
    }
    copied_ = to;
  }

  void text() {
    const char* lt =
        static_cast<const char*>(std::memchr(in_.data() + pos_, '<', in_.size() - pos_));
    size_t end = lt ? static_cast<size_t>(lt - in_.data()) : in_.size();
    // A pre keeps its own line feeds: a "<br>" there would show every line twice.
    if (lines_ && innermost_[Pre] < 0) breakLines(pos_, end);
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
        flush(i);
        decoded_.clear();
        size_t n = DecodeRef(in_.substr(i, end - i), RefPlace::Text, decoded_);
        if (n == 0) {
          out_ += "&amp;";
          n = 1;
        } else {
          appendEscaped(decoded_, false, out_);
        }
        i += n;
        run = i;
        continue;
      }
      if (c == '>') {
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
    if (next < in_.size() && base::IsAlpha(c)) {
      tag(false, next);
    } else if (c == '/' && next + 1 < in_.size()) {
      char d = in_[next + 1];
      if (base::IsAlpha(d)) {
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

  // "<!--" at pos_: ends where browsers end it, or with the input.
  void comment() {
    uint8_t state = htmlread::CommentStart;
    const size_t end = htmlread::ScanComment(in_, pos_ + 4, state);
    pos_ = end == std::string_view::npos ? in_.size() : end;
  }

  // The attributes worth reading on this tag: those of a kept element, or the source of a
  // media element whose link is still to be written.
  uint16_t wantedAttrs(const Tag& t) const {
    const Element& e = Elements[t.element];
    if (t.end) return 0;
    if (skipping()) {
      return mediaPending_ && skipDepth_ == 1 && t.element == Source ? Src : 0;
    }
    if (e.kind == Kind::Kept || e.kind == Kind::KeptVoid || e.media) return e.attrs;
    return 0;
  }

  // Reads a start or end tag whose name starts at `nameStart`. A tag the input ends inside is
  // dropped with the rest of the input.
  void tag(bool end, size_t nameStart) {
    Tag t;
    t.end = end;
    htmlread::Tag read;
    // The element is known once its name is read, before the first attribute.
    bool named = false;
    uint16_t wanted = 0;
    auto name = [&] {
      if (named) return;
      named = true;
      t.element = LookupElement(read.name);
      wanted = wantedAttrs(t);
    };
    const size_t after =
        htmlread::ReadTag(in_, nameStart, read, [&](const htmlread::Attribute& at) {
          name();
          if (wanted == 0) return;
          const int a = LookupAttr(at.name);
          if (a < 0 || !(wanted & (1 << a)) || (t.seen & (1 << a))) return;
          t.seen |= static_cast<uint16_t>(1 << a);
          decodeValue(at.value, values_[a]);
        });
    name();
    if (after == std::string_view::npos) {
      pos_ = in_.size();
      return;
    }
    t.selfClosing = read.selfClosing;
    pos_ = after;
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
      size_t n = DecodeRef(raw.substr(i), RefPlace::Attribute, out);
      if (n == 0) {
        out += '&';
        n = 1;
      }
      i += n;
      run = i;
    }
    out.append(raw.substr(run));
  }

  // The value of attribute `a` of the tag just read, when it is there and allowed.
  const std::string* allowedValue(const Tag& t, int a) {
    const uint16_t bit = static_cast<uint16_t>(1 << a);
    if (!(t.seen & bit)) return nullptr;
    if (!(t.judged & bit)) {
      t.judged |= bit;
      if (ValueAllowed(a, values_[a])) t.allowed |= bit;
    }
    return (t.allowed & bit) ? &values_[a] : nullptr;
  }

  void startTag(const Tag& t) {
    const Element& e = Elements[t.element];
    if (skipping()) {
      skippedStart(t);
      return;
    }
    switch (e.kind) {
      case Kind::Unknown:
      case Kind::Void:
        return;
      case Kind::Raw:
        if (e.media) mediaLink(t);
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
        mediaPending_ = e.media && !mediaLink(t);
        return;
      case Kind::Kept:
      case Kind::KeptVoid:
        break;
    }
    if (!closeImplied(t.element)) return;
    if (e.kind == Kind::Kept && open_.size() >= MaxDepth) return;
    if (!writeStart(t)) return;
    if (e.kind == Kind::Kept) push(t.element);
  }

  void skippedStart(const Tag& t) {
    const Element& e = Elements[t.element];
    if (t.element == skipElement_ && e.kind != Kind::Flat &&
        !(e.kind == Kind::Foreign && t.selfClosing)) {
      ++skipDepth_;
    } else if (e.kind == Kind::Raw && Elements[skipElement_].kind != Kind::Foreign) {
      skipRaw(e.name);
    } else if (mediaPending_ && skipDepth_ == 1 && t.element == Source) {
      mediaPending_ = !mediaLink(t);
    }
  }

  // Does what browsers do before inserting a new element: closes what it cannot sit in. Returns
  // false when the tag is to be dropped (a table part outside a table, a line break where
  // only rows or items belong).
  bool closeImplied(uint8_t element) {
    const Element& e = Elements[element];
    switch (e.family) {
      case ItemFamily:
        closeTo(reach(&Open::item));
        break;
      case DefFamily:
        closeTo(reach(&Open::def));
        break;
      case LinkFamily:
        closeTo(reach(&Open::link));
        break;
      default:
        break;
    }
    if (e.block) closeTo(reach(&Open::para));
    if (e.family == HeadingFamily && Elements[topElement()].family == HeadingFamily) closeTop();
    if (element == Br && Elements[topElement()].parts) return false;
    if (e.family == RowFamily || e.family == CellFamily || element == Thead || element == Tbody ||
        element == Caption) {
      return openTablePart(element);
    }
    if (element == Table && isTablePart(topElement())) closeTo(innermost_[Table]);
    return true;
  }

  // True for the elements inside a table that hold no content of their own.
  static bool isTablePart(uint8_t e) { return isSection(e) || e == Tr; }

  // Closes what stands between the innermost table and a new `element` of it, writing the row
  // group and row that browsers would add around a lone row or cell. False when no table is
  // open: browsers drop such a tag.
  bool openTablePart(uint8_t element) {
    if (innermost_[Table] < 0) return false;
    const Family f = Elements[element].family;
    const bool inRow = f == CellFamily;
    while (top() > innermost_[Table] && !isSection(topElement()) &&
           !(inRow && topElement() == Tr)) {
      closeTop();
    }
    if (f == NoFamily) {  // a row group or caption sits right in the table
      while (top() > innermost_[Table]) closeTop();
      return true;
    }
    if (topElement() == Table) impliedStart(Tbody);
    if (inRow && topElement() != Tr) impliedStart(Tr);
    return open_.size() < MaxDepth;
  }

  void impliedStart(uint8_t element) {
    if (open_.size() >= MaxDepth) return;
    out_ += '<';
    out_ += Elements[element].name;
    out_ += '>';
    push(element);
  }

  // Writes the start tag; false when the element is not written at all (an image whose source
  // is not allowed).
  bool writeStart(const Tag& t) {
    const Element& e = Elements[t.element];
    if (t.element == Img && !allowedValue(t, SrcAttr)) return false;
    out_ += '<';
    out_ += e.name;
    bool link = false;
    for (uint32_t seen = t.seen; seen != 0; seen &= seen - 1) {
      const int a = std::countr_zero(seen);
      const std::string* v = allowedValue(t, a);
      if (v == nullptr) continue;
      link = link || (1 << a) == Href;
      out_ += ' ';
      out_ += AttrNames[a];
      out_ += "=\"";
      appendEscaped(*v, true, out_);
      out_ += '"';
    }
    if (link) out_ += LinkRel;  // an a with no href leads nowhere and needs none
    if (t.element == Img) out_ += ImageExtras;
    out_ += '>';
    return true;
  }

  // Writes a plain link to the source of a frame, video or audio element in its place, so the
  // reader can still reach it. Returns whether the tag had a source to link to.
  bool mediaLink(const Tag& t) {
    const std::string* src = allowedValue(t, SrcAttr);
    if (src == nullptr) return false;
    closeTo(reach(&Open::link));
    out_ += "<a href=\"";
    appendEscaped(*src, true, out_);
    out_ += '"';
    out_ += LinkRel;
    out_ += '>';
    appendEscaped(*src, false, out_);
    out_ += "</a>";
    return true;
  }

  void endTag(const Tag& t) {
    if (skipping()) {
      if (t.element == skipElement_) --skipDepth_;
      return;
    }
    if (t.element == Br) {  // browsers read "</br>" as "<br>"
      Tag br;
      br.element = Br;
      startTag(br);
      return;
    }
    const Element& e = Elements[t.element];
    if (e.kind != Kind::Kept) return;
    closeTo(openInScope(t.element));
  }

  // Where the end tag of `element` closes to: the innermost open element it names, if nothing
  // that hides it (a table, a cell, a caption) was opened after it; else -1.
  int openInScope(uint8_t element) const {
    const Element& e = Elements[element];
    if (e.family == ParaFamily) return reach(&Open::para);
    if (e.family == HeadingFamily) return reach(&Open::heading);
    int at = innermost_[element];
    if (at < 0) return -1;
    if (element == Table) return at;
    if (e.scope || isTablePart(element)) return at > innermost_[Table] ? at : -1;
    int hiding = reach(&Open::scope);
    if (element == Li) {
      hiding =
          std::max({hiding, static_cast<int>(innermost_[Ul]), static_cast<int>(innermost_[Ol])});
    }
    return at > hiding ? at : -1;
  }

  void push(uint8_t element) {
    const Element& e = Elements[element];
    const int16_t i = static_cast<int16_t>(open_.size());
    const Open none{0, -1, -1, -1, -1, -1, -1, -1};
    const Open& below = open_.empty() ? none : open_.back();
    Open o;
    o.element = element;
    o.sameBelow = innermost_[element];
    o.scope = e.scope ? i : below.scope;
    auto within = [&](int16_t outer, bool self) -> int16_t {
      if (self) return i;
      return e.scope ? -1 : outer;
    };
    o.para = within(below.para, e.family == ParaFamily);
    o.heading = within(below.heading, e.family == HeadingFamily);
    o.link = within(below.link, e.family == LinkFamily);
    // An li, dt or dd is closed by a new one only through elements that are not special
    // (formatting, spans, links) and through div and p.
    o.item = e.family == ItemFamily ? i : e.special ? -1 : below.item;
    o.def = e.family == DefFamily ? i : e.special ? -1 : below.def;
    open_.push_back(o);
    innermost_[element] = i;
  }

  void closeTop() {
    const Open& o = open_.back();
    out_ += EndTags[o.element];
    innermost_[o.element] = o.sameBelow;
    open_.pop_back();
  }

  // Closes the open elements down to and including the one at `at`; nothing when `at` is -1.
  void closeTo(int at) {
    if (at < 0) return;
    while (top() >= at) closeTop();
  }

  // Moves to the end tag that ends the text of the raw-text element `name` (for a script,
  // the one its escapes leave), or to the end of the input.
  void skipRaw(std::string_view name) {
    size_t at;
    if (name == "script") {
      uint8_t state = htmlread::ScriptData;
      at = htmlread::ScanScript(in_, pos_, state);
      if (at != std::string_view::npos) at -= name.size() + 2;  // back to "</script"
    } else {
      at = htmlread::FindEndTag(in_, pos_, name).at;
    }
    pos_ = at == std::string_view::npos ? in_.size() : at;
  }

  std::string_view in_;
  std::string& out_;
  std::string* lines_;  // when set: the input with line breaks added to its text
  size_t copied_ = 0;   // how much of the input lines_ has
  size_t pos_ = 0;
  std::vector<Open> open_;                       // kept elements open, outermost first
  std::array<int16_t, ElementCount> innermost_;  // per element: its innermost open index or -1
  uint8_t skipElement_ = 0;  // while skipDepth_ > 0: the element whose content is dropped
  size_t skipDepth_ = 0;
  bool mediaPending_ = false;  // the video or audio being dropped has not left its link yet
  std::array<std::string, AttrCount> values_;  // decoded attribute values of the current tag
  std::string decoded_;                        // a decoded character reference in text
};

}  // namespace

void SanitizeTo(std::string_view html, std::string& out) {
  out.reserve(out.size() + html.size() + html.size() / 8);
  Cleaner(html, out, nullptr).Run();
}

std::string Sanitize(std::string_view html) {
  std::string out;
  SanitizeTo(html, out);
  return out;
}

std::string BreakTextLines(std::string_view html) {
  std::string lines;
  lines.reserve(html.size() + html.size() / 16);
  std::string cleaned;
  Cleaner(html, cleaned, &lines).Run();
  return lines;
}

}  // namespace htmlsanitize
