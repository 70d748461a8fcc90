/*
 * Checks the escapers, the URL scheme test, StripTags and the element tables. Two tests run
 * through all 256 byte values and check properties of the output, so a byte missed in a table
 * shows up whichever it is. The others compare fixed inputs with exact results, chosen around the
 * edges of each rule. SCOPED_TRACE names the byte or input in a failure, since many cases share
 * one assertion.
 */
#include "lib/htmltemplate/escape.h"

#include <gtest/gtest.h>

#include <cstring>

#include "lib/htmlread/elements.h"
#include "lib/htmltemplate/elements.h"

namespace htmltemplate {
namespace {

// The bytes are in ascending order, so '&' (0x26) comes right before '\'' (0x27); the keepAmp
// check in EveryByte searches for that pair.
std::string allBytes() {
  std::string s;
  for (int c = 0; c < 256; ++c) s.push_back(static_cast<char>(c));
  return s;
}

// Every byte goes through each escaper; what comes out can neither end the place it stands in
// nor start markup, and every byte that is not replaced comes through unchanged.
TEST(EscapeTest, EveryByte) {
  for (int c = 0; c < 256; ++c) {
    const std::string in(1, static_cast<char>(c));
    std::string e, u, n, q;
    EscapeHTML(in, e);
    EscapeUnquoted(in, u);
    NormalizeURL(in, n);
    QueryEscape(in, q);
    SCOPED_TRACE(c);
    for (const std::string* out : {&e, &u, &n, &q}) {
      // The length is given because the set ends in NUL, which a plain C string would drop. '&' is
      // not in it, as replacements such as &#34; contain one.
      EXPECT_EQ(out->find_first_of(std::string("<>\"'+\0", 6)), std::string::npos) << *out;
    }
    EXPECT_EQ(u.find_first_of(" \t\n\f\r=`"), std::string::npos) << u;
    if (std::string_view("\0\"&'+<>", 7).find(static_cast<char>(c)) == std::string_view::npos) {
      EXPECT_EQ(e, in);
    }
    const bool unreserved = isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    const char percent[] = {'%', "0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15], 0};
    // QueryEscape is pinned exactly for each byte: itself when unreserved, otherwise '%' and two
    // upper-case hex digits, so 0x2f must give "%2F".
    EXPECT_EQ(q, unreserved ? in : std::string(percent));
    if (c >= 0x80 || c <= 0x20 ||
        std::string_view("\"<>\\^`{|}%").find(static_cast<char>(c)) != std::string_view::npos) {
      // A single byte that may not stand in a URL gives exactly three characters. NUL therefore
      // becomes %00 rather than U+FFFD, and a '%' with nothing after it becomes %25.
      EXPECT_EQ(n.size(), 3u) << n;
      EXPECT_EQ(n[0], '%');
    }
  }
  std::string keep;
  EscapeHTML(allBytes(), keep, true);
  EXPECT_NE(keep.find("&&#39;"), std::string::npos);  // & stays, ' does not
}

TEST(EscapeTest, Schemes) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  // A '/' before the ':' means there is no scheme, as in "/a:b" and "a/b:c". The refused cases
  // include letter-case variants, a leading space, a tab inside the name and an empty scheme.
  const Case cases[] = {
      {"http://a", true},
      {"HTTPS://a", true},
      {"mailto:x@y", true},
      {"MaIlTo:x@y", true},
      {"/a:b", true},
      {"a/b:c", true},
      {"//host/x", true},
      {"", true},
      {"page.html", true},
      {"javascript:x", false},
      {"JAVASCRIPT:x", false},
      {"jAvAsCrIpT:x", false},
      {"data:text/html", false},
      {"DATA:x", false},
      {"vbscript:x", false},
      {"VbScript:x", false},
      {"ftp://x", false},
      {" javascript:x", false},
      {"java\tscript:x", false},
      {":x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(SchemeAllowed(c.url), c.allowed);
  }
}

TEST(EscapeTest, URLsAndTags) {
  struct Case {
    std::string_view in, want;
  };
  // These separate the two steps of NormalizeURL: valid %XX escapes keep their letter case, stray
  // '%' signs become %25, and '&', '\'' and '+', which a URL may hold, are still escaped for HTML.
  const Case normalised[] = {
      {"/a b/\xC4\x8D", "/a%20b/%C4%8D"},
      {"%2f%C4%8D%zz%", "%2f%C4%8D%25zz%25"},
      {"a?b=c&d=e#f;g,h(i)*!$@:[]", "a?b=c&amp;d=e#f;g,h(i)*!$@:[]"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"'+", "&#39;&#43;"},
  };
  for (const Case& c : normalised) {
    SCOPED_TRACE(c.in);
    std::string out;
    NormalizeURL(c.in, out);
    EXPECT_EQ(out, c.want);
  }
  // Tags end where the browser's tokenizer ends them.
  const Case stripped[] = {
      {"<p>a</p>", "a"},
      {"a < b <br/>c", "a < b c"},
      {"x<!-- <b> -->y", "xy"},
      {"<b", ""},
      {"&amp;<i>\"</i>", "&amp;\""},
      {"<span title=\"a>b\">x</span>y", "xy"},
      {"<a title='>' b=c>d</a>", "d"},
      {"<a title=x>y>z</a>", "y>z"},
      {"<a =\"x>\">y", "\">y"},  // the name is ="x
      {"a<!-->b<!--->c<!-- --!>d<!-- -- >e-->f", "abcdf"},
      {"a</>b</ x>c<!x>d<?x>e", "abcde"},
      {"<script>if (a<b) x = '<i>'</script>y", "if (a<b) x = '<i>'y"},
      {"<title>a<b>c</title >d", "a<b>cd"},
      {"<plaintext>a</plaintext><b>", "a</plaintext><b>"},
      {"a<!-- never ends", "a"},
      {"a<p title=\"never ends", "a"},
  };
  // The last cases cover input that ends inside a comment or a quoted value: the text before it
  // remains and the rest is dropped.
  for (const Case& c : stripped) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripTags(c.in), c.want);
  }
}

// Every element whose text the shared reader reads as text is one the escaper follows.
TEST(ElementsTest, TheEscaperKnowsEveryTextElementOfTheReader) {
  // Checks one direction: a text element added to the reader without an entry in the HTML table
  // fails here. The name must also survive the way back through ElementName.
  for (const htmlread::TextElement& e : htmlread::TextElements) {
    SCOPED_TRACE(e.name);
    const Element el = ElementNamed(e.name, false);
    EXPECT_NE(el, Element::None);
    EXPECT_EQ(ElementName(el), e.name);
  }
}

// A JSON string body can neither end its literal nor form markup, and keeps what is not
// replaced; bytes that are not UTF-8 become U+FFFD one by one.
TEST(EscapeTest, JSONString) {
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    std::string out;
    EscapeJSONString(std::string(1, static_cast<char>(c)), out);
    EXPECT_EQ(out.find_first_of(std::string("<>&\0", 4)), std::string::npos) << out;
    // No raw control may appear, line breaks included, since a JSON string cannot hold them
    // unescaped.
    for (char o : out) EXPECT_GE(static_cast<unsigned char>(o), 0x20) << out;
    if (c == '"' || c == '\\') {
      EXPECT_EQ(out, std::string("\\") + static_cast<char>(c));
    } else if (c >= 0x80) {
      // One byte from 0x80 up is never a whole UTF-8 sequence, so each of them must be replaced.
      EXPECT_EQ(out, "\\ufffd");
    } else if (c >= 0x20 && !strchr("<>&", c)) {
      // The lower bound in the condition also keeps 0 away from strchr, which would match it with
      // the terminator. DEL (0x7f) comes through unchanged.
      EXPECT_EQ(out, std::string(1, static_cast<char>(c)));
    }
  }
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"</script><!--", "\\u003c/script\\u003e\\u003c!--"},
      {"a\nb\tc\rd\x01\x1f", "a\\nb\\tc\\rd\\u0001\\u001F"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA", "\\u2028\\u2029\xE2\x80\xAA"},
      {"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBF", "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBF"},
      {"\xC0\x80\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},  // overlong, surrogate
      {"\xF4\x90\x80\x80\xE2\x80", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    EscapeJSONString(c.in, out);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace htmltemplate
