// Cleans HTML that comes from outside (scraped article bodies) against an allow-list, so that
// what is left can be inserted into a page as trusted markup.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace htmlsanitize {

// How deep kept elements nest in the output. Real articles stay far below it; a start tag that
// would open an element deeper loses its tag and keeps its text (line breaks, rules and images,
// which hold nothing, are still written).
inline constexpr size_t MaxDepth = 100;

// Returns `html` cleaned in one pass, in time linear in its length whatever its shape: every
// byte is read a bounded number of times and every implied closing is found in constant time.
// The input is read the way a browser's tokenizer reads it; the output is written afresh, so
// it is always well-formed:
//
// - Kept elements: p br b strong i em u s small sub sup blockquote q cite abbr ul ol li dl dt dd
//   h2-h6 pre code span div figure figcaption hr a img table thead tbody tr th td caption, in
//   lower case. h1 becomes h2 (a page has its own h1), listing becomes pre (its old name). br,
//   hr and img have no end tag; "</br>" is a line break, as in browsers.
// - Kept attributes, each once (the first wins), double-quoted and escaped: title on any kept
//   element; href on a and cite on blockquote and q when the URL is not empty and has no scheme
//   (nothing but letters before a ":" that no "/", "?" or "#" precedes) or the scheme is http,
//   https or mailto in any letter case, judged after character references are decoded and the
//   white space and control characters that browsers ignore are removed; colspan and rowspan on
//   td and th, width and height on img, when all digits. Every a with a kept href gets
//   rel="nofollow noopener noreferrer"; one without gets nothing added.
// - img is kept only with a src that is an absolute http or https URL ("//" after the scheme)
//   or starts with "//" (a relative one, "http:x" included, would point into this site), and
//   whose host is not an IP literal, localhost or a name with escapes or other than ASCII in
//   it (which a browser could map to either), so that no image reaches into the reader's own
//   network;
//   with alt, title, width and height, and gets loading="lazy" decoding="async"
//   referrerpolicy="no-referrer".
// - iframe, video and audio go with their content, leaving a plain link to their source in
//   their place: the src of the element, or for video and audio the src of their first
//   <source>, when it is http, https or "//"; the link's text is the URL.
// - Attribute values are written with their character references decoded and & " < > and line
//   ends escaped.
// - Other elements lose their tags and keep their text, except script style iframe object
//   template noscript textarea title xmp plaintext noembed noframes svg math select option
//   head video audio, which lose everything up to their matching end tag (or the end of the
//   input). embed and source, like unknown void elements, lose only their tag.
// - Comments, doctypes, processing instructions and CDATA sections go; so does a tag that the
//   input ends inside.
// - Text stays, its character references decoded as an HTML parser decodes them (the standard's
//   full table of names, the legacy names also without ";") and written back escaped: & < >
//   become &amp; &lt; &gt;, a carriage return from a reference &#13;, NUL and bytes that are
//   not UTF-8 U+FFFD.
// - Tags are closed and dropped as browsers would: end tags with no open kept element of their
//   name in scope go (a table, cell or caption hides what is open outside it); an end tag
//   closes the elements opened inside its element; a new p, li, dt/dd, heading or a closes one
//   that cannot hold it, a block element closes an open p; rows and cells get the row group
//   and row browsers add, and table parts outside a table go, as does a br where only rows or
//   list items belong; elements still open at the end are closed, so the result never leaves
//   an element open.
//
// The output is at most 6 times as long as the input, plus the end tags of at most MaxDepth
// elements (an image's added attributes, and "&amp;" for "&", are the largest growth).
// Sanitize(Sanitize(x)) == Sanitize(x).
//   Sanitize("<p onclick=x>Hi<script>alert(1)</script>");  // <p>Hi</p>
//   Sanitize("<a href=javascript:x>go</a>");  // <a rel="nofollow noopener noreferrer">go</a>
std::string Sanitize(std::string_view html);

// Appends Sanitize(html) to `out`, so a caller can reuse one buffer.
void SanitizeTo(std::string_view html, std::string& out);

// Returns `html` with "<br>" written before every line feed that Sanitize reads as text outside
// a pre (which keeps its own lines); a line feed inside a tag, an attribute value, a comment
// or other markup stays as it is. A carriage return before a line feed stays in front of the
// "<br>". Linear in the length; at most 5 times as long as `html`.
//   BreakTextLines("a\nb<a\nhref=/x>c</a>");  // "a<br>\nb<a\nhref=/x>c</a>"
std::string BreakTextLines(std::string_view html);

}  // namespace htmlsanitize
