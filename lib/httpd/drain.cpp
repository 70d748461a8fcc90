#include "lib/httpd/drain.h"

#include <algorithm>

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace httpd {
namespace {

// Reads and drops the rest of the request's body. Counts bytes as sent, not body bytes, so
// that chunk extensions and trailers, which the parser buffers whole, are held to `limit` too.
asio::awaitable<Drained> drainBody(Conn& c, wire::RequestParser& parser, size_t limit) {
  size_t drained = 0;
  while (!parser.is_done()) {
    wire::error_code ec;
    if (c.buffer().size() > 0) {
      const size_t used = parser.Put(c.Buffered(), ec);
      c.buffer().consume(used);
      drained += used;
      if (ec && ec != wire::http::error::need_more) co_return Drained::malformed;
      if (!ec) continue;
    }
    if (drained + c.buffer().size() >= limit) co_return Drained::tooLong;
    if (!co_await c.ReadMore(limit - drained - c.buffer().size())) co_return Drained::failed;
  }
  co_return Drained::all;
}

// Whether the body the handler left unread is read and dropped before the answer: not a body
// held back for "100 Continue" (it never comes), nor one too late to wait for. (A declared
// length over the drain limit was refused with 413.)
bool worthDraining(const wire::RequestParser& parser, Clock::time_point readDeadline) {
  return !parser.expectContinue && Clock::now() < readDeadline;
}

}  // namespace

asio::awaitable<Drained> DropUnreadBody(Conn& c, wire::RequestParser& parser,
                                        Clock::time_point readDeadline,
                                        Clock::time_point writeDeadline) {
  if (!worthDraining(parser, readDeadline)) co_return Drained::skipped;
  c.Arm(std::min(readDeadline, writeDeadline));
  const Drained drained = co_await drainBody(c, parser, parser.drainLimit);
  c.Arm(writeDeadline);
  co_return drained;
}

}  // namespace httpd
