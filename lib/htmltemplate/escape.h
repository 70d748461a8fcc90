// The escapers that printed values pass through, one per kind of place in a page. Each appends
// to `out` and copies runs of bytes that need no change in one go.
#pragma once

#include <string>
#include <string_view>

namespace htmltemplate {

// NUL to U+FFFD; " & ' + < > to &#34; &amp; &#39; &#43; &lt; &gt;. With keepAmp, & stays.
//   EscapeHTML("a<b", out);  // a&lt;b
void EscapeHTML(std::string_view in, std::string& out, bool keepAmp = false);

// EscapeHTML plus white space, = and ` as numeric references, for unquoted attribute values.
// An empty value is written as ZgotmplZ so that it cannot join the next attribute.
void EscapeUnquoted(std::string_view in, std::string& out, bool keepAmp = false);

// `html` without its tags, comments and other markup, found as the browser's tokenizer finds
// them (a '>' inside a quoted attribute value does not end a tag), for trusted HTML placed in an
// attribute value. Linear in the size of `html`.
//   StripTags("<span title=\"a>b\">x</span>y");  // "xy"
std::string StripTags(std::string_view html);

// True when `url` has no scheme (no ':' before the first '/') or its scheme is http, https or
// mailto in any letter case.
bool SchemeAllowed(std::string_view url);

// True when `url` has a scheme of any kind: a ':' with no '/' before it.
bool HasScheme(std::string_view url);

// Percent-encodes (upper-case hex) the bytes that may not stand in a URL, keeping existing %XX
// escapes and reserved characters, then escapes the result like EscapeHTML (or EscapeUnquoted).
void NormalizeURL(std::string_view in, std::string& out, bool unquoted = false);

// The body of a JSON string literal holding `in`, for a JSON script: " \ and controls escaped
// as JSON does, < > & U+2028 U+2029 as \u escapes so that no "</script" or "<!--" can form and
// no line ends, and bytes that are not UTF-8 as \ufffd. Quotes are the caller's.
//   EscapeJSONString("</script>", out);  // \u003c/script\u003e
void EscapeJSONString(std::string_view in, std::string& out);

// Percent-encodes every byte but ASCII letters, digits and -._~ (already safe in HTML).
void QueryEscape(std::string_view in, std::string& out);

}  // namespace htmltemplate
