// The graceful stop's part on the connections and the listening socket: the door closes
// without dropping the connections that already knocked, and idle connections get a short
// grace for one more request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "lib/httpd/conn.h"
#include "lib/httpd/listener.h"

namespace httpd {

// On a graceful stop an idle connection may still bring one request in this long: a client
// that sends its next request the moment it has the last response gets it answered.
constexpr auto StopGrace = std::chrono::milliseconds(100);

// Closes the listening socket. A socket of our own first gives what the kernel queued for it to
// `spawner`, since closing it would reset those connections; a systemd socket keeps them for
// the next process. `timer` is on the listening socket's context.
asio::awaitable<void> CloseDoor(listener::Listening& listening, Spawner& spawner,
                                asio::steady_timer& timer);

// Gives the idle connections of `registry` StopGrace to bring their next request; call on the
// registry's thread.
void EndIdleConnections(Registry& registry);

}  // namespace httpd
