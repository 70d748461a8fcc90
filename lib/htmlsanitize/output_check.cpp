/*
 * Reads sanitized HTML in one pass from left to right and names the first departure from a fixed,
 * narrow form. OutputFault walks the bytes with one index and a stack of open elements; plain
 * text, references, UTF-8 sequences and tags each move the index past themselves or end the scan
 * with a fault. A tag's name is looked up in KeptNames and its attributes in attrAllowed, and URL
 * values go through squeezedURL before their scheme is judged. Tag syntax is matched exactly, so
 * an extra space, an upper-case name or a single-quoted value is a fault although HTML allows it.
 */
#include "lib/htmlsanitize/output_check.h"

#include <set>
#include <vector>

#include "lib/base/ascii.h"
#include "lib/htmlread/charref.h"

namespace htmlsanitize {
namespace {

using htmlread::CompleteRefLength;
using htmlread::DecodeRef;
using htmlread::RefPlace;
using htmlread::Utf8SequenceLength;

// Lower case only: the tag scanner stops at the first byte outside a-z and 0-9, so an upper-case
// tag, a comment or a doctype yields an empty name, which is not in the set.
const std::set<std::string, std::less<>> KeptNames = {
    "p",     "br",   "b",          "strong", "i",          "em",   "u",  "s",     "small",
    "sub",   "sup",  "blockquote", "q",      "cite",       "abbr", "ul", "ol",    "li",
    "dl",    "dt",   "dd",         "h2",     "h3",         "h4",   "h5", "h6",    "pre",
    "code",  "span", "div",        "figure", "figcaption", "hr",   "a",  "table", "thead",
    "tbody", "tr",   "th",         "td",     "caption",    "img"};

bool attrAllowed(std::string_view tag, std::string_view attr) {
  if (attr == "title") return true;
  if (tag == "a") return attr == "href" || attr == "rel";
  if (tag == "blockquote" || tag == "q") return attr == "cite";
  if (tag == "td" || tag == "th") return attr == "colspan" || attr == "rowspan";
  if (tag == "img") {
    return attr == "src" || attr == "alt" || attr == "width" || attr == "height" ||
           attr == "loading" || attr == "decoding" || attr == "referrerpolicy";
  }
  return false;
}

// What a browser would take as the URL: references decoded, then every control character and
// space removed and letters lowered, so no spelling of a scheme hides.
std::string squeezedURL(std::string_view value) {
  std::string decoded;
  for (size_t i = 0; i < value.size();) {
    // A result of 0 means no reference starts here: the byte is copied, i moves by one, and the i
    // += n below adds nothing.
    size_t n = value[i] == '&' ? DecodeRef(value.substr(i), RefPlace::Attribute, decoded) : 0;
    if (n == 0) decoded += value[i++];
    i += n;
  }
  std::string out;
  for (char c : decoded) {
    // Compared as unsigned, since char may be signed and UTF-8 bytes from 0x80 up would then be
    // negative and dropped as control characters.
    if (static_cast<unsigned char>(c) <= 0x20) continue;
    out += base::ToLower(c);
  }
  return out;
}

// Only the start of the squeezed form counts: "java&#10;Script:x" decodes to a line feed inside
// the word, becomes "javascript:x" and is refused, while "/a?data:" passes.
bool badScheme(std::string_view value) {
  std::string url = squeezedURL(value);
  for (std::string_view s : {"javascript:", "data:", "vbscript:"}) {
    if (url.compare(0, s.size(), s) == 0) return true;
  }
  return false;
}

// An image must come from the web: http, https or "//".
bool remoteSource(std::string_view value) {
  std::string url = squeezedURL(value);
  return url.starts_with("http://") || url.starts_with("https://") || url.starts_with("//");
}

}  // namespace

std::string OutputFault(std::string_view html) {
  std::vector<std::string> open;
  size_t i = 0;
  auto at = [&](std::string what) { return what + " at " + std::to_string(i); };
  while (i < html.size()) {
    unsigned char c = static_cast<unsigned char>(html[i]);
    if (c == 0) return at("NUL");
    if (c == '>') return at("raw >");
    if (c == '&') {
      size_t n = CompleteRefLength(html.substr(i));
      if (n == 0) return at("bare &");
      i += n;
      continue;
    }
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(html.substr(i));
      if (n == 0) return at("invalid UTF-8");
      i += n;
      continue;
    }
    if (c != '<') {
      ++i;
      continue;
    }
    ++i;
    bool end = i < html.size() && html[i] == '/';
    if (end) ++i;
    size_t nameStart = i;
    while (i < html.size() &&
           ((html[i] >= 'a' && html[i] <= 'z') || (html[i] >= '0' && html[i] <= '9'))) {
      ++i;
    }
    std::string name(html.substr(nameStart, i - nameStart));
    if (!KeptNames.count(name)) return at("tag <" + name + ">");
    bool isVoid = name == "br" || name == "hr" || name == "img";
    bool hasRel = false;
    bool hasHref = false;
    std::string imageAttrs;
    // One space comes before each attribute. A second one leaves an empty name, which attrAllowed
    // refuses. End tags skip the loop, so a space in one fails as an unended tag.
    while (!end && i < html.size() && html[i] == ' ') {
      size_t a = ++i;
      while (i < html.size() && html[i] >= 'a' && html[i] <= 'z') ++i;
      std::string_view attr = html.substr(a, i - a);
      if (!attrAllowed(name, attr)) return at("attribute " + std::string(attr));
      if (html.substr(i, 2) != "=\"") return at("unquoted value");
      i += 2;
      size_t close = html.find('"', i);
      if (close == std::string_view::npos) return at("open value");
      std::string_view value = html.substr(i, close - i);
      if (value.find_first_of("<>") != std::string_view::npos) return at("markup in value");
      if ((attr == "href" || attr == "cite") && badScheme(value)) return at("scheme");
      if (attr == "rel") hasRel = value == "nofollow noopener noreferrer";
      if (attr == "href") hasHref = true;
      if (attr == "src" && !remoteSource(value)) return at("image source");
      // Kept in the order written, as in "src=//h/a.png alt=x ", so that the check after the tag
      // can test the order of the attributes as well as their presence.
      if (name == "img") imageAttrs += std::string(attr) + "=" + std::string(value) + " ";
      i = close + 1;
    }
    if (i >= html.size() || html[i] != '>') return at("unended tag");
    ++i;
    // Both or neither: a link with only a title passes, and a rel with any other text counts as no
    // rel.
    if (!end && name == "a" && hasHref != hasRel)
      return at("link without rel, or rel without link");
    if (!end && name == "img" &&
        (imageAttrs.find("src=") != 0 ||
         !imageAttrs.ends_with("loading=lazy decoding=async referrerpolicy=no-referrer "))) {
      return at("image without its source first and lazy, async, no-referrer last");
    }
    // An end tag must close the innermost open element. Void elements never enter the stack, so a
    // br inside a p does not disturb the balance.
    if (end) {
      if (isVoid) return at("end tag of void " + name);
      if (open.empty() || open.back() != name) return at("unbalanced </" + name + ">");
      open.pop_back();
    } else if (!isVoid) {
      open.push_back(name);
    }
  }
  if (!open.empty()) return "left open: " + open.back();
  return "";
}

}  // namespace htmlsanitize
