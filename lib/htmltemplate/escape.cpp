/*
 * Turns printed values into bytes that fit one kind of place in a page: HTML text, attribute
 * values, URLs, query parts or JSON strings. The escapers share one scheme: they walk the input
 * once, remember where the current run of unchanged bytes began, and flush that run before each
 * replacement and at the end. HTML replacements come from lookup tables built at compile time,
 * which NormalizeURL also uses after its percent-encoding decision. StripTags stands apart,
 * removing markup by following the htmlread scanners from one '<' to the next. No state is kept
 * between calls.
 */
#include "lib/htmltemplate/escape.h"

#include <array>
#include <cstdint>

#include "lib/base/ascii.h"
#include "lib/htmlread/charref.h"
#include "lib/htmlread/comment.h"
#include "lib/htmlread/elements.h"
#include "lib/htmlread/script_data.h"
#include "lib/htmlread/tags.h"

namespace htmltemplate {
namespace {

constexpr char Hex[] = "0123456789ABCDEF";

// The replacement of each byte in one escaping table; an empty entry keeps the byte.
using Table = std::array<std::string_view, 256>;

// Builds one table. An entry left empty means "keep the byte", so a table can replace bytes but
// cannot delete them. With `keepAmp`, references already in the input stay as they are: "&lt;" is
// not turned into "&amp;lt;".
constexpr Table htmlTable(bool keepAmp, bool unquoted) {
  Table t{};
  t[0] = "\xEF\xBF\xBD";
  t['"'] = "&#34;";
  if (!keepAmp) t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  // White space would end an unquoted value, so it is written as references there.
  if (unquoted) {
    t['\t'] = "&#9;";
    t['\n'] = "&#10;";
    t['\f'] = "&#12;";
    t['\r'] = "&#13;";
    t[' '] = "&#32;";
    t['='] = "&#61;";
    t['`'] = "&#96;";
  }
  return t;
}

constexpr Table QuotedTable = htmlTable(false, false);
constexpr Table QuotedKeepAmpTable = htmlTable(true, false);
constexpr Table UnquotedTable = htmlTable(false, true);
constexpr Table UnquotedKeepAmpTable = htmlTable(true, true);

// `run` is the start of the bytes not yet copied. For "a<b" the '<' at 1 flushes "a", appends
// "&lt;" and sets `run` to 2; the final append then copies "b".
void escapeWith(const Table& table, std::string_view in, std::string& out) {
  size_t run = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    // The cast matters where char is signed: a byte such as 0xC4 would otherwise become a negative
    // index.
    const std::string_view rep = table[static_cast<unsigned char>(in[i])];
    if (rep.empty()) continue;
    out.append(in.data() + run, i - run);
    out.append(rep);
    run = i + 1;
  }
  out.append(in.data() + run, in.size() - run);
}

bool isUnreserved(unsigned char c) {
  return base::IsAlnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Bytes that may stand in a URL as they are: unreserved and reserved characters; '%' is
// decided by what follows it.
bool urlKeeps(unsigned char c) {
  // Drops controls, space, DEL and all bytes outside ASCII, so UTF-8 text is percent-encoded byte
  // by byte.
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return false;
    default:
      return true;
  }
}

void appendPercent(unsigned char c, std::string& out) {
  const char enc[3] = {'%', Hex[c >> 4], Hex[c & 15]};
  out.append(enc, 3);
}

}  // namespace

void EscapeHTML(std::string_view in, std::string& out, bool keepAmp) {
  escapeWith(keepAmp ? QuotedKeepAmpTable : QuotedTable, in, out);
}

void EscapeUnquoted(std::string_view in, std::string& out, bool keepAmp) {
  if (in.empty()) {
    out.append("ZgotmplZ");
    return;
  }
  escapeWith(keepAmp ? UnquotedKeepAmpTable : UnquotedTable, in, out);
}

