#include "lib/htmltemplate/escape.h"

#include <array>
#include <cstdint>

#include "lib/base/ascii.h"

namespace htmltemplate {
namespace {

constexpr char Hex[] = "0123456789ABCDEF";

// The replacement of each byte in one escaping table; an empty entry keeps the byte.
using Table = std::array<std::string_view, 256>;

constexpr Table htmlTable(bool keepAmp, bool unquoted) {
  Table t{};
  t[0] = "\xEF\xBF\xBD";
  t['"'] = "&#34;";
  if (!keepAmp) t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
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

void escapeWith(const Table& table, std::string_view in, std::string& out) {
  size_t run = 0;
  for (size_t i = 0; i < in.size(); ++i) {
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

namespace {

// The index after the tag whose name starts at `i`, or npos when the text ends inside it (the
// browser drops such a tag); `name` is set to the tag name.
size_t skipTag(std::string_view html, size_t i, std::string_view& name) {
  const size_t start = i;
  while (i < html.size() && !base::IsHTMLSpace(html[i]) && html[i] != '/' && html[i] != '>') ++i;
  name = html.substr(start, i - start);
  while (i < html.size()) {
    const char c = html[i];
    if (base::IsHTMLSpace(c) || c == '/') {
      ++i;
      continue;
    }
    if (c == '>') return i + 1;
    // An attribute name (which may start with '='), then perhaps '=' and a value.
    ++i;
    while (i < html.size() && !base::IsHTMLSpace(html[i]) && html[i] != '/' && html[i] != '>' &&
           html[i] != '=') {
      ++i;
    }
    while (i < html.size() && base::IsHTMLSpace(html[i])) ++i;
    if (i == html.size() || html[i] != '=') continue;
    ++i;
    while (i < html.size() && base::IsHTMLSpace(html[i])) ++i;
    if (i == html.size()) break;
    if (html[i] == '"' || html[i] == '\'') {
      i = html.find(html[i], i + 1);
      if (i == std::string_view::npos) break;
      ++i;
    } else {
      while (i < html.size() && !base::IsHTMLSpace(html[i]) && html[i] != '>') ++i;
    }
  }
  return std::string_view::npos;
}

// The index after the comment whose "<!--" ends at `i`, or npos when it does not end.
size_t skipComment(std::string_view html, size_t i) {
  if (html.substr(i, 1) == ">") return i + 1;
  if (html.substr(i, 2) == "->") return i + 2;
  for (size_t dash = html.find("--", i); dash != std::string_view::npos;
       dash = html.find("--", dash + 1)) {
    if (html.substr(dash + 2, 1) == ">") return dash + 3;
    if (html.substr(dash + 2, 2) == "!>") return dash + 4;
  }
  return std::string_view::npos;
}

// Elements whose content the tokenizer reads as text up to their end tag.
bool holdsText(std::string_view name) {
  for (std::string_view t : {"script", "style", "title", "textarea", "xmp", "iframe", "noembed",
                             "noframes", "noscript"}) {
    if (base::EqualFold(name, t)) return true;
  }
  return false;
}

// The index of the end tag "</name" (in any case, followed by white space, '/' or '>') at or
// after `i`.
size_t findEndTag(std::string_view html, size_t i, std::string_view name) {
  for (size_t lt = html.find("</", i); lt != std::string_view::npos; lt = html.find("</", lt + 1)) {
    const size_t after = lt + 2 + name.size();
    if (after >= html.size()) return std::string_view::npos;
    if (!base::EqualFold(html.substr(lt + 2, name.size()), name)) continue;
    const char c = html[after];
    if (base::IsHTMLSpace(c) || c == '/' || c == '>') return lt;
  }
  return std::string_view::npos;
}

}  // namespace

std::string StripTags(std::string_view html) {
  std::string out;
  size_t i = 0;
  while (i < html.size()) {
    const size_t lt = html.find('<', i);
    if (lt == std::string_view::npos || lt + 1 == html.size()) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    const char next = html[lt + 1];
    std::string_view name;
    size_t end;
    if (base::IsAlpha(next)) {
      end = skipTag(html, lt + 1, name);
      if (end != std::string_view::npos && base::EqualFold(name, "plaintext")) {
        out.append(html.substr(end));
        break;
      }
      if (end != std::string_view::npos && holdsText(name)) {
        const size_t close = findEndTag(html, end, name);
        out.append(html.substr(end, close == std::string_view::npos ? close : close - end));
        end = close;
      }
    } else if (next == '/' && lt + 2 < html.size() && base::IsAlpha(html[lt + 2])) {
      end = skipTag(html, lt + 2, name);
    } else if (next == '/' && html.substr(lt + 2, 1) == ">") {
      end = lt + 3;
    } else if (html.substr(lt, 4) == "<!--") {
      end = skipComment(html, lt + 4);
    } else if (next == '/' || next == '!' || next == '?') {
      end = html.find('>', lt);  // a bogus comment
      if (end != std::string_view::npos) ++end;
    } else {
      out.push_back('<');
      i = lt + 1;
      continue;
    }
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
  const std::string_view scheme = url.substr(0, colon);
  return base::EqualFold(scheme, "http") || base::EqualFold(scheme, "https") ||
         base::EqualFold(scheme, "mailto");
}

void NormalizeURL(std::string_view in, std::string& out, bool unquoted) {
  const Table& table = unquoted ? UnquotedTable : QuotedTable;
  size_t run = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    std::string_view rep = table[c];
    bool percent = !urlKeeps(c);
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

namespace {

// The length of the UTF-8 sequence at the start of `s`, or 0 when it is not one (overlong
// forms, surrogates and values past U+10FFFF included).
size_t utf8Length(std::string_view s) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = at(0);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || at(1) < lo || at(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

void EscapeJSONString(std::string_view in, std::string& out) {
  size_t run = 0;
  for (size_t i = 0; i < in.size();) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    size_t n = 1;
    std::string_view rep;
    char ctl[6] = {'\\', 'u', '0', '0', 0, 0};
    if (c >= 0x80) {
      n = utf8Length(in.substr(i));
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
