// The listening socket: bound here, or passed by systemd; and closing its door on a graceful
// stop without dropping the connections that already knocked.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <string>

#include "lib/httpd/httpd.h"

namespace httpd::listener {

struct Listening {
  std::optional<asio::ip::tcp::acceptor> acceptor;
  bool fromSystemd = false;  // the socket belongs to systemd too: leave its queue alone
  std::string where;         // "127.0.0.1:8080", for error texts
};

// Takes the socket systemd passed when `options.systemdSocket` and the environment names this
// process, else binds options.address:options.port with SO_REUSEADDR and the largest backlog.
// A passed socket must listen on a loopback address. Returns "" or the error text, e.g.
// "listen tcp 127.0.0.1:8080: bind: address already in use",
// "listen: socket from systemd (fd 3): not a listening TCP socket" or
// "listen: socket from systemd (fd 3) on 0.0.0.0:8080: not a loopback address".
std::string Open(const Options& options, asio::io_context& context, Listening* out);

// Makes the kernel drop new connection attempts (their SYNs; clients retry them in a second)
// while handshakes already under way still complete into the accept queue. Returns false when
// the socket does not allow it.
bool RefuseNewConnections(asio::ip::tcp::acceptor& acceptor);

// An endpoint as "127.0.0.1:8080", or "[::1]:8080" for IPv6.
std::string EndpointText(const asio::ip::tcp::endpoint& e);

// An error's text as the C library words it, lower case: "address already in use".
std::string ErrorText(const boost::system::error_code& ec);

}  // namespace httpd::listener
