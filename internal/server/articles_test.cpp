/*
 * Sends whole GET requests through the route table that CreateRoutes builds and compares the
 * status, body, headers and store calls. A test fills a Script, serve() puts it behind a Pages
 * with a fixed clock and zone, and the routing coroutine runs to its end on an io_context of its
 * own. The store is made per request and is gone by the time serve() returns, so it answers from
 * the Script and logs each call there. The Script must therefore be filled before serve() is
 * called and outlive that call.
 */
#include "internal/server/articles.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/server/server.h"
#include "internal/server/validators.h"

namespace server {
namespace {

using base::Error;

// The civil fields are read at offset zero, so utc(2022, 3, 6, 10) is 10:00 UTC and reads as 11:00
// once plusOneHour has presented it.
base::Instant utc(int64_t year, int month, int day, int hour = 0) {
  return base::FromCivil({.year = year, .month = month, .day = day, .hour = hour}, 0);
}

// The local zone of these tests: one hour east of UTC.
base::Instant plusOneHour(base::Instant t) {
  // Changes how the instant is shown and not which instant it is: the seconds stay, so
  // 2022-03-06T10:00:00Z becomes 2022-03-06T11:00:00+01:00.
  t.offset = 3600;
  return t;
}

// What the fake store answers, and what it was asked.
struct Script {
  // When this is not ok, opening returns it with a null store and no FakeStore is made. The
  // default lets the open succeed.
  Error openError;
  // Value and error are handed back together, so a test can script rows that arrive along with a
  // failure.
  base::Result<std::vector<model::DisplayArticle>> day;
  base::Result<model::DisplayArticle> article;
  base::Result<database::NeighbourUrls> neighbours;
  // Counts attempts, failed ones included, because the opener adds one before it looks at
  // openError.
  int opened = 0;
  // The calls in the order they were made, as one text each, such as "article 42 clanak-42".
  // Comparing the whole vector also catches a call too many.
  std::vector<std::string> asked;
};

// Keeps only a reference to the Script, which is how the log survives the store.
class FakeStore final : public ArticleStore {
 public:
  explicit FakeStore(Script& script) : script_(script) {}

  asio::awaitable<base::Result<std::vector<model::DisplayArticle>>> ArticlesForDay(
      base::Instant day, database::ReadOptions options) override {
    // The day is logged with its offset, which tells the front page's local now (11:00:00+01:00)
    // from a day page's midnight UTC (00:00:00Z). The suffix appears only when the bodies were not
    // asked for.
    script_.asked.push_back("day " + base::FormatRFC3339(day) +
                            (options.withContent ? "" : " without content"));
    // A copy is returned, so a second request against the same Script would get the same rows.
    co_return script_.day;
  }
  asio::awaitable<base::Result<model::DisplayArticle>> ArticleByID(int64_t id, std::string slug,
                                                                   database::ReadOptions) override {
    // Logs the id after parsing and the slug as received, so a path with 042 shows up here as 42.
    script_.asked.push_back("article " + std::to_string(id) + " " + slug);
    co_return script_.article;
  }
  asio::awaitable<base::Result<database::NeighbourUrls>> PreviousAndNextArticleUrlByID(
      int64_t id) override {
    script_.asked.push_back("neighbours " + std::to_string(id));
    co_return script_.neighbours;
  }

