// The site's route table on a port of one's choosing, for load and memory benchmarks:
//   http_bench_server PORT [pool] [THREADS]
// Each thread has its own io_context ("pool", the only mode, kept as an argument for scripts).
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
  if (argc > 3) options.threads = static_cast<unsigned>(std::atoi(argv[3]));
  logging::Print(httpd::ListenAndServe(options, routes.AsHandler()).text());
  return EXIT_FAILURE;
}
