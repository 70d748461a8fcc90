#include "lib/httpd/serve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>

#include "lib/httpd/drain.h"
#include "lib/httpd/stop.h"
#include "lib/httpd/thrown.h"
#include "lib/httpd/wire.h"
#include "lib/log/log.h"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace httpd {
namespace {

// A read buffer kept between requests at most this large; one grown past it by a large header
// is shrunk once the header has been parsed.
constexpr size_t LargeBuffer = 64 << 10;

// What an idle connection keeps to read its next request into: enough for the usual one (a
// browser's, or one relayed by a proxy), little enough that idle connections stay small.
// Reading into it at once, rather than waiting for the socket to be readable first, spares
// re-arming the socket's readiness in the kernel (an epoll_ctl) for every request.
constexpr size_t IdleBufferBytes = 1024;

// A response this small goes to the socket's buffer whole with the first write.
constexpr size_t SentAtOnce = 16 << 10;

// Header bytes past the first kilobyte of a connection's read buffer, taken from the memory
// budget as the buffer grows and given back as it shrinks.
class HeaderBytes {
 public:
  explicit HeaderBytes(budget::Budget* memory) : memory_(memory) {}
  ~HeaderBytes() { Release(0); }
  HeaderBytes(const HeaderBytes&) = delete;
  HeaderBytes& operator=(const HeaderBytes&) = delete;

  // Counts a buffer of `capacity` bytes; false when the budget has no room for its growth.
  bool Cover(size_t capacity) {
    const size_t want = capacity > IdleBufferBytes ? capacity - IdleBufferBytes : 0;
    if (!memory_ || want <= taken_) return true;
    if (!memory_->TakeHeaderBytes(want - taken_)) return false;
    taken_ = want;
    return true;
  }
  // Counts no more than a buffer of `capacity` bytes.
  void Release(size_t capacity) {
    const size_t keep = capacity > IdleBufferBytes ? capacity - IdleBufferBytes : 0;
    if (!memory_ || keep >= taken_) return;
    memory_->GiveHeaderBytes(taken_ - keep);
    taken_ = keep;
  }

