/*
 * Scans the source once from left to right, switching between static text, which Run cuts at each
 * "{{", and the tokens of an action, which lexAction reads up to the closing delimiter. The steps
 * share one read position, one line counter and one list of items. A closing "-}}" is reported
 * back to Run through trimLeading, since it affects the text that comes after the action. The
 * first failure appends an Error item, and the false it returns passes straight up to Run, which
 * stops there.
 */
#include "lib/htmltemplate/lex.h"

#include <algorithm>

#include "lib/base/ascii.h"

namespace htmltemplate {
namespace {

// The template language's white space, around actions and between their words: space, tab and
// line ends. A form feed is text.
bool isTemplateSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The bytes of a name (a field, a function, a variable after "$"); a name does not start with a
// digit.
bool isNameStart(char c) { return base::IsAlpha(c) || c == '_'; }
bool isNameByte(char c) { return isNameStart(c) || base::IsDigit(c); }

// Writes the shortest UTF-8 form, with six bits in each byte after the first. U+20AC takes the
// third branch: 0x20AC >> 12 is 2, giving E2, and then 82 and AC follow. Surrogates and values
// above 0x10FFFF are not checked here; lexQuoted refuses them before the call.
void appendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Good for one Run, which moves the items out. It holds only a view of the text, which must stay
// alive until Run returns; the items own their strings.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  std::vector<Item> Run() {
    bool trimLeading = false;
    while (true) {
      const size_t open = text_.find("{{", pos_);
      const size_t end = open == std::string_view::npos ? text_.size() : open;
      // The "-" is a trim marker only with white space after it: "{{- 3}}" trims the text before
      // it, while "{{-3}}" holds the number -3.
      const bool trimTrailing = open != std::string_view::npos && open + 3 < text_.size() &&
                                text_[open + 2] == '-' && isTemplateSpace(text_[open + 3]);
      std::string_view segment = text_.substr(pos_, end - pos_);
      int segmentLine = line_;
      if (trimLeading) {
        // For a segment of nothing but white space the search gives npos, which min turns into the
        // whole segment. The line ends cut off are added so that the item carries the line where
        // its kept text starts.
        const size_t skip = std::min(segment.find_first_not_of(" \t\r\n"), segment.size());
        segmentLine += countLines(segment.substr(0, skip));
        segment.remove_prefix(skip);
      }
      if (trimTrailing) {
        const size_t keep = segment.find_last_not_of(" \t\r\n");
        segment = keep == std::string_view::npos ? std::string_view() : segment.substr(0, keep + 1);
      }
      if (!segment.empty()) emit(Item::Kind::Text, std::string(segment), segmentLine, pos_);
      // Counts over the untrimmed segment, as trimmed line ends still come before the action.
      line_ += countLines(text_.substr(pos_, end - pos_));
      if (open == std::string_view::npos) break;
      // Four bytes pass "{{-" and the white space after it, two pass a plain "{{".
      pos_ = open + (trimTrailing ? 4 : 2);
      if (!lexAction(open, trimLeading)) return std::move(items_);
    }
    emit(Item::Kind::Eof, "", line_, pos_);
    return std::move(items_);
  }

 private:
  static int countLines(std::string_view s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }

  void emit(Item::Kind kind, std::string value, int line, size_t offset, bool space = false) {
    Item it;
    it.kind = kind;
    it.value = std::move(value);
    it.line = line;
    it.offset = offset;
    it.spaceBefore = space;
    items_.push_back(std::move(it));
  }

  bool fail(std::string reason) {
    emit(Item::Kind::Error, std::move(reason), line_, pos_);
    return false;
  }

  // At the closing delimiter (after optional white space): its length, or 0.
  size_t closeAt(size_t p, bool& trim) const {
    // White space before "-}}" is required and belongs to the length, so " -}}" gives 4. A plain
    // "}}" must stand right at the start, so " }}" gives 0; inside an action lexAction then skips
    // the space and asks again. A result of 0 leaves `trim` as it was.
    const size_t q = p;
    while (p < text_.size() && isTemplateSpace(text_[p])) ++p;
    if (p > q && text_.substr(p, 3) == "-}}") {
      trim = true;
      return p + 3 - q;
    }
    if (p == q && text_.substr(p, 2) == "}}") {
      trim = false;
      return 2;
    }
    return 0;
  }

  bool lexAction(size_t open, bool& trimLeading) {
    if (text_.substr(pos_, 2) == "/*") {
      const size_t close = text_.find("*/", pos_ + 2);
      if (close == std::string_view::npos) return fail("unclosed comment");
      line_ += countLines(text_.substr(pos_, close - pos_));
      pos_ = close + 2;
      const size_t n = closeAt(pos_, trimLeading);
      if (n == 0) return fail("comment ends before closing delimiter");
      line_ += countLines(text_.substr(pos_, n));
      pos_ += n;
      return true;
    }
    emit(Item::Kind::Left, "", line_, open);
    while (true) {
      const size_t start = pos_;
      const size_t n = closeAt(pos_, trimLeading);
      if (n != 0) {
        line_ += countLines(text_.substr(pos_, n));
        emit(Item::Kind::Right, "", line_, pos_);
        pos_ += n;
        return true;
      }
      while (pos_ < text_.size() && isTemplateSpace(text_[pos_])) {
        if (text_[pos_] == '\n') ++line_;
        ++pos_;
      }
      const bool space = pos_ > start;
      if (pos_ >= text_.size()) return fail("unclosed action");
      // Goes round again so that the top of the loop emits the Right item; lexToken would refuse
      // the brace.
      if (closeAt(pos_, trimLeading) != 0) continue;
      if (!lexToken(space)) return false;
    }
  }

