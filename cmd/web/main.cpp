// The site: 127.0.0.1:8080, fixed settings, no arguments.
#include <chrono>
#include <cstdlib>

#include "internal/server/server.h"
#include "lib/httpd/httpd.h"
#include "lib/log/log.h"

int main() {
  // The logger needs no set-up: lib/log writes to standard error with the local time.

  // --- template set: built here, before the route table, once the template issue lands ---

  const router::Router routes = server::CreateRoutes();

  httpd::Options options;
  options.address = "127.0.0.1";
  options.port = 8080;
  options.readTimeout = std::chrono::seconds(15);
  options.writeTimeout = std::chrono::seconds(15);
  options.idleTimeout = std::chrono::seconds(15);
  // Nothing is printed when listening starts, and nothing contacts the database here.
  const std::string err = httpd::ListenAndServe(options, routes.AsHandler());
  logging::Print(err);
  return EXIT_FAILURE;
}
