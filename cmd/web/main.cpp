// The site: 127.0.0.1:8080 (or the socket systemd passes), fixed settings, no arguments.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "internal/database/database.h"
#include "internal/server/server.h"
#include "internal/server/templates.h"
#include "lib/base/time.h"
#include "lib/budget/budget.h"
#include "lib/httpd/httpd.h"
#include "lib/log/log.h"
#include "lib/offload/offload.h"
#include "lib/pg/pg.h"

namespace {

// The server the stop signals reach; null once it has finished.
std::mutex stoppingMutex;
httpd::Server* stoppable = nullptr;
// Set when a second signal dropped what was in flight.
std::atomic<bool> stoppedAtOnce{false};

// SIGTERM, SIGINT or SIGHUP stops gracefully (operators send HUP by habit, and a closed
// terminal sends it); a second one stops at once. The signals are blocked in every thread (the
// mask is inherited), so only this thread takes them.
void waitForStopSignals(sigset_t signals) {
  for (int round = 0; round < 2; ++round) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) return;
    std::lock_guard lock(stoppingMutex);
    if (stoppable == nullptr) return;
    if (round == 0) {
      stoppable->Shutdown();
    } else {
      stoppedAtOnce = true;
      stoppable->Stop();
    }
  }
}

// A descriptor 0, 1 or 2 closed at start would go to the first file the process opens (an
// epoll, an eventfd), and log lines with it; /dev/null takes its place.
void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, which is `fd` since the ones below it are open.
    const int opened = open("/dev/null", O_RDWR);
    if (opened > fd) {
      dup2(opened, fd);
      close(opened);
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

int fail(const base::Error& err) {
  logging::Print(err.text());
  return EXIT_FAILURE;
}

int run() {
  // Before any thread starts, so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // The user signals would end the process, and it has no use for them.
  std::signal(SIGUSR1, SIG_IGN);
  std::signal(SIGUSR2, SIG_IGN);
  raiseDescriptorLimit();
  // A reader of standard output or error that goes away must not end the site.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread reads the local zone.
  base::NormalizeZoneSetting();

  // In this order, each failure one log line and exit status 1:
  // - the log writers, before the threads that log: from here on, a stuck reader costs lines,
  //   never a thread;
  // - the templates: a site whose every page would fail is not started, so no template, or one
  //   that cannot be read or parsed, ends the process before it listens;
  // - the password setting, only read: the database is first contacted by a page;
  // - the resolver's thread and the threads for large pages, made now: a shortage of them later
  //   fails a page, never the process.
  for (base::Error (*step)() : {logging::StartWriters, server::LoadTemplates,
                                database::LoadPasswordSetting, pg::StartResolver, offload::Start}) {
    if (base::Error err = step(); !err.ok()) return fail(err);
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
  options.memory = &memory;
  httpd::Server server(options, routes.AsHandler());
  // Nothing is printed when listening starts.
  if (base::Error err = server.Listen(); !err.ok()) return fail(err);
  {
    std::lock_guard lock(stoppingMutex);
    stoppable = &server;
  }
  try {
    std::thread(waitForStopSignals, stopSignals).detach();
  } catch (const std::system_error& e) {
    return fail(base::Error::Failure(std::string("start the signal thread: ") + e.what()));
  }
  const base::Error err = server.Serve();
  {
    std::lock_guard lock(stoppingMutex);
    stoppable = nullptr;
  }
  if (!err.ok()) return fail(err);
  if (stoppedAtOnce) {
    return fail(
        base::Error::Failure("stopped at once by a second signal: requests in flight dropped"));
  }
  return EXIT_SUCCESS;
}

}  // namespace

int main() {
  // Before anything opens a file.
  fillStandardDescriptors();
  try {
    return run();
  } catch (const std::exception& e) {
    // Start-up short of memory, descriptors or tasks.
    return fail(base::Error::Failure(std::string("start: ") + e.what()));
  }
}
