/*
 * Checks the HTML cleaner in two ways: tables of inputs with their exact expected output, and
 * properties that must hold for thousands of generated inputs. Table cases go through expectCases,
 * which compares the text and also runs OutputFault on it. OutputFault is itself tried on faulty
 * samples, because the property tests lean on it. Those properties are that the output has no
 * fault, that cleaning it again changes nothing, that its size is bounded by the input's, and that
 * BreakTextLines run beforehand adds breaks only. The tests share no mutable state and draw from
 * fixed seeds, so they can run in any order.
 */
#include "lib/htmlsanitize/htmlsanitize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lib/htmlread/elements.h"
#include "lib/htmlread/named_refs.h"
#include "lib/htmlsanitize/allowlist.h"
#include "lib/htmlsanitize/output_check.h"

namespace htmlsanitize {
namespace {

using htmlread::NamedRef;
using htmlread::NamedRefCount;
using htmlread::NamedRefs;

// Starts with a space so that it can follow the last attribute directly. The text must match the
// cleaner's output byte for byte, order of the three words included.
constexpr std::string_view Rel = " rel=\"nofollow noopener noreferrer\"";

// An a as the cleaner writes it: rel only when it keeps an href.
std::string link(std::string_view attrs, std::string_view text) {
  // The search includes the leading space, so attrs has to be given as it appears inside the tag,
  // each attribute with a space before it. An empty attrs gives a bare a without rel, which is
  // what the refused-link cases expect.
  const std::string_view rel = attrs.find(" href=") != std::string_view::npos ? Rel : "";
  // Both arguments go in unchanged. A caller must pass them already escaped, for example with an
  // ampersand in a URL written as its reference.
  return "<a" + std::string(attrs) + std::string(rel) + ">" + std::string(text) + "</a>";
}

// The two fields differ in type because many expectations are joined at run time from link() or
// Lazy, while nearly all inputs are literals.
struct Case {
  // Only a view, so the text must outlive the case. An input built as a temporary string still
  // works inside an expectCases call, since the temporary lives until that whole call expression
  // ends. An input with a NUL byte needs its length given, as a view made from a plain literal
  // stops at the first NUL.
  std::string_view in;
  std::string want;
};

// Uses EXPECT rather than ASSERT, so one wrong case does not hide those after it, and the trace
// prints the input that failed. OutputFault returns an empty string when it finds nothing, hence
// the comparison with one.
void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = Sanitize(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(OutputFault(got), "");
  }
}

// Allowed elements come back in one fixed spelling: lower-case names, double-quoted values,
// attributes in the cleaner's own order. A cell given rowspan before colspan is written with
// colspan first.
TEST(SanitizeTest, KeepsAllowedMarkup) {
  // Some cases pin a choice. Of two title attributes the first wins. A colspan of 2x or a rowspan
  // of -1 is not a plain number, so the attribute goes and the cell stays. A listing is renamed to
  // pre. A line feed in text stays raw, but in an attribute value it is written as a numeric
  // reference, so a raw line feed in the output is never inside a value.
  expectCases({
      {"", ""},
      {"plain text", "plain text"},
      {"<p>One</p><p>Two</p>", "<p>One</p><p>Two</p>"},
      {"first<br>\nsecond<br>\n", "first<br>\nsecond<br>\n"},
      {"a\r<br>\nb", "a\r<br>\nb"},
      {"<P CLASS=x>Up</P>", "<p>Up</p>"},
      {"<b>b</b><strong>s</strong><i>i</i><em>e</em><u>u</u><s>s</s><small>m</small>",
       "<b>b</b><strong>s</strong><i>i</i><em>e</em><u>u</u><s>s</s><small>m</small>"},
      {"H<sub>2</sub>O x<sup>2</sup> <code>c</code> <span>s</span> <cite>c</cite>",
       "H<sub>2</sub>O x<sup>2</sup> <code>c</code> <span>s</span> <cite>c</cite>"},
      {"<abbr title=\"World Health Organization\">WHO</abbr>",
       "<abbr title=\"World Health Organization\">WHO</abbr>"},
      {"<ul><li>a</li></ul><ol><li>b</li></ol><dl><dt>t</dt><dd>d</dd></dl>",
       "<ul><li>a</li></ul><ol><li>b</li></ol><dl><dt>t</dt><dd>d</dd></dl>"},
      {"<h2>2</h2><h3>3</h3><h4>4</h4><h5>5</h5><h6>6</h6>",
       "<h2>2</h2><h3>3</h3><h4>4</h4><h5>5</h5><h6>6</h6>"},
      {"<pre>x  y</pre><div>d</div><hr><hr/>", "<pre>x  y</pre><div>d</div><hr><hr>"},
      {"<listing>\nx\n  y</LISTING>", "<pre>\nx\n  y</pre>"},
      {"<figure><figcaption>c</figcaption></figure>",
       "<figure><figcaption>c</figcaption></figure>"},
      {"<table><caption>c</caption><thead><tr><th colspan=2>h</th></tr></thead>"
       "<tbody><tr><td rowspan='3' colspan=\"1\">d</td></tr></tbody></table>",
       "<table><caption>c</caption><thead><tr><th colspan=\"2\">h</th></tr></thead>"
       "<tbody><tr><td colspan=\"1\" rowspan=\"3\">d</td></tr></tbody></table>"},
      {"<table><tr><td colspan=2x rowspan=-1>c</td></tr></table>",
       "<table><tbody><tr><td>c</td></tr></tbody></table>"},
      {"<blockquote cite=\"https://a.example/q\">q</blockquote><q cite=/x>y</q>",
       "<blockquote cite=\"https://a.example/q\">q</blockquote><q cite=\"/x\">y</q>"},
      {"<p title='He said \"hi\" & <left>'>t</p>",
       "<p title=\"He said &quot;hi&quot; &amp; &lt;left&gt;\">t</p>"},
      {"<p title=a title=b>t</p>", "<p title=\"a\">t</p>"},
      {"<p\ntitle=\"a\r\nb\">x\ny</p\n>", "<p title=\"a&#13;&#10;b\">x\ny</p>"},
  });
}

// A refused address costs only the attribute: the a and its text stay, and rel goes too because
// there is no href left for it to qualify.
TEST(SanitizeTest, KeepsOnlySafeLinks) {
  // The scheme is judged on the value after references are decoded and after tabs, line ends and
  // leading control characters are discounted, since browsers do the same before they follow a
  // link. Code 106 is j and 97 is a, so the numeric spellings read as javascript. In the case with
  // scr\ript the \r is a carriage return between r and i. Decoding can also help a link: 112 is p,
  // so that value becomes https:x and is kept. A colon after a slash, question mark or hash starts
  // no scheme.
  expectCases({
      {"<a href=\"https://a.example/x?y=1&amp;z=2\">t</a>",
       link(" href=\"https://a.example/x?y=1&amp;z=2\"", "t")},
      {"<a href='http://a.example'>t</a>", link(" href=\"http://a.example\"", "t")},
      {"<a HREF=HTTPS://A.EXAMPLE>t</a>", link(" href=\"HTTPS://A.EXAMPLE\"", "t")},
      {"<a href=\"mailto:desk@a.example\">t</a>", link(" href=\"mailto:desk@a.example\"", "t")},
      {"<a href=/dan/2022-03-05/>t</a>", link(" href=\"/dan/2022-03-05/\"", "t")},
      {"<a href=\"?q=a:b\">t</a>", link(" href=\"?q=a:b\"", "t")},
      {"<a href=\"#top\">t</a>", link(" href=\"#top\"", "t")},
      {"<a href=\"x/y:z\">t</a>", link(" href=\"x/y:z\"", "t")},
      {"<a href=\" http://a.example \">t</a>", link(" href=\"http://a.example\"", "t")},
      {"<a href=\"?a=1&b=2\">t</a>", link(" href=\"?a=1&amp;b=2\"", "t")},
      {"<a/href=/x>t</a>", link(" href=\"/x\"", "t")},
      {"<a href=/x rel=opener target=_blank>t</a>", link(" href=\"/x\"", "t")},
      {"<a name=x>t</a>", link("", "t")},
      {"<a>t</a><a title=x>u</a>", "<a>t</a><a title=\"x\">u</a>"},
      // Refused schemes, however they are spelt.
      {"<a href=\"javascript:alert(1)\">t</a>", link("", "t")},
      {"<a href=\"JaVaScRiPt:alert(1)\">t</a>", link("", "t")},
      {"<a href=\" javascript:alert(1)\">t</a>", link("", "t")},
      {"<a href=\"\x01javascript:alert(1)\">t</a>", link("", "t")},
      {"<a href=\"java\tscript:alert(1)\">t</a>", link("", "t")},
      {"<a href=\"java\nscr\ript:alert(1)\">t</a>", link("", "t")},
      {"<a href=\"java&#x09;script:alert(1)\">t</a>", link("", "t")},
      {"<a href=\"java&Tab;script:alert(1)\">t</a>", link("", "t")},
      {"<a href=\"&#106;&#97;vascript:alert(1)\">t</a>", link("", "t")},
      {"<a href=\"&#106&#97vascript:alert(1)\">t</a>", link("", "t")},
      {"<a href=\"&#x6A;avascript&#58;alert(1)\">t</a>", link("", "t")},
      {"<a href=\"javascript&colon;alert(1)\">t</a>", link("", "t")},
      {"<a href=\"vbscript:msgbox(1)\">t</a>", link("", "t")},
      {"<a href=\"data:text/html;base64,PHNjcmlwdD4=\">t</a>", link("", "t")},
      {"<a href=\"file:///etc/passwd\">t</a>", link("", "t")},
      {"<a href=\"htt&#112;s:x\">t</a>", link(" href=\"https:x\"", "t")},
      {"<blockquote cite=\"javascript:x\">q</blockquote>", "<blockquote>q</blockquote>"},
      {"<p href=/x cite=/y>t</p>", "<p>t</p>"},
  });
}

// Two kinds of removal are told apart here. An element such as script, style, svg or object goes
// with all its content, while form, font, center or body loses only its tags and leaves its text
// in place.
TEST(SanitizeTest, DropsDangerousMarkup) {
  // Nested svg and object elements are counted, so the inner end tag does not end the outer one. A
  // slash right before the closing bracket ends an svg at once, but in svg/onload the slash only
  // separates an attribute, so the svg stays open and swallows the rest. The noscript text ends at
  // its first end tag even inside a quoted title; the img after it has no web source and goes,
  // which leaves the quote and bracket as text. In the split script case the tag name runs up to
  // the first closing bracket.
  expectCases({
      {"<p onclick=x>Hi<script>alert(1)</script>", "<p>Hi</p>"},
      {"<a href=javascript:x>go</a>", link("", "go")},
      {"a<script>alert(1)</script>b", "ab"},
      {"a<SCRIPT SRC=//x.example/x.js></SCRIPT>b", "ab"},
      {"<script>document.write('</scr'+'ipt>')</script>x", "x"},
      {"<script>if (a<b) x()</script >y", "y"},
      {"<script>x</scriptx>still</script>z", "z"},
      // A script ends where its escapes let it, as the shared reader reads it.
      {"<script><!--<script></script>x</script>y", "y"},
      {"<style>p{color:red}</style>t", "t"},
      {"<img src=x onerror=alert(1)>t", "t"},
      {"<p onclick=\"alert(1)\" onmouseover=x style=\"x:expression(1)\">t</p>", "<p>t</p>"},
      {"<iframe src=\"javascript:alert(1)\"><p>in</p></iframe>t", "t"},
      {"<svg onload=alert(1)><script>x</script><p>in</p></svg>t", "t"},
      {"<svg><svg></svg>in</svg>t", "t"},
      {"<svg/>t", "t"},
      {"<svg/onload=alert(1)>t", ""},
      {"<math><mi>x</mi></math>t", "t"},
      {"<object data=x><object></object>in</object>t", "t"},
      {"<embed src=x.swf>t", "t"},
      {"<template><p>in</p></template>t", "t"},
      {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>t", "\"&gt;t"},
      {"<textarea><script>x</script></textarea>t", "t"},
      {"<title>x</title>t", "t"},
      {"<select><option>a<option>b</select>t", "t"},
      {"<xmp><p>x</xmp>t", "t"},
      {"<plaintext><p>everything</p>", ""},
      {"<head><title>x</title></head>t", "t"},
      {"<form action=x><input name=a><button>b</button></form>", "b"},
      {"<font color=red>red</font> <center>c</center>", "red c"},
      {"<base href=\"javascript:/\"><a href=x>t</a>", link(" href=\"x\"", "t")},
      {"<meta http-equiv=refresh content=\"0;url=javascript:x\">t", "t"},
      {"<link rel=stylesheet href=x>t", "t"},
      {"<body onload=alert(1)>t</body>", "t"},
      {"<div style=\"background:url(javascript:x)\" class=a id=b>t</div>", "<div>t</div>"},
      {"<scr<script>ipt>alert(1)</script>", "ipt&gt;alert(1)"},
      {"<<script>x</script>p>t", "&lt;p&gt;t"},
      {"<a href=\"x\" onclick=\"y\"onmouseover=z>t</a>", link(" href=\"x\"", "t")},
      {"<p/onclick=alert(1)>t</p>", "<p>t</p>"},
      {"<p =onclick=x>t</p>", "<p>t</p>"},
      {"<p title=\"a\"onclick=\"b\">t</p>", "<p title=\"a\">t</p>"},
  });
}

// Comments and declarations leave nothing behind, and the text on both sides is joined without a
// space.
TEST(SanitizeTest, DropsCommentsAndDeclarations) {
  // Where a comment ends follows the HTML tokenizer. The two shortest forms close at once, so the
  // p after them is real markup, and an ending with an exclamation mark counts too. A comment with
  // no end takes everything up to the end of the input. An end tag whose name does not begin with
  // a letter is read as a comment up to the next closing bracket, and one with no name at all
  // vanishes.
  expectCases({
      {"a<!-- c -->b", "ab"},
      {"a<!--><p>b", "a<p>b</p>"},
      {"a<!---><p>b", "a<p>b</p>"},
      {"a<!-- --!>b", "ab"},
      {"a<!-- <script>x</script> -->b", "ab"},
      {"a<!-- no end <p>b", "a"},
      {"<!DOCTYPE html>a", "a"},
      {"<?xml version=\"1.0\"?>a", "a"},
      {"a<![CDATA[x]]>b", "ab"},
      {"a<!x>b", "ab"},
      {"a</ x>b</>c", "abc"},
      {"a</3>b", "ab"},
  });
}

// Text is decoded first and escaped afterwards, so a bracket written as a reference can come out
// only as an escaped bracket and never as a tag. A quote needs no escape in text, only in
// attribute values.
TEST(SanitizeTest, EscapesText) {
  // In the malformed UTF-8 cases each bad byte gives one replacement character: two for C0 AF,
  // three for the encoded surrogate ED A0 80, two for the cut-off E2 82. Literals are split after
  // a hex escape wherever the next letter is a hex digit, because the escape would otherwise
  // swallow it: \xFF followed by b would be read as one longer number.
  expectCases({
      {"1 < 2 > 0", "1 &lt; 2 &gt; 0"},
      {"a <3 b", "a &lt;3 b"},
      {"ends with <", "ends with &lt;"},
      {"ends with </", "ends with &lt;/"},
      {"AT&T & co", "AT&amp;T &amp; co"},
      {"&amp; &lt; &hellip; &#8212; &#x2014; &nbsp;", "&amp; &lt; \u2026 \u2014 \u2014 \u00A0"},
      {"&copy 2024 &#; &#x; &; &1;", "\u00A9 2024 &amp;#; &amp;#x; &amp;; &amp;1;"},
      {"&#60;script&#62;", "&lt;script&gt;"},
      {std::string_view("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC4\x8C"
       "eva\xC5\xA1 \xE2\x80\x94 \xF0\x9F\x93\xB0",
       "\xC4\x8C"
       "eva\xC5\xA1 \xE2\x80\x94 \xF0\x9F\x93\xB0"},
      {"a\xFF"
       "b\xC0\xAF"
       "c\xED\xA0\x80"
       "d\xE2\x82",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"
       "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "d\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"<p title=\"&#0;&#150;&#x110000;&bogus;\xFF\">t</p>",
       "<p title=\"\xEF\xBF\xBD\xE2\x80\x93\xEF\xBF\xBD&amp;bogus;\xEF\xBF\xBD\">t</p>"},
  });
}

// The output has to be properly nested whatever comes in, so missing end tags are added and those
// that match nothing are dropped.
TEST(SanitizeTest, RepairsBrokenMarkup) {
  // An end tag also closes what was opened inside its element. In the crossed b and i case the end
  // of b closes i first; i is not opened again, so y stands bare and the later end of i is
  // ignored. A tag cut off by the end of the input is dropped whole, attributes included. The end
  // tag of br is the exception among unmatched ones and gives a break, while that of hr gives
  // nothing.
  expectCases({
      {"<p>open", "<p>open</p>"},
      {"<b><i>x</b>y</i>", "<b><i>x</i></b>y"},
      {"</p></div>x</b>", "x"},
      {"x</br>y", "x<br>y"},
      {"<br/>a<BR >b</hr>", "<br>a<br>b"},
      {"<p>a<p>b", "<p>a</p><p>b</p>"},
      {"<p>a<div>b</div>", "<p>a</p><div>b</div>"},
      {"<ul><li>a<li>b</ul>", "<ul><li>a</li><li>b</li></ul>"},
      {"<dl><dt>a<dd>b<dt>c</dl>", "<dl><dt>a</dt><dd>b</dd><dt>c</dt></dl>"},
      {"<table><tr><td>a<td>b<tr><th>c</table>",
       "<table><tbody><tr><td>a</td><td>b</td></tr><tr><th>c</th></tr></tbody></table>"},
      {"</p >x<p\n>y</p\t>", "x<p>y</p>"},
      {"<p<b>x</p>", "x"},
      {"<p>x<b", "<p>x</p>"},
      {"<p>x<a href=\"y", "<p>x</p>"},
      {"<p>x<a href=y", "<p>x</p>"},
      {"<p>x<a href=", "<p>x</p>"},
      {"<p>x<a ", "<p>x</p>"},
      {"<p title=\"a>b\">t</p>", "<p title=\"a&gt;b\">t</p>"},
      {"</p title=\"x>y\">t", "t"},
      {"<div><span>a</div>b</span>", "<div><span>a</span></div>b"},
  });
}

// Inputs built from pieces that stress the tokenizer, in many random orders.
std::vector<std::string> generatedInputs() {
  // Many pieces are deliberately incomplete, so that tags, quotes, comments and references come
  // about across the joins. An opened href, then the scheme with a tab in it, then the quote and
  // bracket make one whole link; in another order the same quote closes nothing and is plain text.
  const std::string_view pieces[] = {
      "<p>",
      "</p>",
      "<a href=\"",
      "javascript:",
      "java\tscript:",
      "&#106;",
      "\">",
      "<a href=",
      "http://x",
      " onclick=",
      "<script>",
      "</script>",
      "<svg>",
      "</svg>",
      "<svg/>",
      "<!--",
      "-->",
      "--!>",
      "<",
      ">",
      "/",
      "\"",
      "'",
      "=",
      "&",
      "&amp;",
      "&#x3c;",
      ";",
      "<b>",
      "</b>",
      "<br>\n",
      "</br>",
      "<td colspan=",
      "3",
      "<li>",
      "<table><tr>",
      "<textarea>",
      "</textarea>",
      "<object>",
      "</object>",
      "<option>",
      "</select>",
      "<!DOCTYPE x>",
      "<![CDATA[",
      "]]>",
      "<?",
      " ",
      "\n",
      "\0",
      "\xC3",
      "\xA9",
      "\xFF",
      "text",
      "<IMG SRC=x ONERROR=y>",
      "<P",
      "title=",
      "<blockquote cite=",
      "data:x",
      "<plaintext>",
      "<hr/>",
      "</",
      "<!",
      "</ p>",
      "<img src=",
      "https://s.example/a.jpg",
      "//s.example/",
      " alt=",
      "<figure>",
      "<figcaption>",
      "<h1>",
      "</h2>",
      "<iframe src=",
      "</iframe>",
      "<video>",
      "<source src=",
      "</video>",
      "<audio src=",
      "&copy",
      "&notit;",
      "&#x80",
      "&#13;",
      "<ul>",
      "</li>",
      "<dd>",
      "<div>",
      "</td>",
      "<tr>",
      "</table>",
      "<h3>",
      "<pre>",
      "</pre>",
      "<listing>",
      "<a>",
  };
  // The fixed seed is set anew in each call, so the tests that use this function see the same
  // inputs and a failure can be repeated. The distributions are not specified bit for bit by the
  // C++ standard, so another standard library may yield another set.
  std::mt19937 rng(20240601);
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(1, 40);
  std::vector<std::string> inputs;
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    // The length is drawn once, when the loop starts, and gives 1 to 40 pieces. No input is
    // generated from zero pieces.
    for (int k = length(rng); k > 0; --k) s += pieces[pick(rng)];
    inputs.push_back(std::move(s));
  }
  return inputs;
}

// The property checks below are only as good as the reader they trust.
TEST(OutputFaultTest, FindsWhatMustNotGetThrough) {
  // Each sample breaks one rule that the cleaner's output must keep: a forbidden element or
  // attribute, an upper-case name, an unquoted value, a refused scheme, an href without rel, bad
  // nesting, an unescaped character or invalid UTF-8. In the disguised link, hex 61 is the letter
  // a, so the checker must decode the reference and look past the space, the capital and the tab
  // to see the scheme.
  const std::string_view faulty[] = {
      "<script>x</script>",
      "<img src=x>",
      "<P>x</P>",
      "<p onclick=\"x\">t</p>",
      "<p title=x>t</p>",
      "<a href=\"javascript:x\" rel=\"nofollow noopener noreferrer\">t</a>",
      "<a href=\" J&#x61;va\tscript:x\" rel=\"nofollow noopener noreferrer\">t</a>",
      "<a href=\"data:x\" rel=\"nofollow noopener noreferrer\">t</a>",
      "<q cite=\"vbscript:x\">t</q>",
      "<a href=\"/x\">t</a>",
      "<p>open",
      "<b><i>x</b></i>",
      "</p>",
      "<br></br>",
      "a > b",
      "AT&T",
      "\xFF",
  };
  // Asks only that some fault is reported, not which one, so the wording of the messages can
  // change without touching this test.
  for (std::string_view html : faulty) {
    SCOPED_TRACE(html);
    EXPECT_NE(OutputFault(html), "");
  }
  // The opposite check: a checker that complained about everything would pass the loop above but
  // fail here.
  EXPECT_EQ(OutputFault("<p title=\"a &amp; b\">x<br>y &lt; z</p><hr>"), "");
}

// Stops at the first failing input, since a single defect would probably show up in a great many
// of the 20000.
TEST(SanitizeTest, OutputIsSafeAndStable) {
  for (const std::string& in : generatedInputs()) {
    std::string once = Sanitize(in);
    std::string fault = OutputFault(once);
    ASSERT_EQ(fault, "") << "input: " << in << "\noutput: " << once;
    // Cleaning must be idempotent. If references were escaped without being decoded first, a
    // second pass would turn every escaped ampersand into a longer one, and the text would change
    // each time it was cleaned.
    ASSERT_EQ(Sanitize(once), once) << "input: " << in;
    // The article page adds "<br>" before each line end of the cleaned body.
    std::string withBreaks;
    // Puts the break before every line feed without looking at where it stands, so a\nb becomes a,
    // break, line feed, b. This works only because the cleaner leaves no raw line feed inside a
    // tag or an attribute value; one there would put a break into the markup and OutputFault would
    // report it.
    for (char c : once) withBreaks += c == '\n' ? std::string("<br>\n") : std::string(1, c);
    ASSERT_EQ(OutputFault(withBreaks), "") << "input: " << in;
  }
}

// The output stays within a small multiple of the input whatever the body's shape, so that no
// stored body can make a page many times its size: generated bodies of the shapes that grow
// the most (bare tags, tags the cleaner completes, images, references), alone and mixed.
TEST(SanitizeTest, OutputIsBoundedByTheInput) {
  // An example of the growth: the a with href=a takes 10 bytes. It comes out with quotes (11
  // bytes), rel (35), the closing bracket and, when the next a closes it, a 4-byte end tag, 51
  // bytes in all or 5.1 times the input. A lone ampersand becomes 5 bytes. A longer rel or further
  // attributes added by the cleaner can therefore push a shape past the factor of 6 tested below.
  const std::string_view growing[] = {"<a>",
                                      "<a href>",
                                      "<a href=a>",
                                      "<img src=//a>",
                                      "<p>",
                                      "<li>",
                                      "<td>",
                                      "</tr>",
                                      "<table>",
                                      "<tr>",
                                      "</br>",
                                      "&",
                                      "<",
                                      ">",
                                      "\r",
                                      "\0",
                                      "\xFF",
                                      "\n",
                                      "<dd>",
                                      "<h2>",
                                      "<b>",
                                      "<p title='\"'>",
                                      "&#0;",
                                      "<iframe src=//a>",
                                      "<video src=//a>",
                                      "</p>",
                                      "<caption>",
                                      "<tbody>",
                                      "<blockquote cite=a>"};
  std::mt19937 rng(19);
  std::uniform_int_distribution<size_t> pick(0, std::size(growing) - 1);
  // Up to 3000 pieces, so that in long inputs the fixed allowance for closing tags is small beside
  // the part that grows with the input.
  std::uniform_int_distribution<int> length(1, 3000);
  // End tags closing what is still open at the end: at most MaxDepth of the longest name.
  const size_t closing = MaxDepth * std::string_view("</blockquote>").size();
  // Remembers the largest growth seen over all rounds, for the check after the loop.
  double worst = 0;
  for (int n = 0; n < 600; ++n) {
    std::string in;
    const bool one = n < 2 * static_cast<int>(std::size(growing));  // first each shape alone
    // While one is set, n / 2 gives each shape two rounds of its own with different lengths:
    // rounds 4 and 5 both repeat the third shape. Later rounds draw a shape for every piece.
    for (int k = length(rng); k > 0; --k) in += growing[one ? n / 2 : pick(rng)];
    // The second output is cleaned from the text with breaks added but is still measured against
    // the original input, so the limit covers both steps together.
    for (const std::string& out : {Sanitize(in), Sanitize(BreakTextLines(in))}) {
      ASSERT_LE(out.size(), 6 * in.size() + closing) << "input: " << in.substr(0, 80);
      worst = std::max(worst, static_cast<double>(out.size()) / static_cast<double>(in.size()));
    }
    // The worst case for adding breaks is a text of line feeds alone, where each single byte
    // becomes a 4-byte break and the line feed, five in all.
    ASSERT_LE(BreakTextLines(in).size(), 5 * in.size());
  }
  EXPECT_GT(worst, 4);  // the shapes reach the bound: the check is not idle
}

// The elements the cleaner drops with their text are those whose text the tokenizer reads up
// to an end tag (or the end), as the shared reader knows them.
TEST(SanitizeTest, RawTextElementsAreTheReadersOwn) {
  // Index 0 is skipped because LookupElement returns 0 for a name it does not know. The index is a
  // uint8_t, so ElementCount must not exceed 255, or the index would wrap to 0 and the loop would
  // not end.
  for (uint8_t i = 1; i < ElementCount; ++i) {
    SCOPED_TRACE(Elements[i].name);
    const htmlread::TextKind kind = htmlread::TextAfter(Elements[i].name);
    // An equivalence, so it fails both when the cleaner's table marks an element as raw that the
    // reader parses as markup and when it misses one. A mismatch would make the two disagree about
    // where an element's text ends, and hidden text could turn into markup.
    EXPECT_EQ(Elements[i].kind == Kind::Raw,
              kind != htmlread::TextKind::Markup && kind != htmlread::TextKind::PlainText);
    EXPECT_EQ(Elements[i].kind == Kind::Plain, kind == htmlread::TextKind::PlainText);
  }
  // The other direction: the loop above visits only names in the cleaner's table, so an element
  // that the reader alone knows would go unnoticed without this one.
  for (const htmlread::TextElement& e : htmlread::TextElements) {
    SCOPED_TRACE(e.name);
    EXPECT_NE(LookupElement(e.name), 0);  // none is read as plain markup
  }
}

// Checks properties instead of exact text, because the right output depends on the byte: after the
// p it may extend the tag name, separate an attribute or end the tag, and within the scheme it may
// be ignored or make another word.
TEST(SanitizeTest, EveryByteAloneAndInATag) {
  // The counter is an int because a char could not hold 256 and the loop would never end.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // Built by count and character, so that byte 0 really is part of the input; in a literal it
    // would end the string.
    for (std::string in : {std::string(1, c), "<p" + std::string(1, c) + ">x</p>",
                           "<a href=\"java" + std::string(1, c) + "script:x\">t</a>"}) {
      // Traces the number of the byte, since the byte itself may not be printable.
      SCOPED_TRACE(b);
      std::string once = Sanitize(in);
      EXPECT_EQ(OutputFault(once), "");
      EXPECT_EQ(Sanitize(once), once);
    }
  }
}

