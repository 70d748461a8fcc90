// The body drain: the request body a handler left unread is read and dropped, when that is
// worth it, so that the connection can carry the next request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/httpd/conn.h"
#include "lib/httpd/wire.h"

namespace httpd {

enum class Drained {
  all,        // the body is read: the connection may stay open
  skipped,    // not worth reading (held back for "100 Continue", or its read deadline passed)
  tooLong,    // more than the drain limit
  malformed,  // its framing is broken: answer 400
  failed,     // the connection failed or timed out meanwhile: no reply
};

// Reads and drops the rest of the body of the request `parser` holds, within `readDeadline`
// and `writeDeadline` and the drain limit (bytes as sent, chunk lines and trailers included);
// leaves `c` armed with `writeDeadline`.
boost::asio::awaitable<Drained> DropUnreadBody(Conn& c, wire::RequestParser& parser,
                                               Clock::time_point readDeadline,
                                               Clock::time_point writeDeadline);

}  // namespace httpd
