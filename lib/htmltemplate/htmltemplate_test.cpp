/*
 * Runs small templates through Set::Parse and Set::Execute and compares the output, or a part of
 * the error text, with an expected string. The render helper does both steps on a new Set with the
 * shared testData map, and the tables of accepted and refused templates go through it. Tests that
 * need other data, several files or repeated runs build their own Set, and parse before they
 * execute. Two outcomes are kept apart: a value that its place can't take is replaced by a
 * ZgotmplZ marker and the run succeeds, while a place where no value can be written makes Execute
 * fail.
 */
#include "lib/htmltemplate/htmltemplate.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace htmltemplate {
namespace {

using namespace std::string_literals;

// The one record type in testData. Templates see its members only through the getters that
// pointType names, so a new member is unknown to them until it gets a getter there.
struct Point {
  int64_t X = 0;
  std::string Label;
};

// The type is a function-local static, so the reference returned here stays valid for the values
// that testData builds from it. Getters are found by the quoted name: asking for Titel, which has
// none, is an execution error, not an empty value.
const RecordType& pointType() {
  static const RecordType type = RecordType::For<Point>(
      "Point", {{"X", [](const Point& p) { return Value::Int(p.X); }},
                {"Label", [](const Point& p) { return Value::TextRef(p.Label); }}});
  return type;
}

// The second argument of FromCivil is the zone offset in seconds: 3600 is one hour, so this
// instant prints as 2022-03-05T14:07:09+01:00. The expected strings hold that text, with the plus
// sign as a character reference in HTML and as it stands in JSON.
base::Instant when() {
  base::CivilTime c;
  c.year = 2022;
  c.month = 3;
  c.day = 5;
  c.hour = 14;
  c.minute = 7;
  c.second = 9;
  return base::FromCivil(c, 3600);
}

// Builds the map that render passes as the dot. Many expected strings are worked out by hand from
// these values, so changing one here means changing the rows that print it.
Value testData() {
  // Static because the record value below is given the address of this object, and the returned
  // map is used after this function has ended.
  static const Point point{7, "p<1>"};
  Value::Map m;
  m["t"] = Value::Text("a<b>\"c\"&'d'+e\0"s);
  // The same characters as an Html value rather than text. Element text takes it unchanged, while
  // titles, attributes, URLs, svg text and JSON each treat it differently.
  m["h"] = Value::Html("<b>x</b> &amp; \"y\"");
  m["n"] = Value::Int(-42);
  m["f"] = Value::Double(2.5);
  m["yes"] = Value::Bool(true);
  m["no"] = Value::Bool(false);
  m["nil"] = Value();
  m["when"] = Value::Time(when());
  base::Instant micro = when();
  // This is 120.456 milliseconds. The microseconds are cut off and the closing zero of .120 is
  // dropped, so the output shows .12 after the seconds.
  micro.nanos = 120'456'000;
  m["micro"] = Value::Time(micro);
  // One nanosecond short of a millisecond: the fraction is cut, not rounded up, so no fraction is
  // printed.
  micro.nanos = 999'999;
  m["submilli"] = Value::Time(micro);
  // A default Instant counts as no time at all: it prints as nothing in HTML and as null in JSON.
  m["zero"] = Value::Time(base::Instant{});
  m["empty"] = Value::TextRef("");
  // Holds a space, an ampersand, an equals sign, a slash and a two-byte UTF-8 letter, which is
  // what tells the escaping of a path from that of a query.
  m["q"] = Value::TextRef("a b&c=d/\xC3\xA9");
  m["tick"] = Value::TextRef("a`b\tc");
  m["rel"] = Value::TextRef("a b/\xC4\x8D?x=1&y=2#f");
  m["prel"] = Value::TextRef("//example.com/p");
  m["https"] = Value::TextRef("HTTPS://x.org/?a=1");
  m["mail"] = Value::TextRef("MailTo:a@b.ba");
  m["ftp"] = Value::TextRef("ftp://files.ba/x");
  // One well-formed percent escape and two broken ones. Normalising keeps %2F and turns the stray
  // percent signs into %25, which gives a%2Fb%25zz%254.
  m["pct"] = Value::TextRef("a%2Fb%zz%4");
  m["js"] = Value::TextRef("javascript:alert(1)");
  m["jsMixed"] = Value::TextRef("JaVaScRiPt:alert(1)");
  m["dataURL"] = Value::TextRef("data:text/html,<b>");
  m["vb"] = Value::TextRef("VBScript:x");
  // A bare word with no colon. Alone it is an ordinary relative URL, but text or a value after it
  // could still turn it into a scheme, so it is used in front of other values.
  m["http"] = Value::TextRef("http");
  m["urls"] = Value::MakeList({Value::TextRef("javascript:1"), Value::TextRef("/ok")});
  m["list"] = Value::MakeList({Value::Int(1), Value::Int(2), Value::Int(3)});
  m["none"] = Value::MakeList({});
  // Given out of key order on purpose: ranging over it and writing it as JSON must both give a, b,
  // c.
  m["map"] = Value::MakeMap({{"b", Value::Int(2)}, {"a", Value::Int(1)}, {"c", Value::Int(3)}});
  m["point"] = Value::RecordRef(pointType(), &point);
  return Value::MakeMap(std::move(m));
}

// Parses `text` as "test.html" and executes it with testData().
base::Result<std::string> render(std::string_view text) {
  // A new Set for each call, so templates defined by one case can't be seen by the next.
  Set set;
  base::Error err = set.Parse("test.html", text);
  std::string out;
  // Runs only if parsing succeeded; otherwise the parse error is returned with an empty string.
  // Both parts of the result are filled in either way, so a caller has to look at the error before
  // it trusts the value.
  if (err.ok()) err = set.Execute("test.html", testData(), out);
  return {out, err};
}

// In tables of accepted templates want is the whole output. In tables of refused ones it is only a
// part of the error text, so the template name and line in front of it need not be repeated.
struct Case {
  std::string_view text, want;
};

// Uses EXPECT, not ASSERT, so a failing row doesn't hide the rows after it. The trace adds the
// template text to a failure, as the line number alone would be the same for every row.
void expectRenders(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<std::string> r = render(c.text);
    EXPECT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.value, c.want);
  }
}

