#include "internal/server/server.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

#include "internal/server/validators.h"
#include "lib/log/log.h"
#include "lib/offload/offload.h"

namespace server {
namespace {

using PageHandler = asio::awaitable<void> (*)(const Pages&, httpd::Request&,
                                              httpd::ResponseWriter&);

// Runs one page handler and gives its page the validator and the cache policy.
asio::awaitable<void> makePage(std::shared_ptr<const Pages> pages, PageHandler handler,
                               httpd::Request& r, httpd::ResponseWriter& w) {
  co_await handler(*pages, r, w);
  // The tag of a page of megabytes is a hash of all of them: not on an I/O thread.
  const std::function<void()> tag = [&w] { tagPage(w); };
  co_await offload::Run(w.Body().size(), tag);
}

// Makes the page, or shares the one being made for the same path, then answers a request
// whose If-None-Match names it.
asio::awaitable<void> servePage(std::shared_ptr<const Pages> pages, PageHandler handler,
                                httpd::Request& r, httpd::ResponseWriter& w) {
  // A page depends on its path and the moment alone; HEAD is GET without the body.
  if (pages->collapser && (r.method == "GET" || r.method == "HEAD")) {
    const httpd::Handler make = [pages, handler](httpd::Request& r, httpd::ResponseWriter& w) {
      return makePage(pages, handler, r, w);
    };
    const auto deadline =
        r.account ? r.account->deadline() : budget::Clock::now() + pages->patience;
    co_await pages->collapser->Serve(r.path, deadline, make, r, w);
  } else {
    co_await makePage(pages, handler, r, w);
  }
  answerConditional(r, w);
}

}  // namespace

router::Router CreateRoutes(Pages pages) {
  // Shared by the three routes' handlers, which the router keeps as long as it lives.
  const auto shared = std::make_shared<const Pages>(std::move(pages));
  const auto bind = [&shared](PageHandler handler) -> httpd::Handler {
    return [shared, handler](httpd::Request& r, httpd::ResponseWriter& w) {
      return servePage(shared, handler, r, w);
    };
  };
  router::Router routes;
  struct Entry {
    const char* pattern;
    PageHandler handler;
  };
  const Entry table[] = {
      {"/dan/{date}", dailyArticlesHandler},
      {"/{id:[0-9]+}/{slug}", articleHandler},
      {"/", rootHandler},
  };
  for (const Entry& e : table) {
    if (base::Error err = routes.Handle(e.pattern, bind(e.handler)); !err.ok()) {
      // The table is fixed in this file; a bad entry is a programming error.
      logging::Print(err.text());
      std::abort();
    }
  }
  return routes;
}

router::Router CreateRoutes() { return CreateRoutes(SitePages()); }

}  // namespace server