 private:
  Script& script_;
};

// Templates that show every value a page hands over, one per line.
htmltemplate::Set pageTemplates(bool withArticlePage = true) {
  htmltemplate::Set set;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this function
  // has to return the set.
  EXPECT_TRUE(set.Parse("home.html",
                        "{{define \"homeHTML\"}}title={{.title}}\n"
                        "{{range .articles}}article={{.ID}} {{.Title}} {{.SourceName}}\n{{end}}"
                        "previous={{.previous}}\nnext={{.next}}\n{{end}}")
                  .ok());
  if (withArticlePage) {
    EXPECT_TRUE(set.Parse("article.html",
                          "{{define \"articleHTML\"}}title={{.title}}\n"
                          "article={{.article.ID}} {{.article.Slug}} {{.article.Content}}\n"
                          "previous={{.previous}}\nnext={{.next}}\n{{end}}")
                    .ok());
  }
  return set;
}

// The slug follows from the id, so article(42, ...) belongs to the path /42/clanak-42. FakeStore
// does not compare the two; a slug that matches nothing has to be scripted as a lookup error.
model::DisplayArticle article(int64_t id, std::string title) {
  model::DisplayArticle a;
  a.ID = id;
  a.Title = std::move(title);
  a.Slug = "clanak-" + std::to_string(id);
  a.Content = "<p>tekst</p>";
  a.SourceName = "klix";
  return a;
}

// Holds its own strings, because the ResponseWriter they are read from ends with serve().
struct Served {
  int status;
  std::string body;
  std::string contentType;
  std::string cacheControl;
  std::string etag;
  std::string retryAfter;
};

// Serves `path` through the site's route table with `script` as the store, the templates
// above (or `set`), 2022-03-06 10:00 UTC as the clock and +01:00 as the local zone.
Served serve(std::string path, Script& script, const htmltemplate::Set& set,
             const std::function<void(Pages&)>& adjust = {}) {
  Pages pages;
  // Only the address is kept, so `set` has to live until the request is answered. The route table
  // that holds it is local to this call.
  pages.templates = &set;
  // Capturing `script` by reference is enough: the routes and the coroutine both end before
  // serve() returns.
  pages.openStore = [&script]() -> base::Result<std::unique_ptr<ArticleStore>> {
    ++script.opened;
    if (!script.openError.ok()) return {nullptr, script.openError};
    return {std::make_unique<FakeStore>(script), {}};
  };
  pages.now = [] { return utc(2022, 3, 6, 10); };
  pages.zone = plusOneHour;
  // Runs after the defaults are in place, so a test can override each of them, and before `pages`
  // is moved into the routes, after which a change would have no effect.
  if (adjust) adjust(pages);
  const router::Router routes = CreateRoutes(std::move(pages));
  asio::io_context io;
  httpd::Request r;
  r.method = "GET";
  // One text serves as target, raw path and decoded path, which fits because the paths used here
  // have no query and no percent escapes.
  r.target = r.rawPath = r.path = std::move(path);
  httpd::ResponseWriter w;
  // This only schedules the handler. It works on references to `r` and `w`, so both must stay
  // alive until run() returns.
  asio::co_spawn(io, routes.Serve(r, w), asio::detached);
  // Returns once no work is left, waits on timers included, so the response is complete when it is
  // read below.
  io.run();
  return {w.status,
          w.body,
          std::string(w.Header("Content-Type")),
          std::string(w.Header("Cache-Control")),
          std::string(w.Header("ETag")),
          std::string(w.Header("Retry-After"))};
}

Served serve(std::string path, Script& script) {
  // Parsed on the first call and shared by the later ones; serving only reads it.
  static const htmltemplate::Set set = pageTemplates();
  return serve(std::move(path), script, set);
}

const char* const PlainText = "text/plain; charset=utf-8";

TEST(PageHandlerTest, ListingPagesShowTheirDayAndLinks) {
  struct Case {
    std::string path;
    std::string askedDay;
    std::string title, previous, next;
  };
  const Case cases[] = {
      // Today is 2022-03-06 in the local zone; the front page asks for the local now.
      {"/", "2022-03-06T11:00:00+01:00", "Pocetna", "/dan/2022-03-05", "/"},
      // The day before today leads back to the front page; today itself does not.
      {"/dan/2022-03-05", "2022-03-05T00:00:00Z", "Davnopis na dan 2022-03-05", "/dan/2022-03-04",
       "/"},
      {"/dan/2022-03-06", "2022-03-06T00:00:00Z", "Davnopis na dan 2022-03-06", "/dan/2022-03-05",
       "/dan/2022-03-07"},
      {"/dan/2022-01-01", "2022-01-01T00:00:00Z", "Davnopis na dan 2022-01-01", "/dan/2021-12-31",
       "/dan/2022-01-02"},
      {"/dan/2024-02-29", "2024-02-29T00:00:00Z", "Davnopis na dan 2024-02-29", "/dan/2024-02-28",
       "/dan/2024-03-01"},
  };
  // A fresh Script per case starts the counter at zero and the log empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Script script;
    // The ids descend and the expected body lists 9 before 7, so the page has to keep the store's
    // order.
    script.day.value = {article(9, "Devet"), article(7, "Sedam")};
    const Served got = serve(c.path, script);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "title=" + c.title + "\narticle=9 Devet klix\narticle=7 Sedam klix\n" +
                            "previous=" + c.previous + "\nnext=" + c.next + "\n");
    EXPECT_EQ(script.opened, 1);
    // The log must hold this one entry: a listing reads its day once and looks up nothing else.
    EXPECT_EQ(script.asked, std::vector<std::string>{"day " + c.askedDay});
    // The tag is recomputed from the body received, so it has to describe the exact bytes that
    // were sent.
    EXPECT_EQ(got.etag, entityTag(got.body));
    EXPECT_EQ(got.cacheControl, PageCacheControl);
  }
}

