#include "internal/server/server.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "lib/log/log.h"

namespace server {

router::Router CreateRoutes(Pages pages) {
  // Shared by the three routes' handlers, which the router keeps as long as it lives.
  const auto shared = std::make_shared<const Pages>(std::move(pages));
  using PageHandler =
      asio::awaitable<void> (*)(const Pages&, httpd::Request&, httpd::ResponseWriter&);
  const auto bind = [&shared](PageHandler handler) -> httpd::Handler {
    return [shared, handler](httpd::Request& r, httpd::ResponseWriter& w) {
      return handler(*shared, r, w);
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