// Text is escaped alike in ordinary elements and in title or textarea. An Html value differs: in
// ordinary text it goes out as it is, but a title or textarea can't hold elements, so its angle
// brackets and quotes are escaped there. Its existing &amp; is left alone, not escaped a second
// time. Once the textarea is closed the same value is markup again.
TEST(EscapingTest, ElementTextAndRCData) {
  expectRenders({
      {"<p>{{.t}}</p>", "<p>a&lt;b&gt;&#34;c&#34;&amp;&#39;d&#39;&#43;e\xEF\xBF\xBD</p>"},
      {"<p>{{.h}}</p>", "<p><b>x</b> &amp; \"y\"</p>"},
      {"<p>{{.n}} {{.f}} {{.yes}} [{{.nil}}] [{{.zero}}] {{.when}}</p>",
       "<p>-42 2.5 true [] [] 2022-03-05T14:07:09&#43;01:00</p>"},
      // Instants keep milliseconds at most, as <time datetime> takes them.
      {"{{.micro}} {{.submilli}}",
       "2022-03-05T14:07:09.12&#43;01:00 2022-03-05T14:07:09&#43;01:00"},
      {"<title>{{.t}}</title>",
       "<title>a&lt;b&gt;&#34;c&#34;&amp;&#39;d&#39;&#43;e\xEF\xBF\xBD</title>"},
      {"<title>{{.h}}</title>", "<title>&lt;b&gt;x&lt;/b&gt; &amp; &#34;y&#34;</title>"},
      {"<TEXTAREA>{{.h}}</textarea >{{.h}}",
       "<TEXTAREA>&lt;b&gt;x&lt;/b&gt; &amp; &#34;y&#34;</textarea ><b>x</b> &amp; \"y\""},
      // Static text stays as written, markup in scripts and comments included.
      {"<!DOCTYPE html><script>if (a < b) x = \"</p>\";</script><!-- {{/* c */}}<b> --><p>{{.t}}",
       "<!DOCTYPE html><script>if (a < b) x = \"</p>\";</script><!-- <b> "
       "--><p>a&lt;b&gt;&#34;c&#34;&amp;&#39;d&#39;&#43;e\xEF\xBF\xBD"},
  });
}

// An Html value loses its tags in an attribute, so the sample becomes x &amp; "y" with the quotes
// escaped. Without quotes around the attribute, characters that would end the value are escaped
// too: a space becomes &#32;, a tab &#9; and an equals sign &#61;. An empty unquoted value is
// written as ZgotmplZ, since the browser would otherwise take the text that follows as the value.
TEST(EscapingTest, AttributeValues) {
  expectRenders({
      {"<p title=\"{{.t}}\">",
       "<p title=\"a&lt;b&gt;&#34;c&#34;&amp;&#39;d&#39;&#43;e\xEF\xBF\xBD\">"},
      {"<p title='{{.h}}'>", "<p title='x &amp; &#34;y&#34;'>"},
      {"<p title={{.q}}>", "<p title=a&#32;b&amp;c&#61;d/\xC3\xA9>"},
      {"<p title={{.tick}} id=x>", "<p title=a&#96;b&#9;c id=x>"},
      {"<p title={{.empty}}>", "<p title=ZgotmplZ>"},
      {"<p title={{.nil}}>", "<p title=ZgotmplZ>"},
      {"<p title={{.h}}>", "<p title=x&#32;&amp;&#32;&#34;y&#34;>"},
      {"<p title=\"a {{.n}} b\" class=c{{.n}}>", "<p title=\"a -42 b\" class=c-42>"},
      // Attributes that branches add, and a value after them.
      {"<input {{if .yes}}checked{{end}} value=\"{{.n}}\"><p {{if "
       ".no}}hidden{{else}}id='a'{{end}}>",
       "<input checked value=\"-42\"><p id='a'>"},
      {"<input {{range .list}} x{{end}} {{if .yes}}checked{{end}}>{{.t}}",
       "<input  x x x checked>a&lt;b&gt;&#34;c&#34;&amp;&#39;d&#39;&#43;e\xEF\xBF\xBD"},
      {"{{define \"on\"}}disabled{{end}}<input {{template \"on\"}}><a {{template \"on\"}} "
       "href=\"{{.js}}\">",
       "<input disabled><a disabled href=\"#ZgotmplZ\">"},
      // A data- attribute that names no URL, and a value after other attributes.
      {"<input data-x=\"{{.js}}\" checked value=\"{{.t}}\">",
       "<input data-x=\"javascript:alert(1)\" checked "
       "value=\"a&lt;b&gt;&#34;c&#34;&amp;&#39;d&#39;&#43;e\xEF\xBF\xBD\">"},
  });
}

// At the start of a URL a value may bring its own scheme, so only http, https and mailto pass, in
// any letter case; a value with another scheme is replaced whole by #ZgotmplZ. Values without a
// scheme are then normalised: a space becomes %20 while slashes, question marks and ampersands
// keep their meaning. Escaping for HTML comes last, which is why an Html value's &amp; ends up as
// &amp;amp; here.
TEST(EscapingTest, URLStartIsFilteredAndNormalised) {
  expectRenders({
      {"<a href=\"{{.js}}\">", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.jsMixed}}\">", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.dataURL}}\">", "<a href=\"#ZgotmplZ\">"},
      {"<a href='{{.vb}}'>", "<a href='#ZgotmplZ'>"},
      {"<a href=\"{{.ftp}}\">", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.https}}\">", "<a href=\"HTTPS://x.org/?a=1\">"},
      {"<a href=\"{{.mail}}\">", "<a href=\"MailTo:a@b.ba\">"},
      {"<a href=\"{{.rel}}\">", "<a href=\"a%20b/%C4%8D?x=1&amp;y=2#f\">"},
      {"<a href=\"{{.prel}}\">", "<a href=\"//example.com/p\">"},
      {"<a href=\"{{.pct}}\">", "<a href=\"a%2Fb%25zz%254\">"},
      {"<a href=\"{{.t}}\">", "<a href=\"a%3Cb%3E%22c%22&amp;&#39;d&#39;&#43;e%00\">"},
      {"<a href=\"{{.h}}\">", "<a href=\"%3Cb%3Ex%3C/b%3E%20&amp;amp;%20%22y%22\">"},
      {"<img src={{.rel}}>", "<img src=a%20b/%C4%8D?x&#61;1&amp;y&#61;2#f>"},
      {"<img src={{.empty}}>", "<img src=ZgotmplZ>"},
      // Every action before any static URL text is at the start.
      {"<a href=\"{{.http}}{{.js}}\">", "<a href=\"http#ZgotmplZ\">"},
      {"<a href=\"{{range .urls}}{{.}}{{end}}\">", "<a href=\"#ZgotmplZ/ok\">"},
      {"<a href=\" {{.js}}\">", "<a href=\" #ZgotmplZ\">"},
  });
}

TEST(EscapingTest, URLAttributesAreRecognisedByName) {
  // Beside the plain names the list has two with a data- prefix, two from the xmlns family and one
  // in capitals, so matching has to cope with prefixes, colons and letter case.
  const std::string_view names[] = {
      "action",   "archive",     "background", "cite",   "classid",       "codebase",
      "data",     "formaction",  "href",       "icon",   "longdesc",      "manifest",
      "poster",   "profile",     "src",        "usemap", "xmlns",         "data-url",
      "data-src", "xmlns:xlink", "HREF",       "ping",   "attributionsrc"};
  for (std::string_view name : names) {
    SCOPED_TRACE(name);
    // The element is a made-up one, so the result rests on the attribute name alone. On real
    // elements such as object or script some of these attributes are refused outright.
    const std::string text = "<x " + std::string(name) + "=\"{{.js}}\">";
    base::Result<std::string> r = render(text);
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.value, "<x " + std::string(name) + "=\"#ZgotmplZ\">");
  }
  // By exact names: an attribute that only holds "src" or "url" is not a URL to the browser.
  EXPECT_EQ(render("<x data-x=\"{{.js}}\" name='{{.js}}' my-uri={{.js}} posterurl={{.js}}>").value,
            "<x data-x=\"javascript:alert(1)\" name='javascript:alert(1)' "
            "my-uri=javascript:alert(1) posterurl=javascript:alert(1)>");
}