// Each call is a complete cleaning that adds to what out already holds. The first call closes its
// own p, so the end tag in the second finds nothing open and is dropped: no open elements carry
// over between calls.
TEST(SanitizeTest, SanitizeToAppends) {
  std::string out = "<article>";
  SanitizeTo("<p>a<script>x</script>", out);
  SanitizeTo("b</p>", out);
  EXPECT_EQ(out, "<article><p>a</p>b");
}

// Written after the kept attributes of every img in the output. It includes the closing bracket,
// so an expectation ends its tag by appending this and must not add another.
constexpr std::string_view Lazy =
    " loading=\"lazy\" decoding=\"async\" referrerpolicy=\"no-referrer\">";

// An image is fetched as soon as the page is shown, without a click, so its source is held to
// stricter rules than a link: it must name a host, and an img without an acceptable source is
// dropped whole.
TEST(SanitizeTest, KeepsImagesFromTheWeb) {
  // The host is judged in the form a browser would finally use. 2130706433 is 127 * 16777216 + 1,
  // the loopback address as one number, and 0x7f is 127 in hex. Percent-encoded and fullwidth
  // digits spell the same address, a user name before the at sign is not the host, and a port or
  // trailing dot changes nothing. A name that begins like an address but ends in a letter label is
  // an ordinary host and is kept.
  expectCases({
      {"<img src=\"https://s.example/a.jpg\" alt=\"Most\" title=t width=1200 height='800' "
       "class=x style=\"x\" onerror=y srcset=\"a 1x\">",
       "<img src=\"https://s.example/a.jpg\" alt=\"Most\" title=\"t\" width=\"1200\" "
       "height=\"800\"" +
           std::string(Lazy)},
      {"<IMG SRC=HTTP://S.EXAMPLE/A.JPG>",
       "<img src=\"HTTP://S.EXAMPLE/A.JPG\"" + std::string(Lazy)},
      {"<img src=\"//s.example/a.jpg\"/>", "<img src=\"//s.example/a.jpg\"" + std::string(Lazy)},
      {"<img src=\" https://s.example/a&amp;b.jpg \" alt=\"&quot;x&quot; &copy\">",
       "<img src=\"https://s.example/a&amp;b.jpg\" alt=\"&quot;x&quot; \u00A9\"" +
           std::string(Lazy)},
      {"<img src=https://s.example/a.jpg width=50% height=-1>",
       "<img src=\"https://s.example/a.jpg\"" + std::string(Lazy)},
      {"<figure><img src=https://s.example/a.jpg alt=a><figcaption>Stari most</figcaption>"
       "</figure>",
       "<figure><img src=\"https://s.example/a.jpg\" alt=\"a\"" + std::string(Lazy) +
           "<figcaption>Stari most</figcaption></figure>"},
      {"<p>a<img src=https://s.example/a.jpg>b</p>",
       "<p>a<img src=\"https://s.example/a.jpg\"" + std::string(Lazy) + "b</p>"},
      // No source, or one that is not on the web: the image goes, its text stays.
      {"a<img>b", "ab"},
      {"a<img src=/slike/a.jpg>b", "ab"},
      {"a<img src=a.jpg>b", "ab"},
      {"a<img src=\"https:\">b", "ab"},
      {"a<img src=\"//\">b", "ab"},
      {"<img src=\"javascript:alert(1)\">", ""},
      {"<img src=\"data:image/png;base64,iVBOR\">", ""},
      {"<img src=\"ftp://s.example/a.jpg\">", ""},
      {"<img src=\"java&#x09;script:x\">", ""},
      {"<img alt=x src=\"\">", ""},
      // Relative however it is spelt: only "//" after the scheme reaches another host.
      {"a<img src=\"http:a.jpg\">b", "ab"},
      {"a<img src=\"HTTPS:/s.example/a.jpg\">b", "ab"},
      {"a<img src=\"http:\\\\s.example/a.jpg\">b", "ab"},
      {"a<img src=\"/\\s.example/a.jpg\">b", "ab"},
      // Hosts in the reader's own network, in every form browsers accept.
      {"<img src=\"http://127.0.0.1/a.jpg\">", ""},
      {"<img src=\"https://10.0.0.1:8443/a.jpg\">", ""},
      {"<img src=\"//192.168.1.1/a.jpg\">", ""},
      {"<img src=\"http://2130706433/a.jpg\">", ""},
      {"<img src=\"http://0x7f.1/a.jpg\">", ""},
      {"<img src=\"http://127.1./a.jpg\">", ""},
      {"<img src=\"http://user:pw@10.1.2.3/a.jpg\">", ""},
      {"<img src=\"http://%31%32%37.0.0.1/a.jpg\">", ""},
      {"<img src=\"http://[::1]/a.jpg\">", ""},
      {"<img src=\"http://[fd00::1]:80/a.jpg\">", ""},
      {"<img src=\"http://LocalHost/a.jpg\">", ""},
      {"<img src=\"http://printer.localhost./a.jpg\">", ""},
      {"<img src=\"http:///\\localhost/a.jpg\">", ""},
      {"<img src=\"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/a.jpg\">", ""},  // fullwidth
      // Names that only look like numbers are hosts on the web.
      {"<img src=\"http://127.0.0.1.example.ba/a.jpg\">",
       "<img src=\"http://127.0.0.1.example.ba/a.jpg\"" + std::string(Lazy)},
      {"<img src=\"https://cdn1.example.ba:443/a.jpg\">",
       "<img src=\"https://cdn1.example.ba:443/a.jpg\"" + std::string(Lazy)},
  });
}

