// The site: 127.0.0.1:8080, fixed settings, no arguments.
#include <chrono>
#include <csignal>
#include <cstdlib>

#include "internal/database/database.h"
#include "internal/server/server.h"
#include "internal/server/templates.h"
#include "lib/base/time.h"
#include "lib/httpd/httpd.h"
#include "lib/log/log.h"
#include "lib/pg/pg.h"

int main() {
  // A reader of standard output or error that goes away must not end the site.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread reads the local zone.
  base::NormalizeZoneSetting();
  // Before the threads that log: from here on, a stuck reader costs lines, never a thread.
  if (base::Error err = logging::StartWriters(); !err.ok()) {
    logging::Print(err.text());
    return EXIT_FAILURE;
  }

  // A site whose every page would fail is not started: no template, or one that cannot be read
  // or parsed, ends the process before it listens.
  if (base::Error err = server::LoadTemplates(); !err.ok()) {
    logging::Print(err.text());
    return EXIT_FAILURE;
  }
  // Only the password setting is read here; the database is first contacted by a page.
  if (base::Error err = database::LoadPasswordSetting(); !err.ok()) {
    logging::Print(err.text());
    return EXIT_FAILURE;
  }

  // Threads are made now: a shortage of them later fails a page, never the process.
  if (base::Error err = pg::StartResolver(); !err.ok()) {
    logging::Print(err.text());
    return EXIT_FAILURE;
  }

  const router::Router routes = server::CreateRoutes();

  httpd::Options options;
  options.address = "127.0.0.1";
  options.port = 8080;
  options.readTimeout = std::chrono::seconds(15);
  options.writeTimeout = std::chrono::seconds(15);
  options.idleTimeout = std::chrono::seconds(15);
  // Nothing is printed when listening starts.
  const std::string err = httpd::ListenAndServe(options, routes.AsHandler());
  logging::Print(err);
  return EXIT_FAILURE;
}
