/*
 * Renders small templates over article values and compares the whole output, so field lookup,
 * escaping and body cleaning are tested together. article() builds a record, ForPage and
 * ArticleValue turn it into a value, and render() returns either the page or the error text.
 */
#include "internal/server/page_values.h"

#include <gtest/gtest.h>

namespace server {
namespace {

using htmltemplate::Value;

model::DisplayArticle article(int64_t id, std::string title, std::string url) {
  model::DisplayArticle a;
  a.ID = id;
  a.Title = std::move(title);
  a.Content = "<p>Prvi</p>\n<p>Drugi</p>";
  a.Slug = "naslov-" + std::to_string(id);
  a.OriginalUrl = std::move(url);
  a.SourceId = 2;
  // 3600 is the offset from UTC in seconds, which the template prints as +01:00. FormatedCreatedAt
  // below is set by hand to the same moment.
  a.CreatedAt = base::FromCivil({2022, 3, 5, 9, 5, 3, 0}, 3600);
  a.FormatedCreatedAt = "05.03.2022. 09:05:03";
  a.SourceName = "srpskainfo";
  return a;
}

// Returning the error's text in place of output lets a test compare a failure with EXPECT_EQ like
// any other result; whatever was written before the failure is dropped.
std::string render(std::string_view text, const Value& data) {
  htmltemplate::Set set;
  base::Error err = set.Parse("page.html", text);
  std::string out;
  if (err.ok()) err = set.Execute("page.html", data, out);
  return err.ok() ? out : err.text();
}

TEST(PageValuesTest, EveryFieldByItsName) {
  const model::DisplayArticle a = article(42, "A < B", "https://srpskainfo.com/x");
  // The temporary PageArticle lives until the whole expression ends, so it outlasts the render
  // that borrows it. Title is escaped as text, while Content goes out as markup.
  EXPECT_EQ(render("{{.ID}}|{{.Title}}|{{.Content}}|{{.Slug}}|{{.OriginalUrl}}|{{.SourceId}}|"
                   "{{.CreatedAt}}|{{.FormatedCreatedAt}}|{{.SourceName}}",
                   ArticleValue(ForPage(a))),
            "42|A &lt; B|<p>Prvi</p>\n<p>Drugi</p>|naslov-42|https://srpskainfo.com/x|2|"
            "2022-03-05T09:05:03&#43;01:00|05.03.2022. 09:05:03|srpskainfo");
  model::DisplayArticle hostile = a;
  hostile.Content =
      "<p onclick=\"x()\">Prvi<script>alert(1)</script></p><br>\n<a href=\"javascript:x\">y</a>";
  const PageArticle page = ForPage(hostile);
  EXPECT_EQ(page.content, "<p>Prvi</p><br>\n<a>y</a>");
  // Cleaned once: every print of the body shows the same cleaned text.
  EXPECT_EQ(render("{{.Content}}|{{.Content}}", ArticleValue(page)),
            page.content + "|" + page.content);
  EXPECT_EQ(render("{{.Titel}}", ArticleValue(ForPage(a))),
            "template: page.html:1: can't evaluate field Titel in type DisplayArticle");
}

TEST(PageValuesTest, AFrontPageList) {
  const std::vector<model::DisplayArticle> list = {article(2, "Dva", "ftp://portal.ba/2"),
                                                   article(1, "Jedan", "HTTPS://portal.ba/1")};
  // Needs a name of its own, because the list inside `page` points at these elements until render
  // returns.
  const std::vector<PageArticle> pages = ForPage(list);
  const Value page = Value::MakeMap({{"title", Value::TextRef("Pocetna")},
                                     {"articles", ArticleList(pages)},
                                     {"previous", Value::TextRef("/dan/2022-03-04")},
                                     {"next", Value::TextRef("/")}});
  // The ftp address is replaced with "#ZgotmplZ" by the template's URL filter, while "HTTPS"
  // passes whatever its case. Inside the range the dot is an article, and after its end the dot is
  // the page map again, where previous and next are found.
  EXPECT_EQ(
      render("<title>{{.title}}</title>{{range .articles}}"
             "<a href=\"/{{.ID}}/{{.Slug}}\">{{.Title}}</a><a href=\"{{.OriginalUrl}}\">"
             "{{end}}<a rel=\"prev\" href=\"{{.previous}}\"><a rel=\"next\" href=\"{{.next}}\">",
             page),
      "<title>Pocetna</title><a href=\"/2/naslov-2\">Dva</a><a href=\"#ZgotmplZ\">"
      "<a href=\"/1/naslov-1\">Jedan</a><a href=\"HTTPS://portal.ba/1\">"
      "<a rel=\"prev\" href=\"/dan/2022-03-04\"><a rel=\"next\" href=\"/\">");
}

TEST(PageValuesTest, AListForAPageThatPrintsNoBodyCleansNone) {
  std::vector<model::DisplayArticle> list = {article(1, "Jedan", "https://portal.ba/1")};
  list[0].Content = "<p>a<script>x</script></p>";
  EXPECT_EQ(ForPage(list)[0].content, "<p>a</p>");
  // Empty, not the raw body: a template that did print Content here would show nothing rather than
  // uncleaned markup.
  EXPECT_EQ(ForPage(list, false)[0].content, "");
}

}  // namespace
}  // namespace server
