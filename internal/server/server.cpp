#include "internal/server/server.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "internal/server/validators.h"
#include "lib/log/log.h"

namespace server {
namespace {

using PageHandler = asio::awaitable<void> (*)(const Pages&, httpd::Request&,
                                              httpd::ResponseWriter&);

// Runs one page handler, then gives its page the validator and the cache policy.
asio::awaitable<void> servePage(std::shared_ptr<const Pages> pages, PageHandler handler,
                                httpd::Request& r, httpd::ResponseWriter& w) {
  co_await handler(*pages, r, w);
  applyValidators(r, w);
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
