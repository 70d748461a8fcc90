#include "lib/httpd/accept.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "lib/log/log.h"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace httpd {
namespace {

using boost::system::error_code;
using listener::ErrorText;
constexpr auto Tuple = asio::as_tuple(asio::use_awaitable);

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// The accept loop's next pause: 5 ms at first, then doubling up to a second.
std::chrono::milliseconds nextBackoff(std::chrono::milliseconds delay) {
  return delay.count() == 0 ? std::chrono::milliseconds(5)
                            : std::min(delay * 2, std::chrono::milliseconds(1000));
}

// At the cap, how long a connection being closed to make room is waited for at most.
constexpr auto ClosingWait = std::chrono::milliseconds(100);

bool temporaryAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return ec.category() == asio::error::get_system_category();
    default:
      return false;
  }
}

}  // namespace

namespace {

// The descriptors the process keeps of its own: per thread an epoll, an eventfd and a timerfd,
// and some to spare for the log, the resolver and the listening socket.
size_t reserved(unsigned threads) { return 32 + 4 * size_t{threads}; }

}  // namespace

size_t DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return limit.rlim_cur;
}

// Of the descriptors beyond the reserve, an eighth stays free for the database sockets of the
// requests in flight.
size_t ConnectionCap(const Options& options) {
  if (options.maxConnections != 0) return options.maxConnections;
  const size_t limit = DescriptorLimit();
  if (limit == SIZE_MAX) return SIZE_MAX;
  const size_t reserve = reserved(options.threads);
  if (limit <= reserve + 8) return 1;
  return (limit - reserve) / 8 * 7;
}

size_t DescriptorsFor(size_t connections, unsigned threads) {
  return reserved(threads) + (connections + 6) / 7 * 8;
}

AcceptLoop::AcceptLoop(asio::io_context& context, listener::Listening& listening, Census& census,
                       Spawner& spawner)
    : listening_(listening), census_(census), spawner_(spawner), backoff_(context) {}

void AcceptLoop::Interrupt() {
  error_code ec;
  listening_.acceptor->cancel(ec);
  backoff_.cancel();
}

// Waits while the connections are at the cap. Once a new client knocks, closes the connection
// that has waited longest for a request or the rest of its header: clients holding connections
// open must not keep a new one waiting for their read time-out. Returns false when stopping
// meanwhile.
asio::awaitable<bool> AcceptLoop::waitBelowCap(std::chrono::milliseconds& delay) {
  while (census_.open.load(std::memory_order_relaxed) >= census_.cap) {
    if (census_.stopping) co_return false;
    auto [ec] = co_await listening_.acceptor->async_wait(asio::ip::tcp::acceptor::wait_read, Tuple);
    if (census_.stopping) co_return false;
    if (ec) break;  // for the accept to report
    census_.full = true;
    // A connection may have closed before the flag was up.
    if (census_.open.load(std::memory_order_relaxed) < census_.cap) {
      census_.full = false;
      break;
    }
    const bool closing = spawner_.CloseOldestWaiting();
    // Its close wakes the loop; the wait only bounds a close that did not happen (the
    // connection got busy meanwhile).
    const auto wait = closing ? ClosingWait : (delay = nextBackoff(delay));
    // At the cap this would print per accept.
    Clock::time_point& last = closing ? lastClosingLog_ : lastPauseLog_;
    if (const auto now = Clock::now(); now - last >= std::chrono::seconds(1)) {
      last = now;
      if (closing) {
        logging::Printf("accept: at the cap of {} connections; closing the one waiting longest",
                        census_.cap);
      } else {
        logging::Printf("accept paused: at the cap of {} connections, none waiting; retrying in {}",
                        census_.cap, durationText(wait));
      }
    }
    backoff_.expires_after(wait);
    co_await backoff_.async_wait(Tuple);
    census_.full = false;
  }
  co_return !census_.stopping;
}

asio::awaitable<std::string> AcceptLoop::Run() {
  asio::ip::tcp::acceptor& acceptor = *listening_.acceptor;
  auto delay = std::chrono::milliseconds(0);
  for (;;) {
    if (!co_await waitBelowCap(delay)) break;
    auto [ec, socket] =
        co_await acceptor.async_accept(spawner_.NextContext().get_executor(), Tuple);
    if (abandoned_) co_return "";
    if (!ec) {
      delay = std::chrono::milliseconds(0);
      spawner_.Start(std::move(socket));
      continue;
    }
    if (census_.stopping) break;
    if (!temporaryAcceptError(ec)) {
      co_return fmt::format("accept tcp {}: accept: {}", listening_.where, ErrorText(ec));
    }
    delay = nextBackoff(delay);
    logging::Printf("accept failed: {}; retrying in {}", ErrorText(ec), durationText(delay));
    backoff_.expires_after(delay);
    co_await backoff_.async_wait(Tuple);
  }
  co_await CloseDoor(listening_, spawner_, backoff_);
  co_return "";
}

}  // namespace httpd
