#include "lib/htmlsanitize/allowlist.h"

#include "lib/base/ascii.h"

namespace htmlsanitize {
namespace {

constexpr size_t LongestName = 10;

// Elements by the length and the first letter of their names, so a lookup compares a few names
// at most.
struct ElementBuckets {
  static constexpr size_t Slots = 8;
  uint8_t index[LongestName + 1][26][Slots] = {};
};

constexpr ElementBuckets makeBuckets() {
  ElementBuckets b;
  for (uint8_t i = 1; i < ElementCount; ++i) {
    std::string_view n = Elements[i].name;
    uint8_t* slot = b.index[n.size()][n[0] - 'a'];
    size_t k = 0;
    while (slot[k] != 0) ++k;
    if (k + 1 >= ElementBuckets::Slots) throw "bucket full";
    slot[k] = i;
  }
  return b;
}

constexpr ElementBuckets Buckets = makeBuckets();

// Where the scheme of `url` ends: the index of a ":" that no "/", "?" or "#" precedes, or npos
// when it has none. `url` has already lost what browsers ignore.
size_t schemeEnd(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (c == '/' || c == '?' || c == '#') return std::string_view::npos;
    if (c == ':') return i;
  }
  return std::string_view::npos;
}

bool isWeb(std::string_view scheme) {
  return base::EqualFold(scheme, "http") || base::EqualFold(scheme, "https");
}

// True when a link may be followed: no scheme, or http, https or mailto.
bool linkAllowed(std::string_view url) {
  const size_t end = schemeEnd(url);
  if (end == std::string_view::npos) return true;
  const std::string_view scheme = url.substr(0, end);
  return isWeb(scheme) || base::EqualFold(scheme, "mailto");
}

// True when the host of the URL whose authority starts at `url` names the reader's own
// machine or network rather than a site, as browsers read it for http and https (after any
// further slashes, up to a path, query or fragment, without user and port): an IP literal
// (IPv6 in brackets, or IPv4 in any form browsers accept: its last label a number), localhost,
// or a name with escapes or other than ASCII in it, which browsers would map first and which
// could be either.
bool localHost(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && (url[i] == '/' || url[i] == '\\')) ++i;
  size_t start = i, colon = std::string_view::npos;
  bool mapped = false;
  for (; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == '/' || c == '\\' || c == '?' || c == '#') break;
    if (c == '@') {  // what came before was the user
      start = i + 1;
      colon = std::string_view::npos;
      mapped = false;
    } else if (c == ':' && colon == std::string_view::npos) {
      colon = i;
    } else if (c == '%' || c >= 0x80) {
      mapped = true;
    }
  }
  if (mapped || start == i || url[start] == '[') return true;
  std::string_view host = url.substr(start, (colon == std::string_view::npos ? i : colon) - start);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  const bool hex = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
  bool number = true;
  for (size_t k = hex ? 2 : 0; number && k < last.size(); ++k) {
    number = hex ? base::IsHexDigit(last[k]) : base::IsDigit(last[k]);
  }
  if (number) return true;  // an empty last label too: no name at all
  constexpr std::string_view Local = "localhost";
  return base::EqualFold(host, Local) ||
         (host.size() > Local.size() && host[host.size() - Local.size() - 1] == '.' &&
          base::EqualFold(host.substr(host.size() - Local.size()), Local));
}

// True when a resource comes from the web, whatever page shows it: an absolute http or https
// URL ("//" after the scheme; "http:x" is relative to the page) or one that starts with "//",
// whose host is not the reader's own machine or network.
bool sourceAllowed(std::string_view url) {
  if (!url.starts_with("//")) {
    const size_t end = schemeEnd(url);
    if (end == std::string_view::npos || !isWeb(url.substr(0, end))) return false;
    url.remove_prefix(end + 1);
    if (!url.starts_with("//")) return false;
  }
  return !localHost(url);
}

// Browsers drop leading and trailing C0 controls and spaces of a URL, and tabs and line ends
// anywhere in it.
void trimURL(std::string& url) {
  size_t w = 0;
  for (char c : url) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (w == 0 && static_cast<unsigned char>(c) <= 0x20) continue;
    url[w++] = c;
  }
  while (w > 0 && static_cast<unsigned char>(url[w - 1]) <= 0x20) --w;
  url.resize(w);
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

uint8_t LookupElement(std::string_view name) {
  if (name.empty() || name.size() > LongestName) return 0;
  char first = static_cast<char>(name[0] | 0x20);
  if (first < 'a' || first > 'z') return 0;
  if (name.size() == 2 && first == 'h' && name[1] == '1') return ElementIndex("h2");
  if (base::EqualFold(name, "listing")) return ElementIndex("pre");  // the old name of pre
  for (uint8_t i : Buckets.index[name.size()][first - 'a']) {
    if (i == 0) return 0;
    if (base::EqualFold(name, Elements[i].name)) return i;
  }
  return 0;
}

int LookupAttr(std::string_view name) {
  for (size_t i = 0; i < AttrCount; ++i) {
    if (base::EqualFold(name, AttrNames[i])) return static_cast<int>(i);
  }
  return -1;
}

bool ValueAllowed(int attr, std::string& value) {
  switch (1 << attr) {
    case Href:
    case Cite:
      trimURL(value);
      return !value.empty() && linkAllowed(value);  // an empty one leads back to the page
    case Src:
      trimURL(value);
      return sourceAllowed(value);
    case Colspan:
    case Rowspan:
    case Width:
    case Height:
      return allDigits(value);
    default:
      return true;
  }
}

}  // namespace htmlsanitize
