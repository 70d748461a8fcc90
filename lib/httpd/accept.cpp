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

// From the descriptor limit: the process keeps some descriptors of its own (per thread: epoll,
// eventfd, timerfd), and an eighth of the rest stays free for the database sockets of the
// requests in flight.
size_t ConnectionCap(const Options& options) {
  if (options.maxConnections != 0) return options.maxConnections;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const size_t reserve = 32 + 4 * size_t{options.threads};
  if (limit.rlim_cur <= reserve + 8) return 1;
  return (limit.rlim_cur - reserve) / 8 * 7;
}

AcceptLoop::AcceptLoop(asio::io_context& context, listener::Listening& listening, Census& census,
                       Spawner& spawner)
    : listening_(listening), census_(census), spawner_(spawner), backoff_(context) {}

void AcceptLoop::Interrupt() {
  error_code ec;
  listening_.acceptor->cancel(ec);
  backoff_.cancel();
}

// Waits while the connections are at the cap. Returns false when stopping meanwhile.
asio::awaitable<bool> AcceptLoop::waitBelowCap(std::chrono::milliseconds& delay) {
  while (census_.open.load(std::memory_order_relaxed) >= census_.cap) {
    if (census_.stopping) co_return false;
    delay = nextBackoff(delay);
    // Closing connections wake the loop early, so at the cap this would print per accept.
    if (const auto now = Clock::now(); now - lastPauseLog_ >= std::chrono::seconds(1)) {
      lastPauseLog_ = now;
      logging::Printf("accept paused: {} connections open, the most allowed; retrying in {}",
                      census_.open.load(std::memory_order_relaxed), durationText(delay));
    }
    census_.full = true;
    // A connection may have closed before the flag was up.
    if (census_.open.load(std::memory_order_relaxed) < census_.cap) {
      census_.full = false;
      break;
    }
    backoff_.expires_after(delay);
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
