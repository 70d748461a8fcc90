#include "internal/server/articles.h"

#include <string>
#include <utility>
#include <vector>

#include "internal/database/articles.h"
#include "internal/database/database.h"
#include "internal/model/model.h"
#include "internal/server/dates.h"
#include "internal/server/page_values.h"
#include "internal/server/templates.h"
#include "lib/base/base.h"
#include "lib/htmltemplate/htmltemplate.h"

namespace server {
namespace {

using htmltemplate::Value;

// Renders into the response's buffer; a failure replaces whatever was rendered with the error
// response, so a torn page never goes out as a success.
void render(httpd::ResponseWriter& w, std::string_view name, const Value& data) {
  const base::Error err = templates().Execute(name, data, w.body);
  if (!err.ok()) httpd::Error(w, err.text(), 500);
}

// The "homeHTML" page of a list of articles. `articles` must outlive the rendering.
void renderDay(httpd::ResponseWriter& w, std::string title,
               const std::vector<model::DisplayArticle>& articles, std::string previous,
               std::string next) {
  const std::vector<PageArticle> pages = ForPage(articles);
  const Value data = Value::MakeMap({{"title", Value::Text(std::move(title))},
                                     {"articles", ArticleList(pages)},
                                     {"previous", Value::Text(std::move(previous))},
                                     {"next", Value::Text(std::move(next))}});
  render(w, "homeHTML", data);
}

}  // namespace

asio::awaitable<void> rootHandler(httpd::Request&, httpd::ResponseWriter& w) {
  auto connected = database::Connect();
  if (!connected.error.ok()) {
    httpd::Error(w, connected.error.text(), 500);
    co_return;
  }
  database::Store& store = *connected.value;
  // One reading of the clock gives today's date and yesterday's link.
  const base::Instant now = base::InLocalZone(base::Now());
  auto listed = co_await database::ArticlesForDay(store, now);
  if (!listed.error.ok()) {
    httpd::Error(w, listed.error.text(), 500);
    co_return;
  }
  renderDay(w, "Pocetna", listed.value, frontDayBefore(now), "/");
}

asio::awaitable<void> dailyArticlesHandler(httpd::Request& r, httpd::ResponseWriter& w) {
  const auto parsed = parseDay(r.vars["date"]);
  if (!parsed.error.ok()) {
    httpd::Error(w, parsed.error.text(), 404);
    co_return;
  }
  const base::Instant day = parsed.value;
  DayLinks links = dayLinks(day, base::Now());
  auto connected = database::Connect();
  if (!connected.error.ok()) {
    httpd::Error(w, connected.error.text(), 500);
    co_return;
  }
  auto listed = co_await database::ArticlesForDay(*connected.value, day);
  if (!listed.error.ok()) {
    httpd::Error(w, listed.error.text(), 500);
    co_return;
  }
  renderDay(w, dayTitle(day), listed.value, std::move(links.previous), std::move(links.next));
}

asio::awaitable<void> articleHandler(httpd::Request& r, httpd::ResponseWriter& w) {
  auto connected = database::Connect();
  if (!connected.error.ok()) {
    httpd::Error(w, connected.error.text(), 500);
    co_return;
  }
  database::Store& store = *connected.value;
  const int64_t articleID = parseArticleID(r.vars["id"]);
  std::string articleSlug = r.vars["slug"];
  auto found = co_await database::ArticleByID(store, articleID, std::move(articleSlug));
  if (!found.error.ok()) {
    // Only a missing article is "not found"; a database that cannot answer is a failure.
    httpd::Error(w, found.error.text(), database::IsNoRows(found.error) ? 404 : 500);
    co_return;
  }
  // A failed neighbour lookup still gives usable "#" placeholders.
  auto neighbours = co_await database::PreviousAndNextArticleUrlByID(store, articleID);
  const model::DisplayArticle& article = found.value;
  const PageArticle page = ForPage(article);
  const Value data =
      Value::MakeMap({{"title", Value::TextRef(article.Title)},
                      {"article", ArticleValue(page)},
                      {"previous", Value::Text(std::move(neighbours.value.previousUrl))},
                      {"next", Value::Text(std::move(neighbours.value.nextUrl))}});
  render(w, "articleHTML", data);
}

}  // namespace server