 private:
  budget::Budget* memory_;
  size_t taken_ = 0;
};

// One request's parser and memory account, on the heap, so that the coroutine's frame stays
// small enough for Asio to recycle it.
struct Exchange {
  explicit Exchange(const Options& options) : parser(options) {}
  wire::RequestParser parser;
  std::optional<budget::Account> account;
};

// What the buffered bytes made of the request's header.
struct HeaderState {
  enum Kind { done, needMore, refused } kind;
  int status = 0;  // for refused: the status to refuse the request with
};

// Feeds the buffered bytes to the parser, consuming what it takes.
HeaderState parseHeader(Conn& c, wire::RequestParser& parser) {
  while (c.buffer().size() > 0) {
    wire::error_code ec;
    const size_t used = parser.Put(c.Buffered(), ec);
    c.buffer().consume(used);
    if (!ec && parser.is_header_done()) return {HeaderState::done};
    if (ec == wire::http::error::need_more) return {HeaderState::needMore};
    if (ec) return {HeaderState::refused, parser.RefusalStatus(ec)};
  }
  return {HeaderState::needMore};
}

// One log entry: the failure, then the stack where it was thrown.
void logFailure(const Conn& c, const std::exception& e) {
  logging::Printf("request from {} failed: {}\n{}", c.remote(), e.what(), ThrownStack(e));
}

// Runs the handler: the one exception boundary of a request. Returns whether its response may
// be sent (false: it threw, or the connection ended meanwhile).
asio::awaitable<bool> runHandler(Conn& c, const Handler& handler, Request& request,
                                 ResponseWriter& w) {
  bool ok = true;
  c.HandlerStarts();
  try {
    co_await handler(request, w);
  } catch (const boost::system::system_error& e) {
    ok = false;
    // A handler cancelled because its client is gone has not failed.
    if (!c.cancelled() || e.code() != asio::error::operation_aborted) logFailure(c, e);
  } catch (const std::exception& e) {
    ok = false;
    logFailure(c, e);
  } catch (...) {
    ok = false;
    logging::Printf("request from {} failed: unknown exception", c.remote());
  }
  c.HandlerEnds();
  if (c.cancelled()) {
    // The connection's coroutine goes on to close the socket; let it await again.
    co_await asio::this_coro::reset_cancellation_state();
    co_return false;
  }
  co_return ok && !c.timedOut();
}

// Gives back the large buffer a large header left behind, before the handler runs.
void releaseLargeBuffer(Conn& c) {
  if (c.buffer().capacity() > LargeBuffer && c.buffer().size() < LargeBuffer / 4) {
    c.buffer().shrink_to_fit();
  }
}

// Whether a response is still due: a page ready after its write deadline is not started. The
// timer cannot fire while the handler computes on this thread, so this reads the clock.
bool stillDue(const Conn& c, Clock::time_point writeDeadline) {
  return !c.timedOut() && Clock::now() < writeDeadline;
}

// Reads and answers one request whose first bytes have arrived. Returns whether the connection
// may carry another request.
asio::awaitable<bool> serveRequest(Conn& c, Registry& registry, HeaderBytes& header,
                                   const Handler& handler, const Options& options,
                                   Clock::time_point readDeadline) {
  const auto exchange = std::make_unique<Exchange>(options);
  wire::RequestParser& parser = exchange->parser;
  c.Arm(readDeadline);
  HeaderState parsed;
  while ((parsed = parseHeader(c, parser)).kind == HeaderState::needMore) {
    if (!co_await c.ReadMore()) co_return false;  // gone or timed out: no reply
    // A header that cannot have the memory for its bytes is refused, as one too large is.
    if (!header.Cover(c.buffer().capacity())) parsed = {HeaderState::refused, 503};
    if (parsed.kind == HeaderState::refused) break;
  }
  registry.Remove(c);  // no longer waiting: at the cap, others are closed first
  if (parsed.kind == HeaderState::refused) {
    c.Arm(Clock::now() + options.writeTimeout);
    co_await c.WriteAll(wire::Refusal(parsed.status, parser.request.method), {});
    co_return false;
  }

  releaseLargeBuffer(c);
  Request& request = parser.request;
  request.remoteAddr = c.remote();
  const wire::Verdict verdict = wire::CheckHeader(parser);
  const Clock::time_point writeDeadline = Clock::now() + options.writeTimeout;
  c.Arm(writeDeadline);
  if (verdict.kind == wire::Verdict::refuse) {
    co_await c.WriteAll(wire::Refusal(verdict.status, request.method), {});
    co_return false;
  }
  if (options.memory) {
    // Waiting for memory ends in time to send the refusal.
    exchange->account.emplace(options.memory, writeDeadline - options.writeTimeout / 7);
    request.account = &*exchange->account;
  }
  ResponseWriter w;
  if (verdict.kind == wire::Verdict::options) {
    w.SetHeader("Content-Length", "0");  // "OPTIONS *" is answered here
  } else if (!co_await runHandler(c, handler, request, w)) {
    co_return false;
  }
  // The handler's data is gone: only the response is left to hold until it is sent, and one
  // that the socket takes at once holds nothing for long.
  if (exchange->account) {
    exchange->account->Keep(w.body.capacity() > SentAtOnce ? w.body.capacity() : 0);
  }

  bool keepAlive = parser.keep_alive() && !c.Stopping();
  if (keepAlive && !parser.is_done()) {
    const Drained drained = co_await DropUnreadBody(c, parser, readDeadline, writeDeadline);
    if (drained == Drained::failed) co_return false;  // gone or timed out: no reply
    if (drained == Drained::malformed) {
      co_await c.WriteAll(wire::Refusal(400, request.method), {});
      co_return false;
    }
    keepAlive = drained == Drained::all;
  }
  if (!stillDue(c, writeDeadline)) co_return false;
  const std::string head = wire::ResponseHead(w, request.version, keepAlive);
  const bool withBody = request.method != "HEAD" && wire::StatusHasBody(w.status);
  // A client that does not read holds the write until its deadline: not the request with it.
  request = Request{};
  if (!co_await c.WriteAll(head, withBody ? w.Body() : std::string_view())) {
    co_return false;
  }
  co_return keepAlive && !c.timedOut();
}

// Readies a connection to wait for the first byte of its next request: with no more than a
// small buffer, and briefly when the server is stopping.
void prepareToWait(Conn& c, Clock::time_point deadline) {
  if (c.buffer().capacity() > IdleBufferBytes) c.buffer().shrink_to_fit();
  if (c.Stopping()) deadline = std::min(deadline, Clock::now() + StopGrace);
  c.Arm(deadline);
  c.SetIdle(true);
}

}  // namespace

asio::awaitable<void> ServeConnection(std::shared_ptr<Conn> conn, const Handler& handler,
                                      const Options& options, Registry& registry) {
  Conn& c = *conn;
  HeaderBytes header(options.memory);
  Clock::time_point start = Clock::now();
  registry.Add(c, start);
  bool first = true;
  for (;;) {
    if (c.buffer().size() == 0) {
      Clock::time_point deadline = start + options.readTimeout;
      if (!first) deadline = std::min(deadline, start + options.idleTimeout);
      prepareToWait(c, deadline);
      header.Release(c.buffer().capacity());
      auto [ec, n] = co_await c.socket().async_read_some(
          c.buffer().prepare(IdleBufferBytes),
          asio::bind_cancellation_slot(asio::cancellation_slot(),
                                       asio::as_tuple(asio::use_awaitable)));
      c.SetIdle(false);
      if (ec || c.timedOut()) break;
      c.buffer().commit(n);
    }
    if (!co_await serveRequest(c, registry, header, handler, options,
                               start + options.readTimeout)) {
      break;
    }
    start = Clock::now();
    registry.Add(c, start);
    first = false;
  }
  registry.Remove(c);
  if (c.socket().is_open()) co_await c.CloseGracefully();
  c.Disarm();
}

}  // namespace httpd