// Once static text has begun the path, a value can't supply a scheme, so javascript: is written as
// ordinary path text. In a path the value is normalised, and "a b&c=d/" keeps its ampersand,
// equals sign and slash. After a question mark or a hash it is data inside one component, so the
// same characters become %26, %3D and %2F and can't start a new parameter.
TEST(EscapingTest, URLPathAndQuery) {
  expectRenders({
      {"<a href=\"/p/{{.q}}\">", "<a href=\"/p/a%20b&amp;c=d/%C3%A9\">"},
      {"<a href=\"/p/{{.js}}\">", "<a href=\"/p/javascript:alert(1)\">"},
      {"<a href=\"/s?q={{.q}}&amp;r={{.t}}\">",
       "<a href=\"/s?q=a%20b%26c%3Dd%2F%C3%A9&amp;r=a%3Cb%3E%22c%22%26%27d%27%2Be%00\">"},
      {"<a href=\"/s#{{.rel}}\">", "<a href=\"/s#a%20b%2F%C4%8D%3Fx%3D1%26y%3D2%23f\">"},
      {"<a href=/s?q={{.empty}}>", "<a href=/s?q=ZgotmplZ>"},
      {"<a href=\"/{{.n}}/{{.when}}\">", "<a href=\"/-42/2022-03-05T14:07:09&#43;01:00\">"},
      // Branches that agree on the part of the URL.
      {"<a href=\"{{if .yes}}/a/{{else}}/b/{{end}}{{.q}}\">",
       "<a href=\"/a/a%20b&amp;c=d/%C3%A9\">"},
  });
}

// The place is judged from the template, not from the data, so a template fails even when the
// branch in question would not run. Empty branches count too: an if with nothing in it is refused
// inside a tag or attribute name, because the name can then no longer be read as one piece.
TEST(EscapingTest, PlacesWhereNothingCanBeEscaped) {
  const Case cases[] = {
      {"<script>var a = {{.t}};</script>", "cannot escape {{.t}} in a script"},
      {"<style>p { color: {{.t}} }</style>", "cannot escape {{.t}} in a style sheet"},
      {"<a onclick=\"f({{.t}})\">", "in an event handler attribute"},
      {"<a OnMouseOver={{.t}}>", "in an event handler attribute"},
      {"<p style=\"color: {{.t}}\">", "in a style attribute"},
      {"<img srcset=\"{{.t}} 2x\">", "in a srcset attribute"},
      {"<!-- {{.t}} -->", "in an HTML comment"},
      {"<a {{.t}}>", "cannot escape {{.t}} in a tag"},
      {"<a hr{{.t}}=x>", "in an attribute name"},
      // A value or a branch where a tag name goes on could open any element.
      {"<p><{{.t}}>hi</p>", "cannot escape {{.t}} in a tag name"},
      {"<p></{{.t}}>", "cannot escape {{.t}} in a tag name"},
      {"<{{/* c */}}{{.t}}", "cannot escape {{.t}} in a tag name"},
      {"<scr{{if .yes}}{{end}}ipt>{{.t}}</script>", "in a tag name"},
      {"<script></script{{if .yes}}{{end}}x>{{.t}}", "in a tag name"},
      {"<{{template \"v\" .t}}>{{define \"v\"}}{{.}}{{end}}", "in a tag name"},
      {"{{define \"o\"}}<scr{{end}}{{template \"o\"}}ipt>{{.t}}", "ends in a tag name"},
      // Nor can anything where an attribute name goes on, as its kind is not known yet.
      {"<a hr{{if .yes}}{{end}}ef=\"{{.js}}\">", "cannot escape {{if}} in an attribute name"},
      {"<a on{{with .yes}}{{end}}click=\"{{.t}}\">", "cannot escape {{with}} in an attribute name"},
      {"<a on{{$x := 1}}click=\"{{.t}}\">", "in an attribute name"},
      {"<a hr{{template \"v\" .t}}>{{define \"v\"}}{{.}}{{end}}", "in an attribute name"},
      {"<a {{if .yes}}hr{{else}}hr{{end}}ef=\"{{.js}}\">",
       "an attribute whose name the template splits"},
      {"<a {{if .yes}}onclick{{end}}=\"{{.t}}\">", "an attribute whose name the template splits"},
      {"{{define \"n\"}}on{{end}}<a {{template \"n\"}}click={{.t}}>",
       "whose name the template splits"},
      {"<a href=\"javascript:{{.t}}\">", "in a URL with a scheme other than http, https or mailto"},
      {"<a href=\"{{if .yes}}/a?x={{else}}/b/{{end}}{{.t}}\">", "unknown whether"},
      {"{{if .yes}}<a href=\"x\">{{else}}<b {{end}}", "branches end in different contexts"},
      {"<p>{{range .list}}<b class=\"{{end}}\">", "branches end in different contexts"},
      {"{{with .yes}}<title{{else}}<b{{end}}>", "branches end in different contexts"},
      {"<a href=\"{{.t}}\"", "\"test.html\" ends in a tag, not in element text"},
      {"<a href=\"{{.t}}", "ends in a URL attribute, not in element text"},
      {"<!-- x", "ends in an HTML comment, not in element text"},
      {"<title>x", "ends in a title, not in element text"},
      {"{{template \"nope\"}}", "template: test.html:1: no such template \"nope\""},
  };
  // Parse accepts these templates, with the exception of none: the place of a value is worked out
  // later, and the failure shows up in Execute. The second round checks that a Set which has
  // failed once gives the same answer again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Set set;
    ASSERT_TRUE(set.Parse("test.html", c.text).ok());
    // The same error every time, and never any output.
    for (int i = 0; i < 2; ++i) {
      std::string out;
      base::Error err = set.Execute("test.html", testData(), out);
      ASSERT_FALSE(err.ok());
      EXPECT_NE(err.text().find(c.want), std::string::npos) << err.text();
      EXPECT_EQ(out, "");
    }
  }
}