// Each pass copies the text before the next '<', then sets `end` just past the markup found there,
// or to npos when it does not finish. Character references are copied undecoded.
std::string StripTags(std::string_view html) {
  std::string out;
  size_t i = 0;
  const auto ignore = [](const htmlread::Attribute&) {};
  while (i < html.size()) {
    const size_t lt = html.find('<', i);
    if (lt == std::string_view::npos || lt + 1 == html.size()) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    const char next = html[lt + 1];
    htmlread::Tag tag;
    size_t end;
    if (base::IsAlpha(next)) {
      end = htmlread::ReadTag(html, lt + 1, tag, ignore);
      // An unfinished tag counts as Markup, so the text branches below never take a substring
      // starting at npos.
      const htmlread::TextKind kind = end == std::string_view::npos ? htmlread::TextKind::Markup
                                                                    : htmlread::TextAfter(tag.name);
      if (kind == htmlread::TextKind::PlainText) {
        out.append(html.substr(end));
        break;
      }
      if (kind != htmlread::TextKind::Markup) {
        // Text up to the end tag; a script's ends where the script data states end it.
        size_t close;
        // Both ways leave `close` on the '<' of the end tag, which the next pass then reads as an
        // ordinary tag. In "<script>x</script>y" the scan stops at 17, just after "</script";
        // taking off 8 gives 9, and the text is "x".
        if (kind == htmlread::TextKind::ScriptData) {
          uint8_t state = htmlread::ScriptData;
          close = htmlread::ScanScript(html, end, state);
          // Subtracting from npos would give a large number that no longer tests as "not found".
          if (close != std::string_view::npos) close -= std::string_view("</script").size();
        } else {
          close = htmlread::FindEndTag(html, end, tag.name).at;
        }
        // Without an end tag the count is npos, which takes all the rest, and `end` becomes npos
        // to stop the loop.
        out.append(html.substr(end, close == std::string_view::npos ? close : close - end));
        end = close;
      }
    } else if (next == '/' && lt + 2 < html.size() && base::IsAlpha(html[lt + 2])) {
      end = htmlread::ReadTag(html, lt + 2, tag, ignore);
    } else if (next == '/' && html.substr(lt + 2, 1) == ">") {
      end = lt + 3;
    } else if (html.substr(lt, 4) == "<!--") {
      // Comments need their own scan, tried before the bogus-comment branch: in "<!-- <b> -->" a
      // search for the first '>' would stop inside the comment.
      uint8_t state = htmlread::CommentStart;
      end = htmlread::ScanComment(html, lt + 4, state);
    } else if (next == '/' || next == '!' || next == '?') {
      end = html.find('>', lt);  // a bogus comment
      if (end != std::string_view::npos) ++end;
    } else {
      // This '<' starts no markup, so it is text. Moving on by one byte lets the next one be
      // examined afresh: in "<<b>" the second '<' opens a tag.
      out.push_back('<');
      i = lt + 1;
      continue;
    }
    // Markup that never finishes swallows the rest of the input; the text before it has already
    // been copied.
    if (end == std::string_view::npos) break;
    i = end;
  }
  return out;
}

bool HasScheme(std::string_view url) {
  const size_t colon = url.find(':');
  return colon != std::string_view::npos &&
         url.substr(0, colon).find('/') == std::string_view::npos;
}

bool SchemeAllowed(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  if (url.substr(0, colon).find('/') != std::string_view::npos) return true;
  // The scheme is compared whole, with nothing trimmed, so " javascript", "java\tscript" and the
  // empty scheme of ":x" are all refused.
  const std::string_view scheme = url.substr(0, colon);
  return base::EqualFold(scheme, "http") || base::EqualFold(scheme, "https") ||
         base::EqualFold(scheme, "mailto");
}

// Percent-encoding wins over the HTML table: '<' becomes %3C, not &lt;. Bytes a URL may keep still
// pass through the table, so '&' becomes &amp;.
void NormalizeURL(std::string_view in, std::string& out, bool unquoted) {
  const Table& table = unquoted ? UnquotedTable : QuotedTable;
  size_t run = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    std::string_view rep = table[c];
    bool percent = !urlKeeps(c);
    // A '%' stays only before two hex digits: "%2f" is kept, while "%zz" becomes "%25zz" and a
    // last '%' becomes "%25".
    if (c == '%')
      percent = !(i + 2 < in.size() && base::IsHexDigit(in[i + 1]) && base::IsHexDigit(in[i + 2]));
    if (!percent && rep.empty()) continue;
    out.append(in.data() + run, i - run);
    if (percent) {
      appendPercent(c, out);
    } else {
      out.append(rep);
    }
    run = i + 1;
  }
  out.append(in.data() + run, in.size() - run);
  if (unquoted && in.empty()) out.append("ZgotmplZ");
}

// `n` is how many input bytes this step consumes and `rep` what replaces them; an empty `rep`
// leaves them in the current run.
void EscapeJSONString(std::string_view in, std::string& out) {
  size_t run = 0;
  for (size_t i = 0; i < in.size();) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    size_t n = 1;
    std::string_view rep;
    char ctl[6] = {'\\', 'u', '0', '0', 0, 0};
    if (c >= 0x80) {
      // A nonzero length for a sequence led by 0xE2 means three bytes are present, which makes
      // reading in[i + 1] and in[i + 2] below valid.
      n = htmlread::Utf8SequenceLength(in.substr(i));
      if (n == 0) {
        n = 1;
        rep = "\\ufffd";
      } else if (c == 0xE2 && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
        rep = in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      }
    } else if (c < 0x20) {
      ctl[4] = Hex[c >> 4];
      ctl[5] = Hex[c & 15];
      rep = {ctl, 6};
      if (c == '\n') rep = "\\n";
      if (c == '\t') rep = "\\t";
      if (c == '\r') rep = "\\r";
    } else if (c == '"') {
      rep = "\\\"";
    } else if (c == '\\') {
      rep = "\\\\";
    } else if (c == '<') {
      rep = "\\u003c";
    } else if (c == '>') {
      rep = "\\u003e";
    } else if (c == '&') {
      rep = "\\u0026";
    }
    if (!rep.empty()) {
      out.append(in.data() + run, i - run);
      out.append(rep);
      run = i + n;
    }
    i += n;
  }
  out.append(in.data() + run, in.size() - run);
}

// Existing escapes are not recognised here: "%2f" becomes "%252f". A space becomes %20, not '+'.
void QueryEscape(std::string_view in, std::string& out) {
  size_t run = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (isUnreserved(c)) continue;
    out.append(in.data() + run, i - run);
    appendPercent(c, out);
    run = i + 1;
  }
  out.append(in.data() + run, in.size() - run);
}

}  // namespace htmltemplate
