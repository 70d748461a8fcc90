#include "lib/httpd/stop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace httpd {
namespace {

// How long handshakes already under way get to reach the accept queue.
constexpr auto HandshakeGrace = std::chrono::milliseconds(20);

}  // namespace

asio::awaitable<void> CloseDoor(listener::Listening& listening, Spawner& spawner,
                                asio::steady_timer& timer) {
  asio::ip::tcp::acceptor& acceptor = *listening.acceptor;
  boost::system::error_code ec;
  if (!listening.fromSystemd) {
    const bool refusing = listener::RefuseNewConnections(acceptor);
    acceptor.non_blocking(true, ec);
    // Once now, and once more after the handshakes under way have had time to complete.
    for (int pass = 0;; ++pass) {
      for (;;) {
        asio::ip::tcp::socket socket(spawner.NextContext());
        acceptor.accept(socket, ec);
        if (ec) break;
        spawner.Start(std::move(socket));
      }
      if (!refusing || pass == 1) break;
      timer.expires_after(HandshakeGrace);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  acceptor.close(ec);
}

void EndIdleConnections(Registry& registry) {
  const auto end = Clock::now() + StopGrace;
  registry.ForEach([end](Conn& c) {
    if (c.idle()) c.Arm(end);
  });
}

}  // namespace httpd
