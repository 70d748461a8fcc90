#include "lib/htmltemplate/escape.h"

#include <array>
#include <cstdint>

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

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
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

std::string StripTags(std::string_view html) {
  std::string out;
  size_t i = 0;
  while (i < html.size()) {
    const size_t lt = html.find('<', i);
    if (lt == std::string_view::npos || lt + 1 == html.size()) {
      out.append(html.substr(i));
      break;
    }
    const char next = html[lt + 1];
    const bool markup = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                        next == '/' || next == '!' || next == '?';
    out.append(html.substr(i, lt - i));
    if (!markup) {
      out.push_back('<');
      i = lt + 1;
      continue;
    }
    size_t end;
    if (html.substr(lt, 4) == "<!--") {
      end = html.find("-->", lt + 4);
      end = end == std::string_view::npos ? html.size() : end + 3;
    } else {
      end = html.find('>', lt);
      end = end == std::string_view::npos ? html.size() : end + 1;
    }
    i = end;
  }
  return out;
}

bool SchemeAllowed(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  if (url.substr(0, colon).find('/') != std::string_view::npos) return true;
  const std::string_view scheme = url.substr(0, colon);
  auto equalsFolded = [scheme](std::string_view want) {
    if (scheme.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      char c = scheme[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != want[i]) return false;
    }
    return true;
  };
  return equalsFolded("http") || equalsFolded("https") || equalsFolded("mailto");
}

void NormalizeURL(std::string_view in, std::string& out, bool unquoted) {
  const Table& table = unquoted ? UnquotedTable : QuotedTable;
  size_t run = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    std::string_view rep = table[c];
    bool percent = !urlKeeps(c);
    if (c == '%') percent = !(i + 2 < in.size() && isHex(in[i + 1]) && isHex(in[i + 2]));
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
