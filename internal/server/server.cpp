#include "internal/server/server.h"

#include <cstdlib>

#include "lib/log/log.h"

namespace server {

router::Router CreateRoutes() {
  router::Router routes;
  struct Entry {
    const char* pattern;
    httpd::Handler handler;
  };
  const Entry table[] = {
      {"/dan/{date}", dailyArticlesHandler},
      {"/{id:[0-9]+}/{slug}", articleHandler},
      {"/", rootHandler},
  };
  for (const Entry& e : table) {
    if (base::Error err = routes.Handle(e.pattern, e.handler); !err.ok()) {
      // The table is fixed in this file; a bad entry is a programming error.
      logging::Print(err.text());
      std::abort();
    }
  }
  return routes;
}

// Until the pages land these answer with an error response, so the routes can be exercised.
asio::awaitable<void> rootHandler(httpd::Request&, httpd::ResponseWriter& w) {
  httpd::Error(w, "not built yet", 500);
  co_return;
}

asio::awaitable<void> dailyArticlesHandler(httpd::Request&, httpd::ResponseWriter& w) {
  httpd::Error(w, "not built yet", 500);
  co_return;
}

asio::awaitable<void> articleHandler(httpd::Request&, httpd::ResponseWriter& w) {
  httpd::Error(w, "not built yet", 500);
  co_return;
}

}  // namespace server
