// Reads HTML the way the shared reader does, for the parse5 comparison (parse5.test.mjs).
// Each line of standard input is "MODE NAME HEX": a mode, an element name (or "-") and the
// input in hex; each line of output is the reader's answer in hex, or "-" for none:
//   text     the input as element text, its references decoded
//   attr     the input as an attribute value, its references decoded
//   comment  what follows the comment that "<!--" + input opens
//   raw      the text of element NAME, read up to where it ends
//   tag      "<" + input: "name a=v b=w ..." with names in lower case (first of a name wins)
//            and values decoded, "-" when the input ends inside the tag
//   kind     the text kind after <NAME>: markup, rcdata, rawtext, script, plaintext
//   breakout 1 when <NAME> inside svg closes it, else 0; endbreakout the same for </NAME>
//   svgpoint, mathpoint  1 when NAME inside svg (math) is read as HTML again
#include <iostream>
#include <set>
#include <string>
#include <string_view>

#include "lib/base/ascii.h"
#include "lib/htmlread/charref.h"
#include "lib/htmlread/comment.h"
#include "lib/htmlread/elements.h"
#include "lib/htmlread/script_data.h"
#include "lib/htmlread/tags.h"

namespace {

std::string fromHex(std::string_view hex) {
  std::string s;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    s.push_back(static_cast<char>(base::HexValue(hex[i]) * 16 + base::HexValue(hex[i + 1])));
  }
  return s;
}

std::string toHex(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : s) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

std::string lower(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = base::ToLower(c);
  return l;
}

std::string decodeText(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    const size_t n =
        in[i] == '&' ? htmlread::DecodeRef(in.substr(i), htmlread::RefPlace::Text, out) : 0;
    if (n == 0) out.push_back(in[i++]);
    i += n;
  }
  return out;
}

// The answer for one line, or nullptr-like "-" when there is none.
std::string answer(std::string_view mode, std::string_view name, const std::string& in) {
  if (mode == "text") return toHex(decodeText(in));
  if (mode == "attr") {
    std::string out;
    (void)htmlread::DecodeAttributeText(in, out);
    return toHex(out);
  }
  if (mode == "comment") {
    uint8_t state = htmlread::CommentStart;
    const size_t end = htmlread::ScanComment(in, 0, state);
    return end == std::string_view::npos ? "-" : toHex(std::string_view(in).substr(end));
  }
  if (mode == "raw") {
    size_t end;
    if (htmlread::TextAfter(name) == htmlread::TextKind::ScriptData) {
      uint8_t state = htmlread::ScriptData;
      end = htmlread::ScanScript(in, 0, state);
      if (end != std::string_view::npos) end -= 8;
    } else {
      end = htmlread::FindEndTag(in, 0, name).at;
    }
    std::string text = in.substr(0, end);
    // RCDATA decodes its references, as element text does.
    if (htmlread::TextAfter(name) == htmlread::TextKind::RCData) text = decodeText(text);
    return toHex(text);
  }
  if (mode == "tag") {
    htmlread::Tag tag;
    std::string out;
    std::set<std::string> seen;
    const size_t end = htmlread::ReadTag(in, 0, tag, [&](const htmlread::Attribute& a) {
      const std::string n = lower(a.name);
      if (!seen.insert(n).second) return;
      std::string v;
      (void)htmlread::DecodeAttributeText(a.value, v);
      out += " " + n + "=" + v;
    });
    if (end == std::string_view::npos) return "-";
    return toHex(lower(tag.name) + out);
  }
  if (mode == "kind") {
    switch (htmlread::TextAfter(name)) {
      case htmlread::TextKind::Markup:
        return toHex("markup");
      case htmlread::TextKind::RCData:
        return toHex("rcdata");
      case htmlread::TextKind::RawText:
        return toHex("rawtext");
      case htmlread::TextKind::ScriptData:
        return toHex("script");
      case htmlread::TextKind::PlainText:
        return toHex("plaintext");
    }
  }
  if (mode == "breakout") return toHex(htmlread::BreaksOutOfForeign(name, false) ? "1" : "0");
  if (mode == "endbreakout") return toHex(htmlread::BreaksOutOfForeign(name, true) ? "1" : "0");
  if (mode == "svgpoint") return toHex(htmlread::IsIntegrationPoint(name, false) ? "1" : "0");
  if (mode == "mathpoint") return toHex(htmlread::IsIntegrationPoint(name, true) ? "1" : "0");
  return "?";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t a = line.find(' ');
    const size_t b = line.find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos) return 2;
    const std::string_view l = line;
    std::cout << answer(l.substr(0, a), l.substr(a + 1, b - a - 1), fromHex(l.substr(b + 1)))
              << '\n';
  }
  return 0;
}