TEST(PageHandlerTest, PagesDescribeThemselvesToSearchEngines) {
  htmltemplate::Set set;
  // Both pages print the same values. The article case expects nothing after "noindex=", where the
  // listings print true or false.
  const std::string show =
      "kind={{.kind}} canonical={{.canonical}} noindex={{.noindex}}\n"
      "description={{.description}}\nimage={{.image}}";
  ASSERT_TRUE(set.Parse("home.html", "{{define \"homeHTML\"}}" + show + "{{end}}").ok());
  ASSERT_TRUE(set.Parse("article.html", "{{define \"articleHTML\"}}" + show + "{{end}}").ok());
  const std::string portals = ", s portala klix, srpskainfo, bljesak i avaz.";
  struct Case {
    std::string path;
    // True leaves the store's listing without articles. That turns noindex on for 2022-03-05, but
    // not for 2022-03-06, whose canonical address is the front page.
    bool empty;
    std::string want;
  };
  const Case cases[] = {
      // Today is 2022-03-06 locally; its listing is the front page's.
      {"/", false,
       "kind=front canonical=/ noindex=false\ndescription=Danasnje vijesti, 2022-03-06" + portals +
           "\nimage="},
      {"/", true,
       "kind=front canonical=/ noindex=false\ndescription=Danasnje vijesti, 2022-03-06" + portals +
           "\nimage="},
      {"/dan/2022-03-05", false,
       "kind=day canonical=/dan/2022-03-05 noindex=false\ndescription=Vijesti na dan "
       "2022-03-05" +
           portals + "\nimage="},
      // An empty day is kept out of the index, except today, which may still fill.
      {"/dan/2022-03-05", true,
       "kind=day canonical=/dan/2022-03-05 noindex=true\ndescription=Vijesti na dan 2022-03-05" +
           portals + "\nimage="},
      {"/dan/9999-12-31", true,
       "kind=day canonical=/dan/9999-12-31 noindex=true\ndescription=Vijesti na dan 9999-12-31" +
           portals + "\nimage="},
      {"/dan/2022-03-06", true,
       "kind=day canonical=/ noindex=false\ndescription=Vijesti na dan 2022-03-06" + portals +
           "\nimage="},
      // One address for an article, whichever way it was asked for.
      {"/042/clanak-42", false,
       "kind=article canonical=/42/clanak-42 noindex=\ndescription=Prvi red &amp; drugi "
       "red.\nimage=https://slike.example/a.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.empty ? " empty" : ""));
    Script script;
    if (!c.empty) script.day.value = {article(9, "Devet")};
    // Set for every case; the listing pages do not ask for it.
    script.article.value = article(42, "Cetrdeset dva");
    // The description is expected as plain text on one line: the tags go, the line break inside
    // the paragraph becomes a space, and the ampersand is escaped once, not twice. The image
    // address comes from the img element.
    script.article.value.Content =
        "<p>Prvi red &amp;\ndrugi red.</p><img src=\"https://slike.example/a.png\" alt=\"\">";
    const Served got = serve(c.path, script, set);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, c.want);
  }
}