// A frame or media element becomes a link to its first web source, and whatever else it holds,
// fallback text included, is dropped.
TEST(SanitizeTest, LeavesLinksToFramesAndMedia) {
  // The URL serves as both address and link text and is inserted unchanged, so it must be passed
  // with its ampersands already escaped.
  auto to = [](std::string_view url) { return link(" href=\"" + std::string(url) + "\"", url); };
  // In the video with three sources the first is relative and is passed over, the second becomes
  // the link and the third is ignored. A source inside a nested video does not count for the outer
  // one. Inside an open a, that a is closed before the new link because links cannot nest, which
  // leaves the words after it outside any link. An audio element that is never closed still gets
  // its link when the input ends.
  expectCases({
      {"<iframe src=\"https://www.youtube.com/embed/x?a=1&amp;b=2\" allowfullscreen>"
       "<p>fallback</p></iframe>after",
       to("https://www.youtube.com/embed/x?a=1&amp;b=2") + "after"},
      {"<video src=https://s.example/v.mp4 poster=p.jpg controls>Old browser</video>",
       to("https://s.example/v.mp4")},
      {"<video controls><source src=\"/v.webm\"><source src=\"https://s.example/v.mp4\">"
       "<source src=\"https://s.example/v2.mp4\"><track src=https://s.example/t.vtt></video>x",
       to("https://s.example/v.mp4") + "x"},
      {"<audio><source src=\"//s.example/a.mp3\" type=audio/mpeg></audio>",
       to("//s.example/a.mp3")},
      {"<p>see <iframe src=https://s.example/e></iframe> here</p>",
       "<p>see " + to("https://s.example/e") + " here</p>"},
      {"<a href=/x>in <video src=https://s.example/v.mp4></video> link</a>",
       link(" href=\"/x\"", "in ") + to("https://s.example/v.mp4") + " link"},
      // No web source: nothing of them is left.
      {"a<iframe src=\"javascript:alert(1)\"></iframe>b", "ab"},
      {"a<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>b", "ab"},
      {"a<video src=/v.mp4><source src=data:video/mp4,x></video>b", "ab"},
      {"a<video><video><source src=https://s.example/inner.mp4></video></video>b", "ab"},
      {"a<audio src=https://s.example/a.mp3>", "a" + to("https://s.example/a.mp3")},
      {"<object><video src=https://s.example/v.mp4></video></object>x", "x"},
  });
}

