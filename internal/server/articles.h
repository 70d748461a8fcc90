// The three page handlers: the front page, the day pages and the article page, and what they
// reach outside the request.
#pragma once

#include <functional>
#include <memory>

#include "internal/server/dates.h"
#include "internal/server/store.h"
#include "lib/asio/asio.h"
#include "lib/base/base.h"
#include "lib/budget/budget.h"
#include "lib/htmltemplate/htmltemplate.h"
#include "lib/httpd/collapse.h"
#include "lib/httpd/httpd.h"

namespace server {

// What the page handlers use besides the request: the template set, a way to open the
// request's store, the clock and the local zone. SitePages() gives the site's own; tests give
// a fake store, fixed templates and a fixed clock.
struct Pages {
  // Executes "homeHTML" and "articleHTML"; must outlive every handler call.
  const htmltemplate::Set* templates = nullptr;
  // A new store for one request; its error text becomes the 500 response.
  std::function<base::Result<std::unique_ptr<ArticleStore>>()> openStore;
  std::function<base::Instant()> now = base::Now;
  ZoneFn zone = base::InLocalZone;
  // Whether "homeHTML" can print an article's Content; when it cannot, the day pages neither
  // fetch nor clean the bodies they list (on the front page that is most of the site's own work).
  bool listsPrintBodies = true;
  // The process's memory: what a page holds (rows, cleaned bodies, the page) is taken from it,
  // waited for until the request's deadline, and a page that cannot get it is a 503 with
  // Retry-After. Null: no limit. The request's account is the server's (Request::account);
  // without one a handler opens its own, waiting at most `patience`.
  budget::Budget* memory = nullptr;
  std::chrono::steady_clock::duration patience = std::chrono::seconds(10);
  // Readers of a page that is being made wait for it and share it (CreateRoutes). Null: each
  // request makes its own.
  std::shared_ptr<httpd::Collapser> collapser;
};

// The process's template set (templates()), the database store (OpenDatabaseStore), the wall
// clock, the process's local zone, `memory`, and pages shared by their readers while they are
// made.
Pages SitePages(budget::Budget* memory = nullptr);

// Each handler answers one request; `pages` must outlive the call.
//
// Today's articles (in the local zone), with links to yesterday and to "/".
asio::awaitable<void> rootHandler(const Pages& pages, httpd::Request& r, httpd::ResponseWriter& w);
// The articles of the day in the path variable "date" (YYYY-MM-DD), with links to the days
// around it; a date that cannot be read is a 404 with the reason, and opens no store.
asio::awaitable<void> dailyArticlesHandler(const Pages& pages, httpd::Request& r,
                                           httpd::ResponseWriter& w);
// The article of the path variables "id" and "slug", with links to its neighbours: 404 when
// no article has that id and slug, 500 when the store cannot answer.
asio::awaitable<void> articleHandler(const Pages& pages, httpd::Request& r,
                                     httpd::ResponseWriter& w);

}  // namespace server
