#include "internal/server/articles.h"

#include <string>
#include <utility>
#include <vector>

#include "internal/model/model.h"
#include "internal/server/dates.h"
#include "internal/server/page_meta.h"
#include "internal/server/page_values.h"
#include "internal/server/templates.h"
#include "lib/base/base.h"
#include "lib/htmltemplate/htmltemplate.h"

namespace server {
namespace {

using htmltemplate::Value;

// Renders into the response's buffer; a failure replaces whatever was rendered with the error
// response, so a torn page never goes out as a success.
void render(const Pages& pages, httpd::ResponseWriter& w, std::string_view name,
            const Value& data) {
  const base::Error err = pages.templates->Execute(name, data, w.body);
  if (!err.ok()) httpd::Error(w, err.text(), 500);
}

// What a listing page says of itself besides its articles.
struct DayMeta {
  std::string kind;         // "front" or "day"
  std::string canonical;    // "/" for today, else the day path
  std::string description;  // names the day
  bool noindex = false;     // an empty day other than today: no page for a search index
};

// The description of the listing of `date` (YYYY-MM-DD).
std::string dayDescription(std::string_view date, bool today) {
  return std::string(today ? "Danasnje vijesti, " : "Vijesti na dan ") + std::string(date) +
         ", s portala klix, srpskainfo, bljesak i avaz.";
}

// The "homeHTML" page of a list of articles. `articles` must outlive the rendering.
void renderDay(const Pages& pages, httpd::ResponseWriter& w, std::string title,
               const std::vector<model::DisplayArticle>& articles, std::string previous,
               std::string next, DayMeta meta) {
  const std::vector<PageArticle> shown = ForPage(articles, pages.listsPrintBodies);
  const Value data = Value::MakeMap({{"title", Value::Text(std::move(title))},
                                     {"articles", ArticleList(shown)},
                                     {"previous", Value::Text(std::move(previous))},
                                     {"next", Value::Text(std::move(next))},
                                     {"kind", Value::Text(std::move(meta.kind))},
                                     {"canonical", Value::Text(std::move(meta.canonical))},
                                     {"description", Value::Text(std::move(meta.description))},
                                     {"noindex", Value::Bool(meta.noindex)}});
  render(pages, w, "homeHTML", data);
}

}  // namespace

Pages SitePages() {
  Pages pages;
  pages.templates = &templates();
  pages.openStore = OpenDatabaseStore;
  pages.listsPrintBodies = pages.templates->Reads("homeHTML", "Content");
  return pages;
}

asio::awaitable<void> rootHandler(const Pages& pages, httpd::Request&, httpd::ResponseWriter& w) {
  auto opened = pages.openStore();
  if (!opened.error.ok()) {
    httpd::Error(w, opened.error.text(), 500);
    co_return;
  }
  ArticleStore& store = *opened.value;
  // One reading of the clock gives today's date and yesterday's link.
  const base::Instant now = pages.zone(pages.now());
  auto listed = co_await store.ArticlesForDay(now);
  if (!listed.error.ok()) {
    httpd::Error(w, listed.error.text(), 500);
    co_return;
  }
  const std::string today = base::DateText(now);
  renderDay(pages, w, "Pocetna", listed.value, frontDayBefore(now, pages.zone), "/",
            {"front", "/", dayDescription(today, true)});
}

asio::awaitable<void> dailyArticlesHandler(const Pages& pages, httpd::Request& r,
                                           httpd::ResponseWriter& w) {
  const auto parsed = parseDay(r.vars["date"]);
  if (!parsed.error.ok()) {
    httpd::Error(w, parsed.error.text(), 404);
    co_return;
  }
  const base::Instant day = parsed.value;
  // One reading of the clock gives the "next" link and whether this day is today.
  const base::Instant now = pages.now();
  DayLinks links = dayLinks(day, now, pages.zone);
  auto opened = pages.openStore();
  if (!opened.error.ok()) {
    httpd::Error(w, opened.error.text(), 500);
    co_return;
  }
  auto listed = co_await opened.value->ArticlesForDay(day);
  if (!listed.error.ok()) {
    httpd::Error(w, listed.error.text(), 500);
    co_return;
  }
  // Today's listing is the front page's; an empty day elsewhere is one of endless empty pages.
  const std::string date = base::DateText(day);
  const bool today = date == base::DateText(pages.zone(now));
  DayMeta meta{"day", today ? "/" : dayPath(day), dayDescription(date, false),
               !today && listed.value.empty()};
  renderDay(pages, w, dayTitle(day), listed.value, std::move(links.previous), std::move(links.next),
            std::move(meta));
}

asio::awaitable<void> articleHandler(const Pages& pages, httpd::Request& r,
                                     httpd::ResponseWriter& w) {
  auto opened = pages.openStore();
  if (!opened.error.ok()) {
    httpd::Error(w, opened.error.text(), 500);
    co_return;
  }
  ArticleStore& store = *opened.value;
  const int64_t articleID = parseArticleID(r.vars["id"]);
  std::string articleSlug = r.vars["slug"];
  auto found = co_await store.ArticleByID(articleID, std::move(articleSlug));
  if (!found.error.ok()) {
    // Only a missing article is "not found"; a database that cannot answer is a failure.
    httpd::Error(w, found.error.text(), database::IsNoRows(found.error) ? 404 : 500);
    co_return;
  }
  // A failed neighbour lookup still gives usable "#" placeholders.
  auto neighbours = co_await store.PreviousAndNextArticleUrlByID(articleID);
  const model::DisplayArticle& article = found.value;
  PageArticle page = ForPage(article);
  loadFirstImageEagerly(page.content);
  boxTables(page.content);
  std::string description = bodyDescription(page.content);
  if (description.empty()) description = article.Title;
  const Value data =
      Value::MakeMap({{"title", Value::TextRef(article.Title)},
                      {"article", ArticleValue(page)},
                      {"previous", Value::Text(std::move(neighbours.value.previousUrl))},
                      {"next", Value::Text(std::move(neighbours.value.nextUrl))},
                      {"kind", Value::Text("article")},
                      {"canonical", Value::Text(canonicalArticlePath(article.ID, article.Slug))},
                      {"description", Value::Text(std::move(description))},
                      {"image", Value::Text(firstImage(page.content))}});
  render(pages, w, "articleHTML", data);
}

}  // namespace server
