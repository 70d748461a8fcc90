#include "internal/server/page_meta.h"

#include <array>

#include "lib/base/ascii.h"

namespace server {
namespace {

// A path segment keeps RFC 3986's unreserved characters, sub-delims, ":" and "@".
bool keptInSegment(unsigned char c) {
  if (base::IsAlnum(static_cast<char>(c))) return true;
  constexpr std::string_view kept = "-._~!$&'()*+,;=:@";
  return kept.find(static_cast<char>(c)) != std::string_view::npos;
}

// Elements that run inside a line of text: their tags join the words on either side.
bool isInline(std::string_view name) {
  constexpr std::array<std::string_view, 14> names = {"a",    "abbr",   "b",   "cite", "code",
                                                      "em",   "i",      "q",   "s",    "small",
                                                      "span", "strong", "sub", "sup"};
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return name == "u";
}

// The character references htmlsanitize writes, in text and in attribute values.
struct Reference {
  std::string_view written, decoded;
};
constexpr std::array<Reference, 6> references = {{{"&amp;", "&"},
                                                  {"&lt;", "<"},
                                                  {"&gt;", ">"},
                                                  {"&quot;", "\""},
                                                  {"&#10;", "\n"},
                                                  {"&#13;", "\r"}}};

// Decodes the reference at text[i] ("&"), appending it to `out`; returns its length (1 for a
// lone "&", which the cleaner never writes but a caller may pass).
size_t decodeAt(std::string_view text, size_t i, std::string& out) {
  for (const Reference& r : references) {
    if (text.substr(i, r.written.size()) == r.written) {
      out.append(r.decoded);
      return r.written.size();
    }
  }
  out.push_back('&');
  return 1;
}

// Appends `c`, making each run of white space one space and dropping it at the start.
void appendCollapsed(std::string& out, char c) {
  if (base::IsHTMLSpace(c)) {
    if (!out.empty() && out.back() != ' ') out.push_back(' ');
    return;
  }
  out.push_back(c);
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string canonicalArticlePath(int64_t id, std::string_view slug) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string path = "/" + std::to_string(id) + "/";
  for (const char ch : slug) {
    const auto c = static_cast<unsigned char>(ch);
    if (keptInSegment(c)) {
      path.push_back(ch);
    } else {
      path.push_back('%');
      path.push_back(hex[c >> 4]);
      path.push_back(hex[c & 15]);
    }
  }
  return path;
}

std::string bodyDescription(std::string_view cleaned, size_t maxChars) {
  std::string text;
  // A code point takes at most four bytes: past this many, the text is long enough to cut.
  const size_t enough = 4 * (maxChars + 1);
  size_t i = 0;
  while (i < cleaned.size() && text.size() <= enough) {
    const char c = cleaned[i];
    if (c == '<') {
      // The cleaner escapes every "<" and ">" of text and attribute values, so a "<" starts
      // a tag and the next ">" ends it.
      const size_t end = cleaned.find('>', i);
      if (end == std::string_view::npos) break;
      std::string_view name = cleaned.substr(i + 1, end - i - 1);
      if (name.starts_with('/')) name.remove_prefix(1);
      name = name.substr(0, name.find(' '));
      if (!isInline(name)) appendCollapsed(text, ' ');
      i = end + 1;
    } else if (c == '&') {
      std::string decoded;
      i += decodeAt(cleaned, i, decoded);
      for (const char d : decoded) appendCollapsed(text, d);
    } else {
      appendCollapsed(text, c);
      ++i;
    }
  }
  if (!text.empty() && text.back() == ' ') text.pop_back();

  // Cut after the code point that leaves room for the "…", then back to a word's end.
  size_t chars = 0;
  for (const char c : text) chars += isContinuation(c) ? 0 : 1;
  if (chars <= maxChars) return text;
  if (maxChars == 0) return "";
  size_t cut = 0;
  for (chars = 0; chars + 1 < maxChars; ++chars) {
    ++cut;
    while (cut < text.size() && isContinuation(text[cut])) ++cut;
  }
  const bool atWordEnd = text[cut] == ' ';
  if (!atWordEnd) {
    const size_t space = text.rfind(' ', cut);
    // One word longer than the whole description is cut inside the word.
    if (space != std::string::npos && space > 0) cut = space;
  }
  text.resize(cut);
  while (!text.empty() && (text.back() == ' ' || text.back() == ',' || text.back() == ';' ||
                           text.back() == ':' || text.back() == '-')) {
    text.pop_back();
  }
  text.append("\xE2\x80\xA6");
  return text;
}

std::string firstImage(std::string_view cleaned) {
  // The cleaner writes an image's src first.
  constexpr std::string_view start = "<img src=\"";
  const size_t at = cleaned.find(start);
  if (at == std::string_view::npos) return "";
  const size_t from = at + start.size();
  const size_t end = cleaned.find('"', from);
  if (end == std::string_view::npos) return "";
  const std::string_view written = cleaned.substr(from, end - from);
  std::string src;
  for (size_t i = 0; i < written.size();) {
    if (written[i] == '&') {
      i += decodeAt(written, i, src);
    } else {
      src.push_back(written[i++]);
    }
  }
  if (src.starts_with("//")) src.insert(0, "https:");
  return src;
}

void loadFirstImageEagerly(std::string& cleaned) {
  const size_t at = cleaned.find("<img ");
  if (at == std::string::npos) return;
  const size_t end = cleaned.find('>', at);
  if (end == std::string::npos) return;
  constexpr std::string_view lazy = " loading=\"lazy\"";
  const size_t attr = cleaned.find(lazy, at);
  if (attr == std::string::npos || attr > end) return;
  cleaned.replace(attr, lazy.size(), " loading=\"eager\" fetchpriority=\"high\"");
}

void boxTables(std::string& cleaned) {
  constexpr std::string_view open = "<table", close = "</table>";
  constexpr std::string_view boxOpen =
      "<div class=\"table-scroll\" role=\"region\" aria-label=\"Tabela\" tabindex=\"0\">";
  if (cleaned.find(open) == std::string::npos) return;
  std::string out;
  out.reserve(cleaned.size() + 256);
  size_t copied = 0;
  // The cleaner escapes every "<" of text and attribute values: each one here starts a tag.
  for (size_t at = cleaned.find('<'); at != std::string::npos; at = cleaned.find('<', at + 1)) {
    const size_t after = at + open.size();
    if (cleaned.compare(at, close.size(), close) == 0) {
      const size_t end = at + close.size();
      out.append(cleaned, copied, end - copied);
      out.append("</div>");
      copied = end;
    } else if (cleaned.compare(at, open.size(), open) == 0 && after < cleaned.size() &&
               (cleaned[after] == '>' || cleaned[after] == ' ')) {
      out.append(cleaned, copied, at - copied);
      out.append(boxOpen);
      copied = at;
    }
  }
  out.append(cleaned, copied, std::string::npos);
  cleaned = std::move(out);
}

}  // namespace server