// Static text is read as the browser's tokenizer reads it; the hostile cases themselves are
// judged by an HTML parser and Chromium in tools/render-template/hostile.test.mjs.
TEST(EscapingTest, StaticTextIsReadAsTheBrowserReadsIt) {
  // Character references are decoded before a URL is judged, and leading blanks or control
  // characters are ignored as browsers ignore them, so the value after them is still at the start.
  // With static "java" in front, a value holding a colon is replaced, as the two could join into a
  // scheme, but one without a colon passes. In the script row the first closing tag doesn't end
  // the outer script, because it closes the one opened inside the comment marks.
  expectRenders({
      {"<a href=\"&Tab;{{.js}}\">", "<a href=\"&Tab;#ZgotmplZ\">"},
      {"<a href=\"\x01&#32;{{.js}}\">", "<a href=\"\x01&#32;#ZgotmplZ\">"},
      {"<a href=\"java{{.js}}\">", "<a href=\"java#ZgotmplZ\">"},
      {"<a href=\"java{{.pct}}\">", "<a href=\"javaa%2Fb%25zz%254\">"},
      {"<a href=\"{{.http}}{{.https}}\">", "<a href=\"http#ZgotmplZ\">"},
      {"<a href=\"{{if .yes}}{{.prel}}{{else}}/none{{end}}?q={{.q}}\">",
       "<a href=\"//example.com/p?q=a%20b%26c%3Dd%2F%C3%A9\">"},
      {"<a href=\"https&colon;//x/{{.q}}\">", "<a href=\"https&colon;//x/a%20b&amp;c=d/%C3%A9\">"},
      {"<svg><title>t</title><path/></svg><p>{{.n}}", "<svg><title>t</title><path/></svg><p>-42"},
      {"<script><!--<script></script>--></script>{{.n}}",
       "<script><!--<script></script>--></script>-42"},
      {"<!-- a --!>{{.n}}<!-->{{.n}}<!--->{{.n}}", "<!-- a --!>-42<!-->-42<!--->-42"},
      {"<xmp><p></xmp>{{.n}}<select><option>{{.n}}</select>",
       "<xmp><p></xmp>-42<select><option>-42</select>"},
      {"<meta name=\"d\" content=\"{{.n}}\"><p content={{.n}} http-equiv=x>",
       "<meta name=\"d\" content=\"-42\"><p content=-42 http-equiv=x>"},
  });
  // These fail for one of two reasons: the value stands where it can't be escaped, or the text
  // around it leaves the place undecided. A static "s:" after a value would finish a scheme that
  // the value began. An http-equiv after the content value comes too late, since attributes are
  // read from left to right. A reference such as &colon; split by an action can't be decoded.
  const Case refused[] = {
      {"<xmp>{{.t}}", "cannot escape {{.t}} in the raw text of <xmp>"},
      {"<noscript>{{.t}}", "in the raw text of <noscript>"},
      {"<plaintext>{{.t}}", "in the text after <plaintext>"},
      {"<svg><![CDATA[{{.t}}]]></svg>", "cannot escape {{.t}} in a CDATA section"},
      {"<svg><title><b>{{.t}}", "the markup after <title>, which the engine does not follow"},
      {"<select><style>{{.t}}", "the markup after <style>"},
      // Parsers disagree on a </select> inside a template.
      {"<select><template></select></template><xmp><script>/*</xmp>*/{{.t}}</script>",
       "the markup after <template>"},
      {"<a href=\"{{.t}}s:x\">", "cannot escape the text after a value: a URL whose scheme"},
      {"<a href=\"javascript&colon;{{.t}}\">", "a URL with a scheme other than"},
      {"<meta http-equiv=\"refresh\" content=\"{{.t}}\">", "the content of a <meta> with"},
      {"<meta content=\"{{.t}}\" http-equiv=refresh>", "http-equiv comes after a value"},
      {"<a href=\"&col{{if .yes}}{{end}}on;{{.t}}\">", "markup that the static text leaves open"},
      {"<!-{{.t}}", "markup that the static text leaves open"},
      {"<script>a</scr{{.t}}", "in a tag name"},
      {"<a href=\"{{if .yes}}{{.t}}{{else}}/a?b{{end}}\">", "branches end in different contexts"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_NE(render(c.text).error.text().find(c.want), std::string::npos)
        << render(c.text).error.text();
  }
}

// A JSON script takes values as JSON values, or as the body of a string its text opens.
TEST(EscapingTest, JSONScripts) {
  expectRenders({
      {"<script "
       "type=\"application/ld+json\">{\"t\":{{.t}},\"n\":{{.n}},\"f\":{{.f}},\"b\":{{.yes}},"
       "\"z\":{{.nil}},\"w\":{{.when}},\"o\":{{.zero}},\"l\":[{{.list}},{{.map}}]}</script>{{.t}}",
       "<script "
       "type=\"application/ld+json\">{\"t\":\"a\\u003cb\\u003e\\\"c\\\"\\u0026'd'+e\\u0000\","
       "\"n\":-42,\"f\":2.5,\"b\":true,\"z\":null,\"w\":\"2022-03-05T14:07:09+01:00\",\"o\":null,"
       "\"l\":[[1,2,3],{\"a\":1,\"b\":2,\"c\":3}]}</script>"
       "a&lt;b&gt;&#34;c&#34;&amp;&#39;d&#39;&#43;e\xEF\xBF\xBD"},
      {"<script TYPE=' Application/JSON\t'>{\"q\": \"\\\"{{.h}} \\\\\", \"u\": {{.q}}}</script>",
       "<script TYPE=' Application/JSON\t'>{\"q\": \"\\\"\\u003cb\\u003ex\\u003c/b\\u003e "
       "\\u0026amp; "
       "\\\"y\\\" \\\\\", \"u\": \"a b\\u0026c=d/\xC3\xA9\"}</script>"},
      // The first type attribute is the one that counts, also when written with references.
      {"<script type=application&sol;json type=module>{{.n}}</script>",
       "<script type=application&sol;json type=module>-42</script>"},
  });
  // A script counts as JSON only if its type is fixed, static text and is the first type
  // attribute; a type that is empty, holds a value or is split by a branch leaves it an ordinary
  // script. A value straight after a backslash would become part of the escape. The list that is
  // accepted as a JSON value is refused between quotes, since a string body needs something
  // printable as text.
  const Case refused[] = {
      {"<script type=\"text/javascript\">{{.n}}</script>", "cannot escape {{.n}} in a script"},
      {"<script type=\"module\">{{.n}}</script>", "in a script"},
      {"<script type=\"\" x=\"application/json\">{{.n}}</script>", "in a script"},
      {"<script type=text/javascript type=application/json>{{.n}}</script>", "in a script"},
      {"<script type=\"{{.t}}\">{{.n}}</script>", "in a script"},
      {"<script type=\"application/{{if .yes}}{{end}}json\">{{.n}}</script>", "in a script"},
      {"<script {{if .yes}}type=\"application/json\"{{end}}>{{.n}}</script>",
       "branches end in different contexts"},
      {"<script type=\"application/json\">\"\\{{.n}}\"</script>", "a JSON escape sequence"},
      {"<script type=\"application/json\"><!--{{.n}}</script>",
       "the escaped text of a JSON script"},
      {"<svg><script type=\"application/json\">{{.n}}</script></svg>", "an svg script or style"},
      {"<script type=\"application/json\">{{.point}}</script>",
       "can't print a value of type Point"},
      {"<script type=\"application/json\">\"{{.list}}\"</script>",
       "can't print a value of type list"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_NE(render(c.text).error.text().find(c.want), std::string::npos)
        << render(c.text).error.text();
  }
}

// Text and ordinary attributes in svg and MathML are escaped as in HTML; what differs there
// (scripts, styles, handlers, animations, URLs) is refused unless filtered as a URL.
TEST(EscapingTest, ForeignContent) {
  // In svg a title holds ordinary text and child elements, unlike the HTML title, and an Html
  // value is escaped there instead of being inserted as markup. The closing svg tag inside the
  // CDATA section is only text, so the value after the section is still inside svg and the last
  // one is HTML again.
  expectRenders({
      {"<svg viewBox=\"0 0 2 2\" role=\"img\" "
       "aria-label=\"{{.t}}\"><title>{{.t}}</title><desc>{{.h}}"
       "</desc><text x={{.n}}>{{.h}}</text><a href=\"{{.js}}\" xlink:href='{{.rel}}'>a</a></svg>",
       "<svg viewBox=\"0 0 2 2\" role=\"img\" "
       "aria-label=\"a&lt;b&gt;&#34;c&#34;&amp;&#39;d&#39;&#43;e"
       "\xEF\xBF\xBD\"><title>a&lt;b&gt;&#34;c&#34;&amp;&#39;d&#39;&#43;e\xEF\xBF\xBD</"
       "title><desc>&lt;b&gt;x"
       "&lt;/b&gt; &amp; &#34;y&#34;</desc><text x=-42>&lt;b&gt;x&lt;/b&gt; &amp; "
       "&#34;y&#34;</text>"
       "<a href=\"#ZgotmplZ\" xlink:href='a%20b/%C4%8D?x=1&amp;y=2#f'>a</a></svg>"},
      {"<math><mi>{{.n}}</mi><mo>{{.t}}</mo></math><svg><![CDATA[</svg>]]>{{.n}}</svg>{{.h}}",
       "<math><mi>-42</mi><mo>a&lt;b&gt;&#34;c&#34;&amp;&#39;d&#39;&#43;e\xEF\xBF\xBD</mo></math>"
       "<svg><![CDATA[</svg>]]>-42</svg><b>x</b> &amp; \"y\""},
      // A breakout tag closes svg, so the value after it is HTML again; so does a script's end.
      {"<svg><p>{{.h}}", "<svg><p><b>x</b> &amp; \"y\""},
      {"<svg><script>x</script>{{.n}}<style><br>{{.h}}",
       "<svg><script>x</script>-42<style><br><b>x</b> &amp; \"y\""},
  });
  // An animation can write its value into another attribute, such as a link's href, so its values
  // are refused whatever they hold. A fill can name a URL as well as a colour. Script and style
  // contents are read as markup inside svg, so the rules for HTML scripts, JSON included, don't
  // carry over.
  const Case refused[] = {
      {"<svg><script>{{.n}}</script></svg>", "cannot escape {{.n}} in an svg script or style"},
      {"<svg><style><a>{{.n}}</a></style></svg>", "in an svg script or style"},
      {"<svg><script><svg></svg>{{.n}}</script></svg>", "the markup after <svg>"},
      {"<svg><script href=\"{{.rel}}\"/></svg>", "a URL that picks code to load"},
      {"<svg onload=\"{{.n}}\">", "an event handler attribute"},
      {"<svg><set attributeName=href to=\"{{.js}}\"/></svg>", "an svg animation attribute"},
      {"<svg><animate values=\"{{.js}}\"/></svg>", "an svg animation attribute"},
      {"<svg><rect fill=\"{{.t}}\"/></svg>", "an svg attribute that may load a URL"},
      {"<svg><title><b>{{.t}}</b></title></svg>", "the markup after <title>"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_NE(render(c.text).error.text().find(c.want), std::string::npos)
        << render(c.text).error.text();
  }
}

// Values may not pick the code a page loads, nor the document of a frame.
TEST(EscapingTest, AttributesThatLoadCodeOrDocuments) {
  // A link is accepted here because its static rel, seen before the href, names relations that
  // load no code; the href is then filtered as any URL. A srcdoc made only of static text is left
  // alone, since the refusal concerns values inside it.
  expectRenders({
      {"<script src=\"/s.js\"></script><link rel=\"canonical\" href=\"{{.https}}\"><link "
       "rel=\"alternate icon\" href=\"{{.rel}}\"><a href=\"{{.prel}}\" ping={{.rel}}>a</a>",
       "<script src=\"/s.js\"></script><link rel=\"canonical\" href=\"HTTPS://x.org/?a=1\"><link "
       "rel=\"alternate icon\" href=\"a%20b/%C4%8D?x=1&amp;y=2#f\"><a href=\"//example.com/p\" "
       "ping=a%20b/%C4%8D?x&#61;1&amp;y&#61;2#f>a</a>"},
      {"<iframe srcdoc=\"<p>hi</p>\" title=\"{{.t}}\"></iframe>",
       "<iframe srcdoc=\"<p>hi</p>\" "
       "title=\"a&lt;b&gt;&#34;c&#34;&amp;&#39;d&#39;&#43;e\xEF\xBF\xBD\">"
       "</iframe>"},
  });
  // Filtering the scheme isn't enough here, as an ordinary https address could still choose the
  // code, so even a value after a static path is refused. A link's rel has to be static, complete
  // and placed before the href. In the row with a branch, the x may join with rel into another
  // attribute name, so that rel doesn't count.
  const Case refused[] = {
      {"<iframe srcdoc=\"<img src='/x.png' alt='{{.t}}'>\"></iframe>", "in a srcdoc attribute"},
      {"<iframe SRCDOC='<script>{{.t}}</script>'></iframe>", "in a srcdoc attribute"},
      {"<iframe srcdoc={{.t}}></iframe>", "in a srcdoc attribute"},
      {"<script src=\"{{.rel}}\"></script>", "a URL that picks code to load"},
      {"<script src=\"/js/{{.rel}}.js\"></script>", "a URL that picks code to load"},
      {"<base href=\"{{.prel}}\">", "a URL that picks code to load"},
      {"<link rel=stylesheet href=\"{{.prel}}\">", "a URL that picks code to load"},
      {"<link rel=\"alternate stylesheet\" href=\"{{.prel}}\">", "code to load"},
      {"<link rel=modulepreload href=\"{{.prel}}\">", "code to load"},
      {"<link href=\"{{.prel}}\" rel=canonical>", "code to load"},  // rel comes too late
      {"<link rel=\"{{.t}}\" href=\"{{.prel}}\">", "code to load"},
      {"<link {{if .yes}}x{{end}}rel=canonical href=\"{{.prel}}\">", "code to load"},
      {"<object data=\"{{.prel}}\"></object>", "code to load"},
      {"<embed src=\"{{.prel}}\">", "code to load"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_NE(render(c.text).error.text().find(c.want), std::string::npos)
        << render(c.text).error.text();
  }
}

// A single value directly before a static "://" has to be a whole scheme by itself. Only http and
// https pass, in any letter case; "https:", "http " with its space and the empty string are
// replaced by #ZgotmplZ. The rest of the link is still written, so the run succeeds and the result
// is a harmless fragment.
TEST(EscapingTest, SchemeFromData) {
  Set set;
  ASSERT_TRUE(set.Parse("s.html", "<a href=\"{{.s}}://{{.h}}/{{.p}}\">a</a>").ok());
  struct Row {
    std::string_view scheme, want;
  };
  const Row rows[] = {
      {"http", "<a href=\"http://x.ba/a%20b\">a</a>"},
      {"HTTPS", "<a href=\"HTTPS://x.ba/a%20b\">a</a>"},
      {"javascript", "<a href=\"#ZgotmplZ://x.ba/a%20b\">a</a>"},
      {"https:", "<a href=\"#ZgotmplZ://x.ba/a%20b\">a</a>"},
      {"http ", "<a href=\"#ZgotmplZ://x.ba/a%20b\">a</a>"},
      {"", "<a href=\"#ZgotmplZ://x.ba/a%20b\">a</a>"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.scheme);
    std::string out;
    const Value data = Value::MakeMap({{"s", Value::TextRef(r.scheme)},
                                       {"h", Value::TextRef("x.ba")},
                                       {"p", Value::TextRef("a b")}});
    ASSERT_TRUE(set.Execute("s.html", data, out).ok());
    EXPECT_EQ(out, r.want);
  }
  // The check needs exactly one value in front of the "://". Two values, a loop, a branch or a
  // called template could each contribute a piece, and no piece could be judged alone, so the
  // template is refused instead of filtered.
  const Case refused[] = {
      {"<a href=\"{{if .yes}}{{.t}}{{else}}{{.t}}{{end}}://x\">", "a URL whose scheme"},
      {"<a href=\"{{.t}}{{.t}}://x\">", "a URL whose scheme"},
      {"{{define \"s\"}}{{.}}{{end}}<a href=\"{{template \"s\" .t}}://x\">", "a URL whose scheme"},
      {"<a href=\"{{range .list}}{{.}}{{end}}://x\">", "a URL whose scheme"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_NE(render(c.text).error.text().find(c.want), std::string::npos)
        << render(c.text).error.text();
  }
}

// The template "v" has no escaping of its own: it is called in element text, in a URL and in a
// title attribute, and its dot is escaped for each. A call may also change the place. "open"
// begins in element text and ends inside an href, so the caller's /x"> continues that URL and
// closes the tag, and the value after it is element text.
TEST(EscapingTest, CalledTemplatesAreEscapedInEachCallersContext) {
  Set set;
  ASSERT_TRUE(set.Parse("a.html",
                        "{{define \"v\"}}{{.}}{{end}}"
                        "{{define \"open\"}}<a href=\"{{end}}"
                        "<p>{{template \"v\" .t}}</p><a href=\"{{template \"v\" .js}}\">"
                        "<b title=\"{{template \"v\" .t}}\">{{template \"open\"}}/x\">{{.t}}")
                  .ok());
  std::string out;
  base::Error err = set.Execute("a.html", testData(), out);
  ASSERT_TRUE(err.ok()) << err.text();
  // Text and a double-quoted attribute escape this value to the same characters, so one string
  // serves for both places.
  const std::string e = "a&lt;b&gt;&#34;c&#34;&amp;&#39;d&#39;&#43;e\xEF\xBF\xBD";
  EXPECT_EQ(out,
            "<p>" + e + "</p><a href=\"#ZgotmplZ\"><b title=\"" + e + "\"><a href=\"/x\">" + e);
  // Called alone, "open" ends inside a tag.
  out.clear();
  EXPECT_NE(set.Execute("open", Value(), out).text().find("ends in a URL attribute"),
            std::string::npos);
}

// Arguments and results that are easy to get wrong: "and" gives back its first false argument and
// "or" its first true one, or else the last, not a plain true or false. "eq" is true if any later
// argument equals the first. "print" puts a space only between two operands that are both not
// strings, hence 1 2x3. "len" of a text counts bytes: .q has 9 characters but gives 10.
TEST(LanguageTest, ActionsAndFunctions) {
  // In the row with $x, the single equals sign changes the outer variable while $y lives only in
  // its block, so the output is 3, then 2, then -42. The html function doesn't switch off the
  // escaping of the place, so its &lt; comes out as &amp;lt;. A key that a map lacks prints
  // nothing, whereas a field that a record lacks is an error.
  expectRenders({
      {"a  {{- .n -}}  \n b", "a-42b"},
      {"a {{/* one\ntwo */}} b|a {{- /* c */ -}} b", "a  b|ab"},
      {"{{if .no}}1{{else if .nil}}2{{else if .yes}}3{{else}}4{{end}}", "3"},
      {"{{range $i, $e := .list}}{{if eq $e 2}}{{continue}}{{end}}{{$i}}={{.}};{{end}}",
       "0=1;2=3;"},
      {"{{range .list}}{{if gt . 1}}{{break}}{{end}}{{.}}{{end}}|{{range "
       ".none}}x{{else}}none{{end}}",
       "1|none"},
      {"{{range $k, $v := .map}}{{$k}}{{$v}}{{end}}", "a1b2c3"},
      {"{{with .point}}{{.X}} {{.Label}}{{end}}{{with .nil}}x{{else with .n}}{{.}}{{end}}",
       "7 p&lt;1&gt;-42"},
      {"{{$x := 1}}{{if .yes}}{{$x = 2}}{{$y := 3}}{{$y}}{{end}}{{$x}}{{$.n}}", "32-42"},
      {"{{.missing}}|{{.map.b}}|{{(index .list 1)}}|{{index .map \"c\"}}|{{len .list}}{{len .q}}",
       "|2|2|3|310"},
      {"{{and 1 0 2}} {{or 0 \"\" .n}} {{not .no}} {{and .yes .n}} {{or .nil .no}}",
       "0 -42 true -42 false"},
      {"{{eq .n 1 -42}} {{ne 1 2}} {{lt 1 2.5}} {{le \"a\" \"b\"}} {{ge .n .n}} {{eq .nil nil}}",
       "true true true true true true"},
      {"{{print 1 2 \"x\" 3}}|{{printf \"%s-%d-%v-%q-%%\" .q .n .yes \"a\\\"b\"}}",
       "1 2x3|a b&amp;c=d/\xC3\xA9--42-true-&#34;a\\&#34;b&#34;-%"},
      {"{{.t | html}}|{{\"a b\" | urlquery}}|{{`raw\\n` | printf \"%s%s\" \"x\"}}",
       "a&amp;lt;b&amp;gt;&amp;#34;c&amp;#34;&amp;amp;&amp;#39;d&amp;#39;&amp;#43;e\xEF\xBF\xBD|a%"
       "20b|xraw\\n"},
      {"{{define \"row\"}}[{{.}}]{{end}}{{range .list}}{{template \"row\" .}}{{end}}{{block \"b\" "
       ".n}}({{.}}){{end}}",
       "[1][2][3](-42)"},
      {"{{(.point).Label}} {{\"\\u010d\\x41\"}}",
       "p&lt;1&gt; \xC4\x8D"
       "A"},
  });
}

TEST(LanguageTest, ExecutionErrorsNameTheTemplateAndLine) {
  const Case cases[] = {
      {"\n{{.point.Titel}}", "template: test.html:2: can't evaluate field Titel in type Point"},
      {"{{.n.x}}", "template: test.html:1: can't evaluate field x in type int"},
      {"{{.list}}", "template: test.html:1: can't print a value of type list"},
      {"{{index .list 5}}", "index out of range: 5"},
      {"{{lt .list 1}}", "incompatible types for comparison"},
      {"{{range .n}}{{end}}", "range can't iterate over a value of type int"},
      {"{{define \"r\"}}{{template \"r\"}}{{end}}{{template \"r\"}}", "nest too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<std::string> r = render(c.text);
    EXPECT_NE(r.error.text().find(c.want), std::string::npos) << r.error.text();
  }
  // Nothing has been parsed into this Set. A name unknown to Execute gives a message without file
  // or line, unlike an unknown name in a template call, which is reported at the place of the
  // call.
  Set set;
  std::string out;
  EXPECT_EQ(set.Execute("articleHTML", Value(), out).text(),
            "template: \"articleHTML\" is undefined");
}

TEST(ParseTest, ErrorsNameFileAndLine) {
  const Case cases[] = {
      {"a\nb\n{{end}}", "template: web/tpl/home.html:3: unexpected {{end}}"},
      {"{{if .x}}\n\n", "template: web/tpl/home.html:1: unexpected EOF"},
      {"\n{{nosuch .x}}", "template: web/tpl/home.html:2: function \"nosuch\" not defined"},
      {"{{.x", "template: web/tpl/home.html:1: unclosed action"},
      {"\n\n{{/* x", "template: web/tpl/home.html:3: unclosed comment"},
      {"{{$x}}", "undefined variable \"$x\""},
      {"{{\"abc}}", "unterminated quoted string"},
      {"{{break}}", "{{break}} outside {{range}}"},
      {"{{if .a}}{{define \"x\"}}{{end}}{{end}}", "unexpected {{define}} inside a template"},
      {"{{.a 1}}", "can't give argument to non-function"},
      {"{{else}}", "unexpected {{else}}"},
      {"{{template x}}", "expected a quoted template name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Set set;
    base::Error err = set.Parse("web/tpl/home.html", c.text);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.text().find(c.want), std::string::npos) << err.text();
    // A failed Parse must not leave a half-read template behind under its base name.
    EXPECT_FALSE(set.Has("home.html"));
  }
}

// Builds the deeply nested texts of the tests below. A count of zero or less gives an empty
// string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Blocks and parentheses are both held to 100 levels. One hundred nested ifs pass and 101 fail
// with a message, which keeps a recursive reader of the text within its stack.
TEST(ParseTest, NestingIsBounded) {
  // The text is an owned string because the rows are put together from temporaries, which a
  // string_view would outlive.
  struct Row {
    std::string text;
    bool ok;
  };
  // The two else-if rows differ in their ends. In the first, 5000 links share a single end and
  // count as one block. In the second, each if opens inside the else branch of the one before and
  // needs its own end, so 101 of them go one level too deep.
  const Row rows[] = {
      {repeat("{{if 1}}", 100) + "x" + repeat("{{end}}", 100), true},
      {repeat("{{if 1}}", 101) + "x" + repeat("{{end}}", 101), false},
      {"{{" + repeat("(", 99) + "1" + repeat(")", 99) + "}}", true},
      {"{{" + repeat("(", 101) + "1" + repeat(")", 101) + "}}", false},
      // An {{else if}} chain is one block, however long.
      {"{{if 0}}" + repeat("{{else if 0}}", 5000) + "{{end}}", true},
      {repeat("{{if 0}}{{else if 0}}", 101) + repeat("{{end}}", 101), false},
      {repeat("{{block \"b\" .}}", 101) + repeat("{{end}}", 101), false},
  };
  for (const Row& r : rows) {
    // The text is cut for the trace, as the longest row runs to over 65,000 characters.
    SCOPED_TRACE(r.text.substr(0, 40));
    Set set;
    base::Error err = set.Parse("deep.html", r.text);
    EXPECT_EQ(err.ok(), r.ok) << err.text();
    if (!r.ok) {
      EXPECT_EQ(err.text(), "template: deep.html:1: actions nest more than 100 levels deep");
    }
  }
}

// Builds one chain that compares .n with 0 to 2999, ending in an else with a nested with. Every
// second branch also declares a $x, so variables from thousands of branches must not get in each
// other's way.
TEST(ExecuteTest, LongElseIfChainsRunTheirFirstTrueBranch) {
  std::string text = "{{if eq .n 0}}<p>0</p>";
  for (int i = 1; i < 3000; ++i) {
    text += "{{else if eq .n " + std::to_string(i) + "}}<p title=\"{{.t}}\">" + std::to_string(i);
    text += i % 2 ? "</p>" : "</p>{{$x := .n}}";
  }
  // The first end closes the with and the second the whole if chain. The data has no .no, so the
  // with falls through to .t, and to "none" when that is empty.
  text += "{{else}}{{with .no}}{{else with .t}}<b>{{.}}</b>{{else}}none{{end}}{{end}}";
  Set set;
  ASSERT_TRUE(set.Parse("chain.html", text).ok());
  struct Row {
    Value n, t;
    std::string_view want;
  };
  // The rows take the first link, the last link at 2999, and twice no link at all: 3000 matches
  // nothing and reaches the else, once with a text in .t and once with an empty one.
  const Row rows[] = {
      {Value::Int(0), Value::TextRef("a"), "<p>0</p>"},
      {Value::Int(2999), Value::TextRef("<"), "<p title=\"&lt;\">2999</p>"},
      {Value::Int(3000), Value::TextRef("<"), "<b>&lt;</b>"},
      {Value::Int(3000), Value::TextRef(""), "none"},
  };
  for (const Row& r : rows) {
    std::string out;
    ASSERT_TRUE(set.Execute("chain.html", Value::MakeMap({{"n", r.n}, {"t", r.t}}), out).ok());
    EXPECT_EQ(out, r.want);
  }
  // Each branch is escaped: one that ends elsewhere fails the chain.
  EXPECT_NE(render("{{if .no}}a{{else if .yes}}<b {{else}}c{{end}}")
                .error.text()
                .find("branches end in different contexts"),
            std::string::npos);
}

TEST(ExecuteTest, DeepCallsOfDeepTemplatesFailCleanly) {
  // 300 templates, each nested as deep as allowed, calling the next: too deep to run, and the
  // error must come before the stack runs out.
  std::string text;
  // Template number i calls number i + 1 from within 99 blocks, so a full run would be about 300
  // times 99, or 29,700, blocks deep. Each template alone stays within the parser's limit, which
  // is why Parse succeeds.
  for (int i = 0; i < 300; ++i) {
    text += "{{define \"t" + std::to_string(i) + "\"}}" + repeat("{{with .}}", 99) + "<b>" +
            "{{template \"t" + std::to_string(i + 1) + "\" .}}" + repeat("{{end}}", 99) + "{{end}}";
  }
  // The last link, so that the chain ends in a real template and the failure can only come from
  // depth, not from an unknown name.
  text += "{{define \"t300\"}}{{.}}{{end}}";
  Set set;
  ASSERT_TRUE(set.Parse("chain.html", text).ok());
  std::string out;
  // The number 1 counts as true, so every with on the way down would be entered.
  base::Error err = set.Execute("t0", Value::Int(1), out);
  EXPECT_FALSE(err.ok());
  // This part of the text also occurs in "nest too deeply", so the check holds whichever of the
  // two limits is met first.
  EXPECT_NE(err.text().find("too deep"), std::string::npos) << err.text();

  // One template calling itself escapes once, and its execution is bounded the same way.
  Set self;
  ASSERT_TRUE(self.Parse("self.html", "{{define \"r\"}}" + repeat("{{with .}}", 99) +
                                          "{{template \"r\" .}}" + repeat("{{end}}", 99) +
                                          "{{end}}")
                  .ok());
  out.clear();
  err = self.Execute("r", Value::Int(1), out);
  EXPECT_NE(err.text().find("nest too deeply"), std::string::npos) << err.text();
}

// A getter that throws leaves the value it was to replace null, so that its owner can still
// use it and destroy it, once.
TEST(RecordTypeTest, AThrowingGetterLeavesTheResultWhole) {
  // Its default is to fail, so the object declared without arguments below throws when X is read,
  // and the one made with false doesn't.
  struct Flaky {
    bool fail = true;
  };
  static const RecordType type =
      RecordType::For<Flaky>("Flaky", {{"X", [](const Flaky& f) {
                                          if (f.fail) throw std::runtime_error("no X");
                                          return Value::Text("fresh");
                                        }}});
  const Flaky flaky;
  // The result starts with a long owned text, so a value freed twice or left half replaced would
  // have something to go wrong with. After the throw it must be null, not the old text.
  Value result = Value::Text(std::string(100, 'o'));  // owned text, freed when destroyed
  EXPECT_THROW(type.Get(&flaky, "X", result), std::runtime_error);
  EXPECT_EQ(result.kind(), Value::Kind::Null);
  const Flaky fine{false};
  EXPECT_TRUE(type.Get(&fine, "X", result));
  EXPECT_EQ(result.AsText(), "fresh");
  // Get returns false for a name without a getter and leaves the result as it was, here still
  // holding the text from the call before.
  EXPECT_FALSE(type.Get(&fine, "Y", result));
  EXPECT_EQ(result.AsText(), "fresh");
  // Through a template: the exception reaches the caller of Execute.
  Set set;
  ASSERT_TRUE(set.Parse("f.html", "<p>{{.X}}</p>").ok());
  std::string out;
  EXPECT_THROW((void)set.Execute("f.html", Value::RecordRef(type, &flaky), out),
               std::runtime_error);
}

TEST(SetTest, DefinitionRules) {
  // Folds output and error text into one string, so each rule below can be checked with a single
  // comparison.
  auto run = [](const Set& set, std::string_view name) {
    std::string out;
    base::Error err = set.Execute(name, Value(), out);
    return err.ok() ? out : err.text();
  };
  Set set;
  ASSERT_TRUE(set.Parse("web/tpl/a.html",
                        "{{define \"x\"}}A{{end}}{{define \"y\"}}Y{{end}}[{{template \"x\"}}]")
                  .ok());
  // This file consists only of definitions, yet it still registers a template under its own base
  // name, as the list of names below shows. Its "y" holds just blanks and a comment, which counts
  // as empty.
  ASSERT_TRUE(set.Parse("web/data/b.html",
                        "{{define \"x\"}}B{{end}}{{define \"y\"}} {{/* nothing */}} {{end}}")
                  .ok());
  EXPECT_EQ(run(set, "x"), "B");         // the later file wins
  EXPECT_EQ(run(set, "y"), "Y");         // an empty later definition is ignored
  EXPECT_EQ(run(set, "a.html"), "[B]");  // calls see the final set
  // The names come back sorted, files and definitions together and without their directories.
  EXPECT_EQ(set.Names(), (std::vector<std::string>{"a.html", "b.html", "x", "y"}));

  // Redefining is allowed between files but not within one, where both bodies hold something. The
  // whole file is then turned down, so not even the first "z" is kept.
  base::Error err = set.Parse("c.html", "{{define \"z\"}}1{{end}}\n{{define \"z\"}}2{{end}}");
  EXPECT_EQ(err.text(), "template: c.html:2: template \"z\" is defined twice in this file");
  EXPECT_FALSE(set.Has("z"));
  // An empty definition beside a non-empty one in the same file is no conflict.
  ASSERT_TRUE(set.Parse("d.html", "{{define \"w\"}}{{end}}{{define \"w\"}}W{{end}}").ok());
  EXPECT_EQ(run(set, "w"), "W");
}

// Each call builds its own Set, so the prepared run and the unprepared one share nothing.
// Preparing runs into the failing template "bad" without stopping the test, and its error must
// appear when that template is executed, as it would without preparing.
TEST(SetTest, PrepareAllKeepsEachTemplatesOutcomeForItsExecutions) {
  auto outcome = [](bool prepareFirst, std::string_view name) {
    Set set;
    EXPECT_TRUE(set.Parse("a.html", "<p>{{.}}</p>{{define \"bad\"}}<a {{.}}>{{end}}").ok());
    if (prepareFirst) set.PrepareAll();
    std::string out;
    const base::Error err = set.Execute(name, Value::TextRef("<x>"), out);
    return err.ok() ? out : "error: " + err.text();
  };
  EXPECT_EQ(outcome(true, "a.html"), "<p>&lt;x&gt;</p>");
  EXPECT_EQ(outcome(true, "bad"), outcome(false, "bad"));
  // Searching backwards from position 0 can only match at the very start, so this tests for the
  // prefix. The comparison above needs it: two equal outputs without any error would satisfy that
  // one as well.
  EXPECT_EQ(outcome(true, "bad").rfind("error: ", 0), 0u);
}

// Reads answers from the template alone, with no data given: does this template, or one it calls,
// use a field of that name anywhere? Branches count even if they might not run.
TEST(SetTest, ReadsFollowsActionsBlocksAndCalls) {
  // Hides the Case used by the other tests, since the answer expected here is a bool.
  struct Case {
    std::string_view text;
    bool reads;
  };
  // The name has to match a whole field: Bodies, BodyText, plain text and a quoted string don't
  // count. The call to "outer" comes before its definition, so calls are followed by name in the
  // finished set. A template calling itself must end the search rather than loop, and a call to an
  // unknown name adds nothing.
  const Case cases[] = {
      {"{{.Body}}", true},
      {"{{.a.Body}}", true},
      {"{{$x := .}}{{$x.Body}}", true},
      {"{{range .list}}{{if .ok}}{{else}}{{.Body | html}}{{end}}{{end}}", true},
      {"{{with .a}}{{len (print .Body)}}{{end}}", true},
      {"{{define \"inner\"}}{{.Body}}{{end}}{{template \"outer\" .}}"
       "{{define \"outer\"}}{{template \"inner\" .}}{{end}}",
       true},
      {"{{.Bodies}} {{.a.BodyText}} Body {{\"Body\"}}", false},
      {"{{define \"loop\"}}{{template \"loop\" .}}{{end}}{{template \"loop\"}}", false},
      {"{{template \"missing\" .}}", false},
  };
  for (const Case& c : cases) {
    Set set;
    ASSERT_TRUE(set.Parse("page.html", c.text).ok()) << c.text;
    EXPECT_EQ(set.Reads("page.html", "Body"), c.reads) << c.text;
  }
  // Asking about a template that the Set doesn't have gives false, not an error, even though
  // another template in it does read the field.
  Set set;
  ASSERT_TRUE(set.Parse("page.html", "{{.Body}}").ok());
  EXPECT_FALSE(set.Reads("other.html", "Body"));
}

}  // namespace
}  // namespace htmltemplate
