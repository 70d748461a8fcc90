// The life of one connection: read a request, run the handler, send its response, again while
// the connection may stay open, then close it gracefully.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "lib/httpd/conn.h"
#include "lib/httpd/httpd.h"

namespace httpd {

// Serves `conn` until it ends, listed in `registry` while it waits for a request or the rest of
// its header. `handler` and `options` outlive it.
boost::asio::awaitable<void> ServeConnection(std::shared_ptr<Conn> conn, const Handler& handler,
                                             const Options& options, Registry& registry);

}  // namespace httpd
