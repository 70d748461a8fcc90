// The reader's pieces on their own; parse5.test.mjs holds them up against parse5.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/htmlread/charref.h"
#include "lib/htmlread/comment.h"
#include "lib/htmlread/elements.h"
#include "lib/htmlread/script_data.h"
#include "lib/htmlread/tags.h"

namespace htmlread {
namespace {

constexpr size_t None = std::string_view::npos;

TEST(CharRefTest, DecodesAttributeTextAsBrowsersDo) {
  struct Case {
    std::string_view in, want;
    bool complete;
  };
  // A legacy name without ";" is decoded before a space but kept before a letter or "=", so "&amp
  // " gives "&" while "&ampx" and "&amp=" stay. Code points 0 and 0x110000 both become U+FFFD.
  const Case cases[] = {
      {"javascript&colon;x", "javascript:x", true},
      {"a&#58;b&#x3A;c&#X3a;d&#58e", "a:b:c:d:e", true},
      {"&Tab;&NewLine;&#9;&#x0d;", "\t\n\t\r", true},
      {"&amp;&amp &ampx &amp=&lt;&gt &quest;&num;&fjlig;", "&& &ampx &amp=<> ?#fj", true},
      {"&colon &nbsp;&#0;&#x110000;&#233;&unknown;",
       "&colon \xC2\xA0\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9&unknown;", true},
      {"&#;&#x;&", "&#;&#x;&", false},
      {"java&col", "java&col", false},
      {"&#5", "\x05", false},
      {"&lt", "<", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    // The incomplete cases all end in a reference that later text could still change: "&lt"
    // already yields "<", yet it reports false.
    EXPECT_EQ(DecodeAttributeText(c.in, out), c.complete);
    EXPECT_EQ(out, c.want);
  }
}

TEST(CommentTest, EndsWhereBrowsersEndIt) {
  struct Case {
    std::string_view text;  // after "<!--"
    size_t end;
  };
  // Each end is the index just past the closing ">". In " --!-->" the "--!" is not followed by
  // ">", so the comment runs on to the later "-->" and ends at 7.
  const Case cases[] = {
      {">x", 1},        {"->x", 2},     {"-->x", 3},        {" a -->x", 6},
      {" --!>x", 5},    {" --->x", 5},  {" -- >x -->", 10}, {" --!-->", 7},
      {" - -> ", None}, {" --!", None}, {"", None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t state = CommentStart;
    EXPECT_EQ(ScanComment(c.text, 0, state), c.end);
    // Read a byte at a time, the comment ends at the same place.
    uint8_t piecewise = CommentStart;
    size_t end = None;
    for (size_t i = 0; i < c.text.size() && end == None; ++i) {
      // The slice keeps the bytes before i so that the index returned still counts from the start
      // of the text; what those bytes meant is carried by piecewise alone.
      const size_t e = ScanComment(c.text.substr(0, i + 1), i, piecewise);
      if (e != None) end = e;
    }
    EXPECT_EQ(end, c.end);
  }
}

TEST(ScriptDataTest, EndsAtTheEndTagTheEscapesLeave) {
  struct Case {
    std::string_view text;  // after "<script>"
    size_t end;             // the byte after "</script", or None
    uint8_t state;          // where it stands when it does not end
  };
  // In "<!--<script></script>--></script>" the first "</script" only leaves the double escape,
  // "-->" leaves the escape, and the last one ends the element: 4 + 8 + 9 + 3 + 8 = 32. Without
  // the "-->" the second "</script" still ends it, at 29.
  const Case cases[] = {
      {"a < b</script>", 13, ScriptData},
      {"x</SCRIPT\t", 9, ScriptData},
      {"x</scripts>", None, ScriptData},
      {"<!--<script></script>--></script>", 32, ScriptData},
      {"<!--<script></script></script>", 29, ScriptData},
      {"<!--<script></script>", None, Escaped},
      {"<!-- --></script>", 16, ScriptData},
      {"<!--<script>", None, DoubleEscaped},
      {"a</scr", None, EndTagName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t state = ScriptData;
    EXPECT_EQ(ScanScript(c.text, 0, state), c.end);
    // For a case that does end, the state in the table is only a filler and is not compared.
    if (c.end == None) {
      EXPECT_EQ(state, c.state);
    }
  }
}

TEST(TagsTest, ReadsNamesAndAttributesAsTheTokenizerDoes) {
  struct Case {
    std::string_view text;  // after "<"
    size_t end;
    std::string_view name;
    std::vector<std::pair<std::string_view, std::string_view>> attrs;
    bool selfClosing = false;
  };
  // In the third case the first "=" belongs to the attribute name, so the quote after it opens no
  // value and the ">" at index 5 ends the tag. In "br/ >" the space after the slash clears
  // selfClosing again.
  const Case cases[] = {
      {"a href='x>'>y", 12, "a", {{"href", "x>"}}},
      {"IMG\nSRC=x alt=\"\" ismap/>", 24, "IMG", {{"SRC", "x"}, {"alt", ""}, {"ismap", ""}}, true},
      {"a =\"x>\">", 6, "a", {{"=\"x", ""}}},
      {"p/title=t>", 10, "p", {{"title", "t"}}},
      {"br/ >", 5, "br", {}},
      {"b title=\"x", None, "b", {}},
      {"b", None, "b", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Tag tag;
    std::vector<std::pair<std::string_view, std::string_view>> attrs;
    const size_t end =
        ReadTag(c.text, 0, tag, [&](const Attribute& a) { attrs.emplace_back(a.name, a.value); });
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(tag.name, c.name);
    // The name is set before the end is looked for, so it holds for a cut tag too; attributes may
    // have been reported for only part of one, so they are not compared.
    if (end == None) continue;
    EXPECT_EQ(attrs, c.attrs);
    EXPECT_EQ(tag.selfClosing, c.selfClosing);
  }
  struct EndCase {
    std::string_view text;
    size_t at;
    bool cut;
  };
  // "</xmpa>" is passed over because a letter follows the name, which leaves the match at 7.
  // "a</x>b" is not cut although it is too short for a full match, since "x>b" can no longer
  // become "xmp".
  const EndCase ends[] = {
      {"a</xmp>", 1, false}, {"a</XMP/", 1, false}, {"</xmpa></xmp ", 7, false},
      {"a</xm", None, true}, {"a<", None, true},    {"a</x>b", None, false},
  };
  for (const EndCase& e : ends) {
    SCOPED_TRACE(e.text);
    const EndTagSearch r = FindEndTag(e.text, 0, "xmp");
    EXPECT_EQ(r.at, e.at);
    EXPECT_EQ(r.cut, e.cut);
  }
}

TEST(ElementsTest, KindsOfText) {
  EXPECT_EQ(TextAfter("TITLE"), TextKind::RCData);
  EXPECT_EQ(TextAfter("noscript"), TextKind::RawText);
  EXPECT_EQ(TextAfter("Script"), TextKind::ScriptData);
  EXPECT_EQ(TextAfter("plaintext"), TextKind::PlainText);
  EXPECT_EQ(TextAfter("pre"), TextKind::Markup);
  EXPECT_TRUE(BreaksOutOfForeign("P", false));
  EXPECT_TRUE(BreaksOutOfForeign("br", true));
  // The same name as a start tag would break out; among end tags only p and br do.
  EXPECT_FALSE(BreaksOutOfForeign("div", true));
  EXPECT_FALSE(BreaksOutOfForeign("a", false));
  EXPECT_TRUE(IsIntegrationPoint("foreignObject", false));
  // A MathML name asked about with the svg flag must not match.
  EXPECT_FALSE(IsIntegrationPoint("mi", false));
  EXPECT_TRUE(IsIntegrationPoint("mtext", true));
}

}  // namespace
}  // namespace htmlread
