#include "internal/server/server.h"

#include <cstdlib>

#include "internal/server/articles.h"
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

}  // namespace server