// An h1 is handled as an h2 from the moment it is read, so the end tag of either level closes it,
// and a following heading closes it as it would close an h2.
TEST(SanitizeTest, MakesHeadingsSecondLevel) {
  expectCases({
      {"<h1 class=x title=t>Naslov</h1><p>t</p>", "<h2 title=\"t\">Naslov</h2><p>t</p>"},
      {"<H1>a</h2><h2>b</H1>", "<h2>a</h2><h2>b</h2>"},
      {"<h1>a<h3>b</h3>", "<h2>a</h2><h3>b</h3>"},
  });
}

// A name without a semicolon is matched by its longest known beginning, so notit gives the not
// sign followed by it, while notin with its semicolon is a name of its own.
TEST(SanitizeTest, DecodesReferencesAsBrowsersDo) {
  // Numbers 80 hex and 150 fall in the range that HTML maps to Windows-1252 characters, the euro
  // sign and the en dash. 1114112 is one past the last code point and gives the replacement
  // character, as does a number too long for 64 bits; 60 leading zeros, though, must not count as
  // overflow. The attribute rule protects query strings: with copy=2 after an ampersand, decoding
  // would destroy the parameter name.
  expectCases({
      {"&copy; &copy &COPY &Copy;", "\u00A9 \u00A9 \u00A9 &amp;Copy;"},
      {"&notit; &notin; &notin &not", "\u00ACit; \u2209 \u00ACin \u00AC"},
      {"&amp &ampx &amp;x &AMP;", "&amp; &amp;x &amp;x &amp;"},
      {"&NotEqualTilde; &fjlig;", "\u2242\u0338 fj"},
      {"&CounterClockwiseContourIntegral;", "\u2233"},
      {"&CounterClockwiseContourIntegralx; &zzzz; &",
       "&amp;CounterClockwiseContourIntegralx; "
       "&amp;zzzz; &amp;"},
      {"&#x80;&#150;&#x9D;&#x41&#66z", "\u20AC\u2013\u009DABz"},
      {"&#0;&#xD800;&#1114112;&#99999999999999999999;", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"&#" + std::string(60, '0') + "65;", "A"},  // however many digits
      {"a&#13;b&#10;c&#x3C;d&#62;&#38;", "a&#13;b\nc&lt;d&gt;&amp;"},
      {"&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      // In attribute values a legacy name without ";" before "=" or a letter stays as written.
      {"<p title=\"&copy=1 &copyx &copy; &copy. &notit; &amp\">t</p>",
       "<p title=\"&amp;copy=1 &amp;copyx \u00A9 \u00A9. &amp;notit; &amp;\">t</p>"},
      {"<a href=\"/x?a=1&copy=2&amp;b=3&lang=bs\">t</a>",
       link(" href=\"/x?a=1&amp;copy=2&amp;b=3&amp;lang=bs\"", "t")},
  });
}

// Every name of the standard's table, in text and in an attribute value, gives its characters.
TEST(SanitizeTest, DecodesEveryNamedReference) {
  for (size_t i = 0; i < NamedRefCount; ++i) {
    const NamedRef& r = NamedRefs[i];
    SCOPED_TRACE(r.name);
    std::string want;
    // Builds the value as it is written inside an attribute, where the quote and the line feed
    // need escapes as well.
    for (char c : r.value) {
      if (c == '&')
        want += "&amp;";
      else if (c == '<')
        want += "&lt;";
      else if (c == '>')
        want += "&gt;";
      else if (c == '"')
        want += "&quot;";
      else if (c == '\n')
        want += "&#10;";
      else
        want += c;
    }
    // In text the quote and the line feed stay raw. Comparing the whole string is enough as long
    // as the table gives these two characters only as complete values, not as part of a longer
    // one.
    std::string text = want;
    if (text == "&quot;") text = "\"";
    if (text == "&#10;") text = "\n";
    // Nothing is added after the name, so an entry without a semicolon is tested at the end of the
    // text here and right before the closing quote below, both places where such a name is still
    // decoded.
    EXPECT_EQ(Sanitize("&" + std::string(r.name)), text);
    EXPECT_EQ(Sanitize("<p title=\"&" + std::string(r.name) + "\">t</p>"),
              "<p title=\"" + want + "\">t</p>");
  }
}

// How far a tag may close what is open depends on what lies between, and these cases fix those
// limits.
TEST(SanitizeTest, ClosesElementsAsBrowsersDo) {
  // A new li closes the previous one through a b or a div, but not through an inner list or a
  // blockquote. An end tag cannot reach out of a table cell, so the end of b inside the td is
  // ignored and y joins x. A heading closes another only when that one is innermost, so with a b
  // between them they nest. Table parts outside a table lose their tags and keep their text. A
  // break directly inside a table, row or list is dropped while its line feed stays.
  expectCases({
      {"<p>a<b>b<div>c</div>d", "<p>a<b>b</b></p><div>c</div>d"},
      {"<p>a<ul><li>b</ul>", "<p>a</p><ul><li>b</li></ul>"},
      {"<p>a<table><tr><td>b<p>c<div>d</table>",
       "<p>a</p><table><tbody><tr><td>b<p>c</p><div>d</div></td></tr></tbody></table>"},
      {"<ul><li>a<b>b<li>c</ul>", "<ul><li>a<b>b</b></li><li>c</li></ul>"},
      {"<ul><li>a<div>b<li>c</ul>", "<ul><li>a<div>b</div></li><li>c</li></ul>"},
      {"<ul><li>a<ul><li>b</ul><li>c</ul>", "<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>"},
      {"<ul><li>a<blockquote><li>b</blockquote></ul>",
       "<ul><li>a<blockquote><li>b</li></blockquote></li></ul>"},
      {"<dl><dt>a<b>x<dd>b</dl>", "<dl><dt>a<b>x</b></dt><dd>b</dd></dl>"},
      {"<h2>a<h3>b</h3>", "<h2>a</h2><h3>b</h3>"},
      {"<h2><b>a<h3>b</h3>", "<h2><b>a<h3>b</h3></b></h2>"},
      {"<h2>a</h4>b", "<h2>a</h2>b"},
      {"<a href=/x>a<b>b<a href=/y>c</a>",
       link(" href=\"/x\"", "a<b>b</b>") + link(" href=\"/y\"", "c")},
      {"<b><table><tr><td>x</b>y</td></tr></table>z</b>",
       "<b><table><tbody><tr><td>xy</td></tr></tbody></table>z</b>"},
      {"<li>a</li></ul>b", "<li>a</li>b"},
      {"<ul><li>a<ol><b></li>c</ol>", "<ul><li>a<ol><b>c</b></ol></li></ul>"},
      // Table parts: the row group and row browsers add, and none outside a table.
      {"<table><td>a</table>", "<table><tbody><tr><td>a</td></tr></tbody></table>"},
      {"<table><caption>c</caption><tr><th>h</table>",
       "<table><caption>c</caption><tbody><tr><th>h</th></tr></tbody></table>"},
      {"<table><thead><tr><th>h<tbody><tr><td>d</table>",
       "<table><thead><tr><th>h</th></tr></thead><tbody><tr><td>d</td></tr></tbody></table>"},
      {"<table><tr><td><b>a<tr><td>b</table>",
       "<table><tbody><tr><td><b>a</b></td></tr><tr><td>b</td></tr></tbody></table>"},
      {"<table><tr><td>a<table><tr><td>b</table>c</td></tr></table>",
       "<table><tbody><tr><td>a<table><tbody><tr><td>b</td></tr></tbody></table>c</td></tr>"
       "</tbody></table>"},
      {"<table><tr><td>a</td></tr><table><tr><td>b</table>",
       "<table><tbody><tr><td>a</td></tr></tbody></table><table><tbody><tr><td>b</td></tr>"
       "</tbody></table>"},
      {"<td>a</td><tr><th>b<tbody><thead><caption>c", "abc"},
      {"<table><tr><td>a</td></tr></td></tr></table></td>b",
       "<table><tbody><tr><td>a</td></tr></tbody></table>b"},
      // Line breaks where only rows or items belong would show as empty lines.
      {"<table><br>\n<tr><br>\n<td>a<br>\nb</td></tr></table>",
       "<table>\n<tbody><tr>\n<td>a<br>\nb</td></tr></tbody></table>"},
      {"<ul><br>\n<li>a<br>\n</li></ul><dl><br><dt>t</dl>",
       "<ul>\n<li>a<br>\n</li></ul><dl><dt>t</dt></dl>"},
  });
}

// Beyond MaxDepth open elements a start tag is dropped but its text is kept, so deep input loses
// formatting and not words.
TEST(SanitizeTest, BoundsNesting) {
  std::string in, want;
  // Goes 20 elements past the limit. The break, image and rule that follow are still expected at
  // full depth, since they hold no content and add no level.
  for (size_t i = 0; i < MaxDepth + 20; ++i) in += "<b>x";
  in += "<br><img src=https://s.example/a.jpg><hr>";
  for (size_t i = 0; i < MaxDepth + 20; ++i) in += "</b>";
  in += "y";
  for (size_t i = 0; i < MaxDepth; ++i) want += "<b>x";
  // The x of each of the 20 elements over the limit, with no tags around it.
  for (size_t i = 0; i < 20; ++i) want += "x";
  want += "<br><img src=\"https://s.example/a.jpg\"" + std::string(Lazy) + "<hr>";
  // Only as many end tags as were really written. The surplus ones in the input must be ignored,
  // and the y after them shows that nothing is left open.
  for (size_t i = 0; i < MaxDepth; ++i) want += "</b>";
  want += "y";
  std::string got = Sanitize(in);
  EXPECT_EQ(got, want);
  EXPECT_EQ(OutputFault(got), "");
  // Implied row groups and rows stay within the bound too.
  std::string tables;
  // Each pair adds four levels, not two, because the cleaner puts a tbody and a tr between the
  // table and the td. The limit is thus reached after about a quarter of the rounds, possibly in
  // the middle of such a group, and a group written only in part would be read differently the
  // second time.
  for (size_t i = 0; i < MaxDepth; ++i) tables += "<table><td>";
  std::string cleaned = Sanitize(tables);
  EXPECT_EQ(OutputFault(cleaned), "");
  EXPECT_EQ(Sanitize(cleaned), cleaned);
}

// BreakTextLines works on uncleaned input and only inserts breaks: all other bytes stay as they
// are, scripts and broken tags included.
TEST(BreakTextLinesTest, BreaksOnlyLinesOfText) {
  // Hides the Case used elsewhere. Both fields can be views here, as every expectation is a
  // literal.
  struct Case {
    std::string_view in, want;
  };
  // A break goes directly before the line feed, so it lands between the two characters of a CR LF
  // pair. Line feeds inside tags, comments, declarations, pre, listing, script and textarea get
  // none, nor do those in a tag that never ends. A bracket followed by a line feed opens no tag,
  // so that line is text and gets its break.
  const Case cases[] = {
      {"", ""},
      {"one line", "one line"},
      {"a\nb", "a<br>\nb"},
      {"a\n", "a<br>\n"},
      {"\n\n", "<br>\n<br>\n"},
      {"a\r\nb", "a\r<br>\nb"},
      {"<a href=\"/x\"\ntitle=\"y\">link</a>", "<a href=\"/x\"\ntitle=\"y\">link</a>"},
      {"<a\nhref=\"https://x.ba/\">link</a>\n", "<a\nhref=\"https://x.ba/\">link</a><br>\n"},
      {"<p title=\"a\nb\">x\ny</p\n>\n", "<p title=\"a\nb\">x<br>\ny</p\n><br>\n"},
      {"<img\r\nsrc=x\r\nalt='a\nb'>", "<img\r\nsrc=x\r\nalt='a\nb'>"},
      {"a<!-- c\nd -->b\nc", "a<!-- c\nd -->b<br>\nc"},
      {"<!DOCTYPE\nhtml>\n</\nx>\n<?a\nb?>\n", "<!DOCTYPE\nhtml><br>\n</\nx><br>\n<?a\nb?><br>\n"},
      {"<script>a\nb</script>\n", "<script>a\nb</script><br>\n"},
      {"1 <\n2", "1 <<br>\n2"},
      {"<p\n", "<p\n"},
      {"<a href='x\n", "<a href='x\n"},
      // A pre keeps its line feeds as they are, the one the parser drops after <pre> too.
      {"<pre>\na\nb\n</pre>\nc", "<pre>\na\nb\n</pre><br>\nc"},
      {"<PRE><b>a\n</b>b\n</pre >\n", "<PRE><b>a\n</b>b\n</pre ><br>\n"},
      {"<listing>\na\nb</listing>\n", "<listing>\na\nb</listing><br>\n"},
      {"<textarea>a\nb</textarea>\n", "<textarea>a\nb</textarea><br>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(BreakTextLines(c.in), c.want);
  }
}

// Each removal shortens the string by four characters and the search restarts from the beginning,
// so the loop ends once no break is left. It removes breaks that were in the input as well, so it
// has to be applied to both sides of a comparison.
std::string withoutBreaks(std::string s) {
  for (size_t at; (at = s.find("<br>")) != std::string::npos;) s.erase(at, 4);
  return s;
}

// Adding the breaks changes nothing else of the cleaned body: no break ever lands inside
// markup. Every line feed the cleaner writes gets its break, except where a break goes.
TEST(BreakTextLinesTest, AgreesWithTheCleaner) {
  for (const std::string& in : generatedInputs()) {
    // Here the breaks go in before the cleaning, unlike in OutputIsSafeAndStable, where they are
    // added to the finished output. The two orders agree only if BreakTextLines and Sanitize see
    // the same places as text.
    const std::string broken = Sanitize(BreakTextLines(in));
    const std::string cleaned = Sanitize(in);
    ASSERT_EQ(withoutBreaks(broken), withoutBreaks(cleaned)) << "input: " << in;
    // The exact comparison is limited to output without these elements: breaks between rows or
    // items are dropped by the cleaner, and none are added inside a pre. A listing is covered too,
    // as it is written out as pre. No generated piece opens an ol, which would need the same
    // exception.
    if (cleaned.find("<table") == std::string::npos && cleaned.find("<ul") == std::string::npos &&
        cleaned.find("<dl") == std::string::npos && cleaned.find("<pre") == std::string::npos) {
      std::string want;
      // Every raw line feed in the cleaned output is text here, so each one must have received
      // exactly one break.
      for (char c : cleaned) want += c == '\n' ? std::string("<br>\n") : std::string(1, c);
      ASSERT_EQ(broken, want) << "input: " << in;
    }
  }
}

}  // namespace
}  // namespace htmlsanitize
