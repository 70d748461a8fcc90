// The site: 127.0.0.1:8080 (or the socket systemd passes), fixed settings, no arguments.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/database/database.h"
#include "internal/server/server.h"
#include "internal/server/templates.h"
#include "lib/base/time.h"
#include "lib/budget/budget.h"
#include "lib/httpd/httpd.h"
#include "lib/log/log.h"
#include "lib/pg/pg.h"

namespace {

// The server the stop signals reach; null once it has finished.
std::mutex stoppingMutex;
httpd::Server* stoppable = nullptr;

// SIGTERM or SIGINT stops gracefully; a second one stops at once. The signals are blocked in
// every thread (the mask is inherited), so only this thread takes them.
void waitForStopSignals(sigset_t signals) {
  for (int round = 0; round < 2; ++round) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) return;
    std::lock_guard lock(stoppingMutex);
    if (stoppable == nullptr) return;
    if (round == 0) {
      stoppable->Shutdown();
    } else {
      stoppable->Stop();
    }
  }
}

// The connection cap follows the descriptor limit; the soft limit of 1024 is kept for
// programs that use select(2), which this one does not.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main() {
  // Before any thread starts, so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  raiseDescriptorLimit();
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

  // What request data may take of the memory this process may use.
  budget::Budget memory(budget::BudgetFor(budget::ProcessLimit()));
  const router::Router routes = server::CreateRoutes(server::SitePages(&memory));

  httpd::Options options;
  options.address = "127.0.0.1";
  options.port = 8080;
  options.systemdSocket = true;
  options.readTimeout = std::chrono::seconds(15);
  options.writeTimeout = std::chrono::seconds(15);
  options.idleTimeout = std::chrono::seconds(15);
  httpd::Server server(options, routes.AsHandler());
  // Nothing is printed when listening starts.
  if (std::string err = server.Listen(); !err.empty()) {
    logging::Print(err);
    return EXIT_FAILURE;
  }
  {
    std::lock_guard lock(stoppingMutex);
    stoppable = &server;
  }
  std::thread(waitForStopSignals, stopSignals).detach();
  const std::string err = server.Serve();
  {
    std::lock_guard lock(stoppingMutex);
    stoppable = nullptr;
  }
  if (!err.empty()) {
    logging::Print(err);
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
