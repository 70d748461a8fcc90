#include "internal/server/articles.h"

#include <atomic>
#include <functional>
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
#include "lib/offload/offload.h"

namespace server {
namespace {

using htmltemplate::Value;

// A page that could not get its memory in time: the error response with a hint to come back.
void unavailable(httpd::ResponseWriter& w) {
  httpd::Error(w, budget::UnavailableText, 503);
  w.SetHeader("Retry-After", std::to_string(budget::RetryAfterSeconds));
}

// The failure of a read: 503 when it was refused memory, else `status`.
void readFailed(httpd::ResponseWriter& w, const budget::Account& account, const base::Error& err,
                int status) {
  if (account.refused()) {
    unavailable(w);
  } else {
    httpd::Error(w, err.text(), status);
  }
}

// About what a page takes for one article: its printed texts, twice over for the ones a
// template may print in more than one place, and the markup around them. Rather more than less:
// the page is rendered into a buffer of this size, trimmed afterwards.
size_t pageBytes(const PageArticle& a) {
  const model::DisplayArticle& r = *a.record;
  return a.content.size() + 256 +
         2 * (r.Title.size() + r.Slug.size() + r.OriginalUrl.size() + r.FormatedCreatedAt.size() +
              r.SourceName.size());
}

// And for the page around them.
constexpr size_t PageFrameBytes = 16 << 10;

// What the last page of a list took per article, which says more about the next one of the
// same templates than any rule of thumb; zero until a page has been rendered.
std::atomic<size_t> listBytesPerArticle{0};

// The size of a list page of `articles` to reserve and pay for before rendering it.
size_t listEstimate(const std::vector<PageArticle>& articles) {
  size_t estimate = PageFrameBytes;
  const size_t learned = listBytesPerArticle.load(std::memory_order_relaxed);
  for (const PageArticle& a : articles) {
    estimate += learned == 0 ? pageBytes(a) : a.content.size() + learned + learned / 8;
  }
  return estimate;
}

void learnList(const std::vector<PageArticle>& articles, const std::string& page) {
  if (articles.size() < 100) return;  // too few to say much
  size_t bodies = 0;
  for (const PageArticle& a : articles) bodies += a.content.size();
  const size_t rest = page.size() > bodies ? page.size() - bodies : 0;
  listBytesPerArticle.store(rest / articles.size() + 1, std::memory_order_relaxed);
}

// What a page's values take for one article besides its texts.
constexpr size_t ValueBytes = sizeof(PageArticle) + 64;

// Renders into the response's buffer, reserved at `estimate` bytes, which the account has paid
// for; a failure replaces whatever was rendered with the error response, so a torn page never
// goes out as a success.
void render(const Pages& pages, budget::Account& account, httpd::ResponseWriter& w,
            std::string_view name, const Value& data, size_t estimate) {
  w.body.reserve(estimate);
  const base::Error err = pages.templates->Execute(name, data, w.body);
  // A slow reader may hold the page for a while: it keeps no more than it needs.
  if (w.body.capacity() > w.body.size() + w.body.size() / 8 + 4096) w.body.shrink_to_fit();
  budget::Settle(account, estimate, w.body.capacity());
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

size_t bodyBytes(const std::vector<model::DisplayArticle>& articles) {
  size_t bytes = 0;
  for (const model::DisplayArticle& a : articles) bytes += a.Content.capacity();
  return bytes;
}

size_t cleanedBytes(const std::vector<PageArticle>& articles) {
  size_t bytes = 0;
  for (const PageArticle& a : articles) bytes += a.content.capacity();
  return bytes;
}

// Renders "homeHTML" for `shown`.
void renderList(const Pages& pages, budget::Account& account, httpd::ResponseWriter& w,
                const std::vector<PageArticle>& shown, std::string title, std::string previous,
                std::string next, DayMeta meta, size_t estimate) {
  const Value data = Value::MakeMap({{"title", Value::Text(std::move(title))},
                                     {"articles", ArticleList(shown)},
                                     {"previous", Value::Text(std::move(previous))},
                                     {"next", Value::Text(std::move(next))},
                                     {"kind", Value::Text(std::move(meta.kind))},
                                     {"canonical", Value::Text(std::move(meta.canonical))},
                                     {"description", Value::Text(std::move(meta.description))},
                                     {"noindex", Value::Bool(meta.noindex)}});
  render(pages, account, w, "homeHTML", data, estimate);
  if (w.status == 200) learnList(shown, w.body);
}

// The "homeHTML" page of a list of articles. `articles` must outlive the rendering; their bodies
// are given up as they are cleaned.
asio::awaitable<void> renderDay(const Pages& pages, budget::Account& account,
                                httpd::ResponseWriter& w, std::string title,
                                std::vector<model::DisplayArticle>& articles, std::string previous,
                                std::string next, DayMeta meta) {
  // The cleaned bodies are about as large as the bodies, which go as each is cleaned.
  const size_t bodies = pages.listsPrintBodies ? bodyBytes(articles) : 0;
  const size_t values = articles.size() * ValueBytes;
  const bool paid = co_await account.Take(bodies + values);
  if (!paid) {
    unavailable(w);
    co_return;
  }
  std::vector<PageArticle> shown;
  const std::function<void()> clean = [&] {
    shown = ForPageReleasing(articles, pages.listsPrintBodies);
  };
  co_await offload::Run(bodies, clean);
  if (pages.listsPrintBodies) budget::Settle(account, 2 * bodies, cleanedBytes(shown));
  const size_t estimate = listEstimate(shown);
  const bool room = co_await account.Take(estimate);
  if (!room) {
    unavailable(w);
    co_return;
  }
  // A day of thousands of articles takes a while to render: not on an I/O thread.
  const std::function<void()> fill = [&] {
    renderList(pages, account, w, shown, std::move(title), std::move(previous), std::move(next),
               std::move(meta), estimate);
  };
  co_await offload::Run(estimate, fill);
}

// A memory account of the handler's own, for a request the server gave none; it ends no
// earlier than the handler.
budget::Account ownAccount(const Pages& pages) {
  return budget::Account(pages.memory, budget::Clock::now() + pages.patience);
}

}  // namespace

Pages SitePages(budget::Budget* memory) {
  Pages pages;
  pages.templates = &templates();
  pages.openStore = OpenDatabaseStore;
  pages.listsPrintBodies = pages.templates->Reads("homeHTML", "Content");
  pages.memory = memory;
  pages.collapser = std::make_shared<httpd::Collapser>(memory);
  return pages;
}

asio::awaitable<void> rootHandler(const Pages& pages, httpd::Request& r, httpd::ResponseWriter& w) {
  budget::Account own = ownAccount(pages);
  budget::Account& account = r.account ? *r.account : own;
  auto opened = pages.openStore();
  if (!opened.error.ok()) {
    httpd::Error(w, opened.error.text(), 500);
    co_return;
  }
  ArticleStore& store = *opened.value;
  // One reading of the clock gives today's date and yesterday's link.
  const base::Instant now = pages.zone(pages.now());
  auto listed = co_await store.ArticlesForDay(now, {&account, pages.listsPrintBodies});
  if (!listed.error.ok()) {
    readFailed(w, account, listed.error, 500);
    co_return;
  }
  // Named, not a braced temporary in the co_await: g++ 12 destroys such a temporary twice.
  DayMeta meta{"front", "/", dayDescription(base::DateText(now), true)};
  co_await renderDay(pages, account, w, "Pocetna", listed.value, frontDayBefore(now, pages.zone),
                     "/", std::move(meta));
}

asio::awaitable<void> dailyArticlesHandler(const Pages& pages, httpd::Request& r,
                                           httpd::ResponseWriter& w) {
  const auto parsed = parseDay(r.vars["date"]);
  if (!parsed.error.ok()) {
    httpd::Error(w, parsed.error.text(), 404);
    co_return;
  }
  budget::Account own = ownAccount(pages);
  budget::Account& account = r.account ? *r.account : own;
  const base::Instant day = parsed.value;
  // One reading of the clock gives the "next" link and whether this day is today.
  const base::Instant now = pages.now();
  DayLinks links = dayLinks(day, now, pages.zone);
  auto opened = pages.openStore();
  if (!opened.error.ok()) {
    httpd::Error(w, opened.error.text(), 500);
    co_return;
  }
  auto listed = co_await opened.value->ArticlesForDay(day, {&account, pages.listsPrintBodies});
  if (!listed.error.ok()) {
    readFailed(w, account, listed.error, 500);
    co_return;
  }
  // Today's listing is the front page's; an empty day elsewhere is one of endless empty pages.
  const std::string date = base::DateText(day);
  const bool today = date == base::DateText(pages.zone(now));
  DayMeta meta{"day", today ? "/" : dayPath(day), dayDescription(date, false),
               !today && listed.value.empty()};
  co_await renderDay(pages, account, w, dayTitle(day), listed.value, std::move(links.previous),
                     std::move(links.next), std::move(meta));
}

asio::awaitable<void> articleHandler(const Pages& pages, httpd::Request& r,
                                     httpd::ResponseWriter& w) {
  budget::Account own = ownAccount(pages);
  budget::Account& account = r.account ? *r.account : own;
  auto opened = pages.openStore();
  if (!opened.error.ok()) {
    httpd::Error(w, opened.error.text(), 500);
    co_return;
  }
  ArticleStore& store = *opened.value;
  const int64_t articleID = parseArticleID(r.vars["id"]);
  std::string articleSlug = r.vars["slug"];
  auto found = co_await store.ArticleByID(articleID, std::move(articleSlug), {&account});
  if (!found.error.ok()) {
    // Only a missing article is "not found"; a database that cannot answer is a failure.
    readFailed(w, account, found.error, database::IsNoRows(found.error) ? 404 : 500);
    co_return;
  }
  // A failed neighbour lookup still gives usable "#" placeholders.
  auto neighbours = co_await store.PreviousAndNextArticleUrlByID(articleID);
  model::DisplayArticle& article = found.value;
  const size_t body = article.Content.capacity();
  const bool paid = co_await account.Take(body);
  if (!paid) {
    unavailable(w);
    co_return;
  }
  PageArticle page;
  std::string description;
  std::string image;
  // Cleaning a body of megabytes takes a while: not on an I/O thread.
  const std::function<void()> clean = [&] {
    page = ForPageReleasing(article);
    loadFirstImageEagerly(page.content);
    boxTables(page.content);
    description = bodyDescription(page.content);
    image = firstImage(page.content);
  };
  co_await offload::Run(body, clean);
  budget::Settle(account, 2 * body, page.content.capacity());
  if (description.empty()) description = article.Title;
  const size_t estimate = PageFrameBytes + pageBytes(page) + neighbours.value.previousUrl.size() +
                          neighbours.value.nextUrl.size() + description.size();
  const bool room = co_await account.Take(estimate);
  if (!room) {
    unavailable(w);
    co_return;
  }
  const Value data =
      Value::MakeMap({{"title", Value::TextRef(article.Title)},
                      {"article", ArticleValue(page)},
                      {"previous", Value::Text(std::move(neighbours.value.previousUrl))},
                      {"next", Value::Text(std::move(neighbours.value.nextUrl))},
                      {"kind", Value::Text("article")},
                      {"canonical", Value::Text(canonicalArticlePath(article.ID, article.Slug))},
                      {"description", Value::Text(std::move(description))},
                      {"image", Value::Text(std::move(image))}});
  const std::function<void()> fill = [&] {
    render(pages, account, w, "articleHTML", data, estimate);
  };
  co_await offload::Run(estimate, fill);
}

}  // namespace server
