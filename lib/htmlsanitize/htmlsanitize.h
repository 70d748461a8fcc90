// Cleans HTML that comes from outside (scraped article bodies) against an allow-list, so that
// what is left can be inserted into a page as trusted markup.
#pragma once

#include <string>
#include <string_view>

namespace htmlsanitize {

// Returns `html` cleaned in one pass, in time linear in its length. The input is read the way a
// browser's tokenizer reads it; the output is written afresh, so it is always well-formed:
//
// - Kept elements: p br b strong i em u s small sub sup blockquote q cite abbr ul ol li dl dt dd
//   h2-h6 pre code span div figure figcaption hr a table thead tbody tr th td caption, in lower
//   case. br and hr have no end tag; "</br>" is a line break, as in browsers.
// - Kept attributes, each once (the first wins), double-quoted and escaped: title on any kept
//   element; href on a and cite on blockquote and q when the URL has no scheme (nothing but
//   letters before a ":" that no "/", "?" or "#" precedes) or the scheme is http, https or
//   mailto in any letter case, judged after character references are decoded and the white
//   space and control characters that browsers ignore are removed; colspan and rowspan on td and
//   th when all digits. Every a gets rel="nofollow noopener noreferrer". Values are written with
//   their character references decoded (a name this cleaner does not know stays as text) and
//   & " < > and line ends escaped, so every line end of the result is in text.
// - Other elements lose their tags and keep their text, except script style iframe object
//   template noscript textarea title xmp plaintext noembed noframes svg math select option head,
//   which lose everything up to their matching end tag (or the end of the input). embed, like
//   img, is a void element: only its tag goes.
// - Comments, doctypes, processing instructions and CDATA sections go; so does a tag that the
//   input ends inside.
// - Text stays. A "<" that starts no tag becomes "&lt;", ">" becomes "&gt;", a "&" that starts
//   no complete character reference ("&name;", "&#digits;", "&#xhex;") becomes "&amp;"; complete
//   references stay as written. NUL and bytes that are not UTF-8 become U+FFFD.
// - End tags with no open kept element of their name go; an end tag closes the elements opened
//   inside its element; a new p, li, dt/dd, tr or td/th closes one left open just before it, and
//   a block element closes an open p; elements still open at the end are closed, so the result
//   never leaves an element open.
//
// Sanitize(Sanitize(x)) == Sanitize(x).
//   Sanitize("<p onclick=x>Hi<script>alert(1)</script>");  // <p>Hi</p>
//   Sanitize("<a href=javascript:x>go</a>");  // <a rel="nofollow noopener noreferrer">go</a>
std::string Sanitize(std::string_view html);

// Appends Sanitize(html) to `out`, so a caller can reuse one buffer.
void SanitizeTo(std::string_view html, std::string& out);

}  // namespace htmlsanitize