  bool lexToken(bool space) {
    const size_t start = pos_;
    const char c = text_[pos_];
    auto single = [&](Item::Kind kind, size_t len) {
      emit(kind, std::string(text_.substr(pos_, len)), line_, start, space);
      pos_ += len;
      return true;
    };
    switch (c) {
      case '|':
        return single(Item::Kind::Pipe, 1);
      case '(':
        return single(Item::Kind::LParen, 1);
      case ')':
        return single(Item::Kind::RParen, 1);
      case ',':
        return single(Item::Kind::Comma, 1);
      case '=':
        return single(Item::Kind::Assign, 1);
      case ':':
        if (text_.substr(pos_, 2) == ":=") return single(Item::Kind::Declare, 2);
        return fail("expected :=");
      case '"':
        return lexQuoted(space);
      case '`': {
        const size_t close = text_.find('`', pos_ + 1);
        if (close == std::string_view::npos) return fail("unterminated raw quoted string");
        // Emitted before the line ends inside it are counted, so the item carries the line where
        // the literal opens. Backslashes stay as they are.
        emit(Item::Kind::String, std::string(text_.substr(pos_ + 1, close - pos_ - 1)), line_,
             start, space);
        line_ += countLines(text_.substr(pos_, close - pos_));
        pos_ = close + 1;
        return true;
      }
      case '.':
        // The value leaves out the dot. ".a.b" becomes two Field items, the second with
        // spaceBefore false, which tells the parser to join them into one path.
        if (pos_ + 1 < text_.size() && isNameStart(text_[pos_ + 1])) {
          size_t e = pos_ + 1;
          while (e < text_.size() && isNameByte(text_[e])) ++e;
          emit(Item::Kind::Field, std::string(text_.substr(pos_ + 1, e - pos_ - 1)), line_, start,
               space);
          pos_ = e;
          return true;
        }
        return single(Item::Kind::Dot, 1);
      case '$': {
        size_t e = pos_ + 1;
        while (e < text_.size() && isNameByte(text_[e])) ++e;
        return single(Item::Kind::Var, e - pos_);
      }
      default:
        break;
    }
    if (base::IsDigit(c) ||
        ((c == '-' || c == '+') && pos_ + 1 < text_.size() && base::IsDigit(text_[pos_ + 1]))) {
      size_t e = pos_ + 1;
      // Takes in whatever could belong to a number and leaves the check to the parser. A sign
      // continues the number only after e or E: "1e-5" is one item, but "3-2" becomes "3" and
      // "-2".
      while (e < text_.size() && (isNameByte(text_[e]) || text_[e] == '.' ||
                                  ((text_[e] == '-' || text_[e] == '+') &&
                                   (text_[e - 1] == 'e' || text_[e - 1] == 'E')))) {
        ++e;
      }
      return single(Item::Kind::Number, e - pos_);
    }
    if (isNameStart(c)) {
      size_t e = pos_;
      while (e < text_.size() && isNameByte(text_[e])) ++e;
      return single(Item::Kind::Ident, e - pos_);
    }
    return fail("unexpected character in action");
  }

  bool lexQuoted(bool space) {
    const size_t start = pos_;
    std::string value;
    size_t p = pos_ + 1;
    while (true) {
      // A raw line end is refused here, and after a backslash as a bad escape, so line_ needs no
      // update for this kind of literal.
      if (p >= text_.size() || text_[p] == '\n') return fail("unterminated quoted string");
      const char c = text_[p];
      if (c == '"') break;
      if (c != '\\') {
        value.push_back(c);
        ++p;
        continue;
      }
      if (p + 1 >= text_.size()) return fail("unterminated quoted string");
      const char e = text_[p + 1];
      p += 2;
      switch (e) {
        case 'n':
          value.push_back('\n');
          break;
        case 't':
          value.push_back('\t');
          break;
        case 'r':
          value.push_back('\r');
          break;
        case '\\':
        case '"':
        case '\'':
          value.push_back(e);
          break;
        case 'x':
        case 'u':
        case 'U': {
          const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          for (size_t k = 0; k < digits; ++k) {
            const int h = p + k < text_.size() ? base::HexValue(text_[p + k]) : -1;
            if (h < 0) return fail("bad escape in quoted string");
            cp = cp * 16 + static_cast<uint32_t>(h);
          }
          p += digits;
          if (e == 'x') {
            value.push_back(static_cast<char>(cp));
          } else {
            // Surrogate halves are refused even in pairs, so a character above U+FFFF needs the
            // long form, as in "\U0001F600".
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
              return fail("bad escape in quoted string");
            }
            appendUtf8(cp, value);
          }
          break;
        }
        default:
          return fail("bad escape in quoted string");
      }
    }
    emit(Item::Kind::String, std::move(value), line_, start, space);
    pos_ = p + 1;
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<Item> items_;
};

}  // namespace

std::vector<Item> Lex(std::string_view text) { return Lexer(text).Run(); }

}  // namespace htmltemplate
