/*
 * Holds page_meta's functions to exact strings, mostly through tables of cases run in a loop. The
 * path, description and table cases pass literal input straight in. The main image case goes
 * through htmlsanitize::Sanitize first, because firstImage and loadFirstImageEagerly search for
 * attributes exactly as the cleaner writes them. A change to the cleaner's image markup can
 * therefore fail here while page_meta.cpp stays the same.
 */
#include "internal/server/page_meta.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/htmlsanitize/htmlsanitize.h"

namespace server {
namespace {

TEST(PageMetaTest, CanonicalArticlePathEncodesTheSlugAsOneSegment) {
  struct Case {
    int64_t id;
    std::string slug, want;
  };
  // Encoding goes byte by byte, so the two UTF-8 bytes C4 8D become %C4%8D. That slug is written
  // as two literals because a hex escape takes in every hex digit after it, and the "e" of "evapi"
  // would otherwise join \x8D.
  const Case cases[] = {
      {42, "some-slug", "/42/some-slug"},
      {1300, "a b", "/1300/a%20b"},
      // What would end the path or start an escape is encoded, sub-delims are not.
      {7, "a?b#c%d/e", "/7/a%3Fb%23c%25d%2Fe"},
      {7, "x:y@z!$&'()*+,;=~._-", "/7/x:y@z!$&'()*+,;=~._-"},
      {7,
       "\xC4\x8D"
       "evapi",
       "/7/%C4%8Devapi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(canonicalArticlePath(c.id, c.slug), c.want);
  }
}

TEST(PageMetaTest, DescriptionIsTheBodysTextCutAtAWord) {
  struct Case {
    std::string body;
    size_t max;
    std::string want;
  };
  // With a limit of 12, "jedan dva tri cetiri" keeps 11 code points to leave one for the ellipsis.
  // That lands inside "tri", so the cut moves back to the space at index 9. With 11, the cut falls
  // right after "dva," and the trailing comma is then dropped.
  const Case cases[] = {
      {"<p>Jedan &amp; dva</p><p>tri &lt;4&gt;</p>", 155, "Jedan & dva tri <4>"},
      // Inline tags join words, blocks and breaks part them, runs of space are one.
      {"<p><b>Vij</b>ece je <a href=\"/x\">rek</a>lo</p>\n\n<h2>Naslov</h2>red<br>\ndrugi", 155,
       "Vijece je reklo Naslov red drugi"},
      {"<figure><img src=\"https://a/b.png\"></figure>", 155, ""},
      {"  jedan   dva  ", 155, "jedan dva"},
      // Longer than the limit: cut at the last space that leaves room for the ellipsis.
      {"jedan dva tri cetiri", 12, "jedan dva\xE2\x80\xA6"},
      {"jedan dva, tri", 11, "jedan dva\xE2\x80\xA6"},
      {"jedan dva", 9, "jedan dva"},
      // Code points are counted, not bytes; one long word is cut inside it.
      {"\xC4\x8D\xC4\x8D\xC4\x8D \xC5\xBE\xC5\xBE", 5, "\xC4\x8D\xC4\x8D\xC4\x8D\xE2\x80\xA6"},
      {"abcdefghij", 5, "abcd\xE2\x80\xA6"},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(bodyDescription(c.body, c.max), c.want);
  }
  // A long body is read only as far as the description needs.
  const std::string longBody = "<p>" + std::string(200, 'a') + " " + std::string(1 << 20, 'b');
  // Reading stops once the text passes 4 * 156 = 624 bytes. The first 154 characters hold no space
  // to go back to, so the run of "a" is cut inside.
  EXPECT_EQ(bodyDescription(longBody, 155), std::string(154, 'a') + "\xE2\x80\xA6");
}

TEST(PageMetaTest, FirstImageAndEagerLoadingReadTheCleanersImages) {
  // Neither image here has a loading attribute: the lazy one that the checks below rely on comes
  // from the cleaner.
  const std::string body = htmlsanitize::Sanitize(
      "<p>Tekst o atributu loading=\"lazy\"</p>"
      "<img src=\"https://slike.example/a.png?x=1&amp;y=&quot;2&quot;\" alt=\"Prva\">"
      "<img src=\"//slike.example/b.png\" alt=\"Druga\">");
  EXPECT_EQ(firstImage(body), "https://slike.example/a.png?x=1&y=\"2\"");
  EXPECT_EQ(firstImage(htmlsanitize::Sanitize("<img src=//slike.example/b.png>")),
            "https://slike.example/b.png");
  EXPECT_EQ(firstImage("<p>&lt;img src=\"https://x/y.png\"&gt;</p>"), "");

  std::string eager = body;
  loadFirstImageEagerly(eager);
  const size_t first = eager.find("<img ");
  const size_t second = eager.find("<img ", first + 1);
  // Must stop the test on failure: substr below would throw if it were given npos as its start.
  ASSERT_NE(second, std::string::npos) << eager;
  const std::string firstTag = eager.substr(first, eager.find('>', first) - first);
  const std::string secondTag = eager.substr(second, eager.find('>', second) - second);
  EXPECT_NE(firstTag.find(" loading=\"eager\" fetchpriority=\"high\""), std::string::npos)
      << firstTag;
  EXPECT_EQ(firstTag.find("lazy"), std::string::npos);
  EXPECT_NE(secondTag.find(" loading=\"lazy\""), std::string::npos) << secondTag;
  EXPECT_EQ(secondTag.find("fetchpriority"), std::string::npos);
  // The text that reads like the attribute is left alone.
  EXPECT_NE(eager.find("atributu loading=\"lazy\"</p>"), std::string::npos) << eager;

  std::string none = "<p>Bez slike</p>";
  loadFirstImageEagerly(none);
  EXPECT_EQ(none, "<p>Bez slike</p>");
}

TEST(PageMetaTest, EveryTableGetsAScrollingBox) {
  const std::string box =
      "<div class=\"table-scroll\" role=\"region\" aria-label=\"Tabela\" tabindex=\"0\">";
  struct Case {
    std::string body, want;
  };
  // In the nested case the inner box closes right after the inner table, before the outer cell
  // ends, so boxes and tables nest in step.
  const Case cases[] = {
      {"<p>a</p>", "<p>a</p>"},
      {"<table><tr><td>1</td></tr></table>", box + "<table><tr><td>1</td></tr></table></div>"},
      {"<table title=\"t\"><tr><td><table><tr><td>2</td></tr></table></td></tr></table>x",
       box + "<table title=\"t\"><tr><td>" + box + "<table><tr><td>2</td></tr></table></div>" +
           "</td></tr></table></div>x"},
      {"<p>&lt;table&gt;</p><table><tr><td>1</td></tr></table><p>&lt;/table&gt;</p>",
       "<p>&lt;table&gt;</p>" + box + "<table><tr><td>1</td></tr></table></div>" +
           "<p>&lt;/table&gt;</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string got = c.body;
    boxTables(got);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace server
