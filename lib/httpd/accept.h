// The accept loop: takes connections while fewer than the cap are open, backs off on errors that
// pass (out of descriptors, a connection aborted), and ends on a fatal one or a graceful stop.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>

#include "lib/httpd/conn.h"
#include "lib/httpd/httpd.h"
#include "lib/httpd/listener.h"
#include "lib/httpd/stop.h"

namespace httpd {

// Open connections at most for `options`: options.maxConnections, or else from the
// descriptor limit.
size_t ConnectionCap(const Options& options);
// The soft descriptor limit (RLIMIT_NOFILE), SIZE_MAX when none.
size_t DescriptorLimit();
// The descriptor limit that leaves room for `connections` with `threads` threads.
size_t DescriptorsFor(size_t connections, unsigned threads);

// Runs on the listening socket's context; every method is called there.
class AcceptLoop {
 public:
  AcceptLoop(asio::io_context& context, listener::Listening& listening, Census& census,
             Spawner& spawner);

  // Accepts until a fatal error, returned as its text, or Stop: "" then. On a graceful stop
  // (census.stopping) it closes the door (CloseDoor) before returning "".
  asio::awaitable<std::string> Run();
  // Makes Run return at once at its next step, without closing the door; from any thread.
  void Abandon() { abandoned_ = true; }
  // Cuts the back-off short: a connection closed while at the cap.
  void Wake() { backoff_.cancel(); }
  // For a graceful stop, once census.stopping is set: cuts short the wait for a connection or
  // for the back-off.
  void Interrupt();

 private:
  asio::awaitable<bool> waitBelowCap(std::chrono::milliseconds& delay);

  listener::Listening& listening_;
  Census& census_;
  Spawner& spawner_;
  asio::steady_timer backoff_;
  Clock::time_point lastPauseLog_;
  Clock::time_point lastClosingLog_;
  std::atomic<bool> abandoned_{false};
};

}  // namespace httpd
