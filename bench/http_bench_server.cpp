// The site's route table on a port of one's choosing, for load and memory benchmarks:
//   http_bench_server PORT [shared|pool] [THREADS]
// "pool" (the default) gives each thread its own io_context; "shared" runs one io_context on
// every thread.
#include <cstdlib>
#include <string>

#include "internal/server/server.h"
#include "lib/httpd/httpd.h"
#include "lib/log/log.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    logging::Print("usage: http_bench_server PORT [shared|pool] [THREADS]");
    return 2;
  }
  const router::Router routes = server::CreateRoutes();
  httpd::Options options;
  options.port = static_cast<uint16_t>(std::atoi(argv[1]));
  options.sharedContext = argc > 2 && std::string(argv[2]) == "shared";
  if (argc > 3) options.threads = static_cast<unsigned>(std::atoi(argv[3]));
  logging::Print(httpd::ListenAndServe(options, routes.AsHandler()));
  return EXIT_FAILURE;
}