TEST(PageHandlerTest, ArticlePageShowsTheArticleAndWhateverNeighboursCameBack) {
  const database::NeighbourUrls none;  // "#" and "#"
  struct Case {
    std::string path;
    // The first address of a pair ends up as the page's next and the second as its previous: with
    // /43/clanak-43 and /41/clanak-41, next is 43 and previous is 41.
    base::Result<database::NeighbourUrls> neighbours;
    std::string asked;
    std::string previous, next;
  };
  const Case cases[] = {
      {"/42/clanak-42",
       {{"/43/clanak-43", "/41/clanak-41"}, {}},
       "42 clanak-42",
       "/41/clanak-41",
       "/43/clanak-43"},
      // Leading zeros read as the same number; no redirect.
      {"/042/clanak-42",
       {{"/43/clanak-43", "/41/clanak-41"}, {}},
       "42 clanak-42",
       "/41/clanak-41",
       "/43/clanak-43"},
      // The oldest article: no older neighbour, the newer one still found.
      {"/42/clanak-42",
       {{"/43/clanak-43", "#"}, pg::NoRows()},
       "42 clanak-42",
       "#",
       "/43/clanak-43"},
      // A failed neighbour lookup is not examined: its placeholders are shown.
      {"/42/clanak-42",
       {none, Error::Failure("ERROR: canceling statement")},
       "42 clanak-42",
       "#",
       "#"},
  };
  for (const Case& c : cases) {
    // Three cases share one path, so the trace adds a neighbour address to help tell them apart.
    SCOPED_TRACE(c.path + " " + c.neighbours.value.previousUrl);
    Script script;
    script.article.value = article(42, "Cetrdeset dva");
    script.neighbours = c.neighbours;
    const Served got = serve(c.path, script);
    // The article alone decides the status; a neighbour lookup that returns an error still gives a
    // 200.
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "title=Cetrdeset dva\narticle=42 clanak-42 <p>tekst</p>\nprevious=" +
                            c.previous + "\nnext=" + c.next + "\n");
    // The article is looked up first and its neighbours second, by id alone. The outer parentheses
    // keep the macro from taking the comma inside the braces as an argument separator.
    EXPECT_EQ(script.asked, (std::vector<std::string>{"article " + c.asked, "neighbours 42"}));
  }
}

