// Parses and executes arbitrary templates with arbitrary data, and checks that a plain value
// printed in element text or a URL attribute can never break out of its place, and that a plain
// value never opens a tag. The seed corpus (fuzz_corpus/) holds templates that once fooled the
// escaper's model of HTML: a template, then a NUL and the data bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/htmltemplate/escape.h"
#include "lib/htmltemplate/htmltemplate.h"

namespace {

using htmltemplate::Set;
using htmltemplate::Value;

const Set& fixedSet() {
  static const Set set = [] {
    Set s;
    if (!s.Parse("text.html", "{{.}}").ok() || !s.Parse("url.html", "<a href=\"{{.}}\">").ok()) {
      std::abort();
    }
    return s;
  }();
  return set;
}

// A value that would add an element with an attribute if it followed "<" unescaped.
constexpr std::string_view Probe = "img src=x onerror=f()";

Value dataFrom(std::string_view bytes) {
  Value::List pieces;
  size_t start = 0;
  for (size_t i = 0; i <= bytes.size(); ++i) {
    if (i == bytes.size() || bytes[i] == ',') {
      pieces.push_back(Value::TextRef(bytes.substr(start, i - start)));
      start = i + 1;
    }
  }
  Value::Map m;
  m["s"] = Value::TextRef(bytes);
  m["h"] = Value::HtmlRef(bytes);
  m["n"] = Value::Int(static_cast<int64_t>(bytes.size()));
  m["p"] = Value::TextRef(Probe);
  m["l"] = Value::MakeList(std::move(pieces));
  m["m"] = Value::MakeMap({{"a", Value::TextRef(bytes)}, {"b", Value::Bool(!bytes.empty())}});
  return Value::MakeMap(std::move(m));
}

void checkPlainValue(std::string_view bytes) {
  std::string out;
  if (!fixedSet().Execute("text.html", Value::TextRef(bytes), out).ok()) std::abort();
  if (out.find_first_of("<>\"'") != std::string::npos) std::abort();

  out.clear();
  if (!fixedSet().Execute("url.html", Value::TextRef(bytes), out).ok()) std::abort();
  const std::string_view prefix = "<a href=\"";
  const std::string_view url =
      std::string_view(out).substr(prefix.size(), out.size() - prefix.size() - 2);
  if (url.find_first_of("<>\"'") != std::string_view::npos) std::abort();
  if (url.substr(0, 9) != "#ZgotmplZ" && !htmltemplate::SchemeAllowed(url)) std::abort();
}

// Pieces of the template language and of HTML, so that short inputs reach deep into the
// parser and the escaper instead of stopping at the first unknown byte.
constexpr std::string_view Tokens[] = {
    "{{",
    "}}",
    "{{- ",
    " -}}",
    "if ",
    "else ",
    "end",
    "range ",
    "with ",
    "define \"x\"",
    "template \"x\" ",
    "block \"y\" .",
    ".s",
    ".h",
    ".n",
    ".l",
    ".m",
    ".m.a",
    "$",
    "$x := ",
    "$x",
    " | ",
    "(",
    ")",
    "\"q\"",
    "1",
    "eq ",
    "and ",
    "or ",
    "not ",
    "len ",
    "index ",
    "print ",
    "printf \"%s\" ",
    "html ",
    "urlquery ",
    "break",
    "continue",
    "<a href=\"",
    "\">",
    "<p title=",
    ">",
    "<title>",
    "</title>",
    "<script>",
    "</script>",
    "<!--",
    "-->",
    "?q=",
    "/",
    " ",
    "javascript:",
    "\"",
    "'",
    "<b ",
    "style=\"",
    "onclick=",
    "srcset=",
    "{{/* c */}}",
    "\n",
    "$i, $e := ",
    "<textarea>",
    "</textarea>",
    "data-url=",
    "#",
    ".p",
    "<",
    "</",
    "<scr",
    "ipt>",
    "hr",
    "ef=\"",
    "on",
    "click=\"",
    // Comment ends, script-data escapes, raw text, foreign content and decoded URL text.
    "<!-->",
    "<!--->",
    "--!>",
    "<!--<script>",
    "<xmp>",
    "</xmp>",
    "<noscript>",
    "<iframe>",
    "<plaintext>",
    "<svg>",
    "</svg>",
    "<math><mi>",
    "<![CDATA[",
    "]]>",
    "<select>",
    "</select>",
    "<p>",
    "&colon;",
    "&#58",
    "&Tab;",
    "\x01",
    "java",
    "script:",
    ":",
    "<meta http-equiv=refresh content=\"",
    "<meta content=\"",
    "http-equiv",
    "xlink:href=\"",
};

std::string fromTokens(std::string_view bytes) {
  std::string text;
  for (unsigned char b : bytes) text += Tokens[b % std::size(Tokens)];
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Inputs that start with 0xFF spell their template in tokens.
  std::string spelled;
  if (!input.empty() && static_cast<unsigned char>(input[0]) == 0xFF) {
    const size_t split = input.find('\0');
    spelled = fromTokens(input.substr(1, split == std::string_view::npos ? split : split - 1));
    if (split != std::string_view::npos) spelled.append(input.substr(split));
    input = spelled;
  }
  const size_t split = input.find('\0');
  const std::string_view text = input.substr(0, split);
  const std::string_view bytes =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  checkPlainValue(text);
  checkPlainValue(bytes);

  // Long inputs only slow the search down: templates that call each other grow their output
  // exponentially in the number of definitions.
  if (text.size() > 1024) return 0;
  Set set;
  if (!set.Parse("fuzz.html", text).ok()) return 0;
  const Value value = dataFrom(bytes);
  // The probe may only come from the data's plain value: static text is the author's to write,
  // and the data bytes are also printed as trusted HTML, which may open any tag.
  if (text.find(Probe) != std::string_view::npos || bytes.find(Probe) != std::string_view::npos) {
    return 0;
  }
  for (const std::string& name : set.Names()) {
    std::string out;
    if (!set.Execute(name, value, out).ok()) continue;
    for (size_t at = out.find(Probe); at != std::string::npos; at = out.find(Probe, at + 1)) {
      const std::string_view before = std::string_view(out).substr(0, at);
      if (before.ends_with("<") || before.ends_with("</")) std::abort();
    }
  }
  return 0;
}
