#include "lib/htmlsanitize/htmlsanitize.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lib/htmlsanitize/output_check.h"

namespace htmlsanitize {
namespace {

constexpr std::string_view Rel = " rel=\"nofollow noopener noreferrer\"";

std::string link(std::string_view attrs, std::string_view text) {
  return "<a" + std::string(attrs) + std::string(Rel) + ">" + std::string(text) + "</a>";
}

struct Case {
  std::string_view in;
  std::string want;
};

void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = Sanitize(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(OutputFault(got), "");
  }
}

TEST(SanitizeTest, KeepsAllowedMarkup) {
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
      {"<figure><figcaption>c</figcaption></figure>",
       "<figure><figcaption>c</figcaption></figure>"},
      {"<table><caption>c</caption><thead><tr><th colspan=2>h</th></tr></thead>"
       "<tbody><tr><td rowspan='3' colspan=\"1\">d</td></tr></tbody></table>",
       "<table><caption>c</caption><thead><tr><th colspan=\"2\">h</th></tr></thead>"
       "<tbody><tr><td colspan=\"1\" rowspan=\"3\">d</td></tr></tbody></table>"},
      {"<td colspan=2x rowspan=-1>c</td>", "<td>c</td>"},
      {"<blockquote cite=\"https://a.example/q\">q</blockquote><q cite=/x>y</q>",
       "<blockquote cite=\"https://a.example/q\">q</blockquote><q cite=\"/x\">y</q>"},
      {"<p title='He said \"hi\" & <left>'>t</p>",
       "<p title=\"He said &quot;hi&quot; &amp; &lt;left&gt;\">t</p>"},
      {"<p title=a title=b>t</p>", "<p title=\"a\">t</p>"},
      {"<p\ntitle=\"a\r\nb\">x\ny</p\n>", "<p title=\"a&#13;&#10;b\">x\ny</p>"},
  });
}

TEST(SanitizeTest, KeepsOnlySafeLinks) {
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

TEST(SanitizeTest, DropsDangerousMarkup) {
  expectCases({
      {"<p onclick=x>Hi<script>alert(1)</script>", "<p>Hi</p>"},
      {"<a href=javascript:x>go</a>", link("", "go")},
      {"a<script>alert(1)</script>b", "ab"},
      {"a<SCRIPT SRC=//x.example/x.js></SCRIPT>b", "ab"},
      {"<script>document.write('</scr'+'ipt>')</script>x", "x"},
      {"<script>if (a<b) x()</script >y", "y"},
      {"<script>x</scriptx>still</script>z", "z"},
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

TEST(SanitizeTest, DropsCommentsAndDeclarations) {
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

TEST(SanitizeTest, EscapesText) {
  expectCases({
      {"1 < 2 > 0", "1 &lt; 2 &gt; 0"},
      {"a <3 b", "a &lt;3 b"},
      {"ends with <", "ends with &lt;"},
      {"ends with </", "ends with &lt;/"},
      {"AT&T & co", "AT&amp;T &amp; co"},
      {"&amp; &lt; &hellip; &#8212; &#x2014; &nbsp;",
       "&amp; &lt; &hellip; &#8212; &#x2014; &nbsp;"},
      {"&copy 2024 &#; &#x; &; &1;", "&amp;copy 2024 &amp;#; &amp;#x; &amp;; &amp;1;"},
      {"&#60;script&#62;", "&#60;script&#62;"},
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

TEST(SanitizeTest, RepairsBrokenMarkup) {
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
       "<table><tr><td>a</td><td>b</td></tr><tr><th>c</th></tr></table>"},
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
  };
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(1, 40);
  std::vector<std::string> inputs;
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    for (int k = length(rng); k > 0; --k) s += pieces[pick(rng)];
    inputs.push_back(std::move(s));
  }
  return inputs;
}

// The property checks below are only as good as the reader they trust.
TEST(OutputFaultTest, FindsWhatMustNotGetThrough) {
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
  for (std::string_view html : faulty) {
    SCOPED_TRACE(html);
    EXPECT_NE(OutputFault(html), "");
  }
  EXPECT_EQ(OutputFault("<p title=\"a &amp; b\">x<br>y &lt; z</p><hr>"), "");
}

TEST(SanitizeTest, OutputIsSafeAndStable) {
  for (const std::string& in : generatedInputs()) {
    std::string once = Sanitize(in);
    std::string fault = OutputFault(once);
    ASSERT_EQ(fault, "") << "input: " << in << "\noutput: " << once;
    ASSERT_EQ(Sanitize(once), once) << "input: " << in;
    // The article page adds "<br>" before each line end of the cleaned body.
    std::string withBreaks;
    for (char c : once) withBreaks += c == '\n' ? std::string("<br>\n") : std::string(1, c);
    ASSERT_EQ(OutputFault(withBreaks), "") << "input: " << in;
  }
}

TEST(SanitizeTest, EveryByteAloneAndInATag) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    for (std::string in : {std::string(1, c), "<p" + std::string(1, c) + ">x</p>",
                           "<a href=\"java" + std::string(1, c) + "script:x\">t</a>"}) {
      SCOPED_TRACE(b);
      std::string once = Sanitize(in);
      EXPECT_EQ(OutputFault(once), "");
      EXPECT_EQ(Sanitize(once), once);
    }
  }
}

TEST(SanitizeTest, SanitizeToAppends) {
  std::string out = "<article>";
  SanitizeTo("<p>a<script>x</script>", out);
  SanitizeTo("b</p>", out);
  EXPECT_EQ(out, "<article><p>a</p>b");
}

// Prints the cleaning speed when DAVNOPIS_SANITIZE_SPEED is set; measures, never judges.
TEST(SanitizeTest, PrintsSpeedOnRequest) {
  if (std::getenv("DAVNOPIS_SANITIZE_SPEED") == nullptr) GTEST_SKIP() << "not asked for";
  std::string page;
  while (page.size() < (8u << 20)) {
    page +=
        "<p>Vijesti iz <b>Sarajeva</b> &mdash; <a href=\"https://a.example/x?y=1&amp;z=2\" "
        "onclick=\"x()\">link</a><br>\nDrugi red s \xC4\x8D\xC4\x87 i AT&T.</p>"
        "<script>var a = 1 < 2;</script><div class=\"x\"><img src=x>tekst</div>\n";
  }
  std::string out;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    out.clear();
    SanitizeTo(page, out);
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("cleaned %.1f MB/s\n", 5.0 * static_cast<double>(page.size()) / 1e6 / took.count());
  EXPECT_FALSE(out.empty());
}

}  // namespace
}  // namespace htmlsanitize