TEST(PageHandlerTest, FailuresAnswerWithTheirStatusAndText) {
  const Error refused = Error::Failure("dial tcp [::1]:5432: connect: connection refused");
  const Error noRows = pg::NoRows();
  // Has to match parseDay's message word for word, since the body is compared with this text.
  const Error badDay = Error::Failure("parsing time \"2022-02-30\": day out of range");
  // Which step of the store fails with the case's error; the body is that error's text.
  enum Step { None, Open, Listing, Lookup };
  struct Case {
    std::string name, path;
    // None means the store is not scripted to fail; in that case the error comes from parsing the
    // date.
    Step fails;
    Error err;
    int status;
    // 0 for the unreadable date, which is refused before the store is opened, and 1 even where the
    // open itself fails.
    int opened;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"front: open", "/", Open, refused, 500, 1, {}},
      {"front: list", "/", Listing, refused, 500, 1, {"day 2022-03-06T11:00:00+01:00"}},
      // The parser's message, and no store opened.
      {"day: date", "/dan/2022-02-30", None, badDay, 404, 0, {}},
      {"day: open", "/dan/2022-03-05", Open, refused, 500, 1, {}},
      {"day: list", "/dan/2022-03-05", Listing, refused, 500, 1, {"day 2022-03-05T00:00:00Z"}},
      {"article: open", "/42/clanak-42", Open, refused, 500, 1, {}},
      {"article: slug", "/42/drugi", Lookup, noRows, 404, 1, {"article 42 drugi"}},
      // An id past the int64 range is looked up as -1, which no article has.
      {"article: id", "/99999999999999999999/x", Lookup, noRows, 404, 1, {"article -1 x"}},
      // A lookup that could not be made is not "not found".
      {"article: lookup", "/42/clanak-42", Lookup, refused, 500, 1, {"article 42 clanak-42"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    if (c.fails == Open) script.openError = c.err;
    // Rows are present even when the listing fails, so the error has to win over whatever came
    // with it.
    script.day.value = {article(1, "Procitano prije kvara")};
    if (c.fails == Listing) script.day.error = c.err;
    if (c.fails == Lookup) script.article.error = c.err;
    const Served got = serve(c.path, script);
    EXPECT_EQ(got.status, c.status);
    // The body is the error text and a line feed, with nothing of the page around it.
    EXPECT_EQ(got.body, c.err.text() + "\n");
    EXPECT_EQ(got.contentType, PlainText);
    // A failure must not be stored by caches or revalidated later, hence no-store and no entity
    // tag.
    EXPECT_EQ(got.cacheControl, "no-store");
    EXPECT_EQ(got.etag, "");
    EXPECT_EQ(script.opened, c.opened);
    EXPECT_EQ(script.asked, c.asked);
  }
}

// A list that no template prints the bodies of is asked for without them.
TEST(PageHandlerTest, ListsWithoutPrintedBodiesAreReadWithoutThem) {
  Script script;
  script.day.value = {article(9, "Devet")};
  static const htmltemplate::Set set = pageTemplates();
  // The adjustment is the only difference from an ordinary day page, so the changed log entry is
  // due to it alone.
  const Served got =
      serve("/dan/2022-03-05", script, set, [](Pages& p) { p.listsPrintBodies = false; });
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(script.asked, std::vector<std::string>{"day 2022-03-05T00:00:00Z without content"});
}

// A page that cannot get its memory by the deadline is a 503 in the error-response form, with
// Retry-After; one that can is served from the same budget.
TEST(PageHandlerTest, PagesWithoutMemoryAreUnavailable) {
  static const htmltemplate::Set set = pageTemplates();
  // 4 MiB shared by all three paths, so whatever one request failed to give back would count
  // against the next.
  budget::Budget memory(4 << 20);
  for (const char* path : {"/", "/dan/2022-03-05", "/42/clanak-42"}) {
    SCOPED_TRACE(path);
    Script script;
    script.day.value = {article(9, "Devet")};
    script.article.value = article(42, "Cetrdeset dva");
    // The short patience bounds the wait of the request that is refused; the default would hold
    // each path up for ten seconds.
    auto withMemory = [&memory](Pages& p) {
      p.memory = &memory;
      p.patience = std::chrono::milliseconds(50);
    };
    EXPECT_EQ(serve(path, script, set, withMemory).status, 200);
    // Everything the page took must be back once it has been served.
    EXPECT_EQ(memory.used(), 0u);
    // Lives until the end of the loop body. Its memory has to be free again by then, because the
    // next path starts with a request that must succeed.
    budget::Account hog(&memory, budget::Clock::now() + std::chrono::seconds(5));
    // Takes the whole budget, so the same request that was just served now finds nothing left.
    hog.Force(memory.total());
    const Served got = serve(path, script, set, withMemory);
    EXPECT_EQ(got.status, 503);
    EXPECT_EQ(got.body, std::string(budget::UnavailableText) + "\n");
    EXPECT_EQ(got.contentType, PlainText);
    EXPECT_EQ(got.retryAfter, "1");
  }
}

TEST(PageHandlerTest, TemplateFailureIsA500WithoutThePartialPage) {
  htmltemplate::Set failing;
  // The front page fails part-way; there is no article page at all.
  ASSERT_TRUE(failing
                  .Parse("home.html",
                         "{{define \"homeHTML\"}}partial {{index .articles 5}}"
                         "{{end}}")
                  .ok());
  struct Case {
    std::string path;
    // Only the beginning is compared; the rest is the template library's own wording.
    std::string bodyStart;
  };
  const Case cases[] = {
      {"/", "template: home.html:1:"},
      {"/42/clanak-42", "template: \"articleHTML\" is undefined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Script script;
    // With one article, index 5 is out of range. The template parses and then fails while running,
    // after "partial" has been printed.
    script.day.value = {article(1, "Jedan")};
    // The lookup succeeds, so the 500 can only come from the undefined template.
    script.article.value = article(42, "Cetrdeset dva");
    const Served got = serve(c.path, script, failing);
    EXPECT_EQ(got.status, 500);
    // rfind with position 0 tests for a prefix without searching the rest of the body.
    EXPECT_EQ(got.body.rfind(c.bodyStart, 0), 0u) << got.body;
    EXPECT_EQ(got.body.find("partial"), std::string::npos);
    EXPECT_EQ(got.contentType, PlainText);
  }
}

}  // namespace
}  // namespace server
