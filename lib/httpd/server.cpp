// The accept loop, one coroutine per connection, and the graceful stop.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "lib/httpd/httpd.h"
#include "lib/httpd/listener.h"
#include "lib/httpd/wire.h"
#include "lib/log/log.h"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace httpd {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using listener::EndpointText;
using listener::ErrorText;
constexpr auto Tuple = asio::as_tuple(asio::use_awaitable);
// For the connection's own socket operations: the cancellation slot of its coroutine is for
// the handler's work, and leaving it out of these saves attaching it to every one.
auto ownOp() { return asio::bind_cancellation_slot(asio::cancellation_slot(), Tuple); }

// How long a closing connection keeps reading what the client still sends, so that the
// kernel does not answer it with a reset that destroys our last response.
constexpr auto LingerTime = std::chrono::milliseconds(500);
// On a graceful stop an idle connection may still bring one request in this long: a client
// that sends its next request the moment it has the last response gets it answered.
constexpr auto StopGrace = std::chrono::milliseconds(100);
// A read buffer kept between requests at most this large; one grown past it by a large header
// is shrunk once the header has been parsed.
constexpr size_t LargeBuffer = 64 << 10;
// On a graceful stop, how long handshakes already under way get to reach the accept queue.
constexpr auto HandshakeGrace = std::chrono::milliseconds(20);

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

// The open connections as the accept loop counts them, across threads.
struct Census {
  std::atomic<size_t> open{0};
  size_t cap = 0;
  std::atomic<bool> stopping{false};  // graceful stop under way
  // Set while the accept loop waits for a connection to close; a closing one then wakes it.
  std::atomic<bool> full{false};
  std::function<void()> wakeAcceptor;
};

struct Conn;

// The live connections of one thread; touched only on that thread.
struct Registry {
  Conn* head = nullptr;
};

// One connection: its socket, a read buffer that is small while idle, and one timer that
// enforces whichever deadline is current by closing the socket. Deadlines mostly move later
// (each request pushes them on), so the timer is only re-armed when one moves earlier or when
// it fires before the current deadline: a busy connection costs no timer work per request.
// While a handler runs, the socket is watched for the client going away; that, or the timer
// firing, emits `cancel`, the cancellation slot the connection's coroutine runs with.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(tcp::socket s, asio::io_context& ctx, Census& c)
      : socket(std::move(s)), timer(ctx), context(ctx), census(c) {
    census.open.fetch_add(1, std::memory_order_relaxed);
  }
  ~Conn() {
    census.open.fetch_sub(1, std::memory_order_relaxed);
    if (census.full.exchange(false)) census.wakeAcceptor();
  }

  void Arm(Clock::time_point when) {
    deadline = when;
    if (!timerPending || when < timerExpiry) startTimer(when);
  }
  void Disarm() {
    ++generation;
    timerPending = false;
    timer.cancel();
  }

  // Ends the running handler's work, once.
  void CancelHandler() {
    if (!inHandler || cancelled) return;
    cancelled = true;
    cancel.emit(asio::cancellation_type::terminal);
  }

  // Watches the socket for the end of the connection while the handler runs: the client
  // closing or resetting it. Bytes of a pipelined request end the watch instead. The watch
  // starts only once the handler has given its thread back: most pages never do, and for
  // them a wait started and cancelled would cost a sixth of the request.
  void WatchForHangUp() {
    const uint32_t mine = ++watchGeneration;
    asio::post(context, [self = shared_from_this(), mine] {
      if (mine == self->watchGeneration && self->inHandler) self->startWatch(mine);
    });
  }
  void StopWatching() {
    ++watchGeneration;
    if (!watching) return;
    watching = false;
    watchStop.emit(asio::cancellation_type::terminal);
  }

  void Register(Registry& r) {
    registry = &r;
    next = r.head;
    if (next) next->prev = this;
    r.head = this;
  }
  void Unregister() {
    if (!registry) return;
    if (prev)
      prev->next = next;
    else
      registry->head = next;
    if (next) next->prev = prev;
    registry = nullptr;
  }

  tcp::socket socket;
  asio::steady_timer timer;
  asio::io_context& context;  // the socket's
  Census& census;
  boost::beast::flat_buffer buffer;
  std::string remote;
  Clock::time_point deadline;
  Clock::time_point timerExpiry;
  uint32_t generation = 0;
  bool timerPending = false;
  bool timedOut = false;
  bool idle = false;  // waiting for the first byte of a request
  asio::cancellation_signal cancel;
  asio::cancellation_signal watchStop;
  uint32_t watchGeneration = 0;
  bool watching = false;
  bool inHandler = false;
  bool cancelled = false;
  Registry* registry = nullptr;
  Conn* prev = nullptr;
  Conn* next = nullptr;

 private:
  void startWatch(uint32_t mine) {
    watching = true;
    socket.async_wait(
        tcp::socket::wait_read,
        asio::bind_cancellation_slot(watchStop.slot(), [self = shared_from_this(),
                                                        mine](const error_code& ec) {
          if (mine != self->watchGeneration) return;  // stopped
          self->watching = false;
          if (!ec) {
            char byte;
            const ssize_t n = recv(self->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) return;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
              self->startWatch(mine);
              return;
            }
          }
          self->CancelHandler();
        }));
  }

  void startTimer(Clock::time_point when) {
    const uint32_t mine = ++generation;
    timerPending = true;
    timerExpiry = when;
    timer.expires_at(when);
    timer.async_wait([self = shared_from_this(), mine](const error_code& ec) {
      if (mine != self->generation) return;  // replaced by a later arming
      self->timerPending = false;
      if (ec) return;
      if (Clock::now() < self->deadline) {
        self->startTimer(self->deadline);
        return;
      }
      self->timedOut = true;
      error_code ignored;
      self->socket.close(ignored);
      self->CancelHandler();
    });
  }
};

// Reads at most `most` bytes more into the buffer.
asio::awaitable<bool> readMore(Conn& c, size_t most = SIZE_MAX) {
  auto space = c.buffer.prepare(
      std::min(most, std::max<size_t>(4096, c.buffer.capacity() - c.buffer.size())));
  auto [ec, n] = co_await c.socket.async_read_some(space, ownOp());
  if (ec) co_return false;
  c.buffer.commit(n);
  co_return true;
}

std::string_view bufferText(const boost::beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}

// Writes `head` and `body` and reports whether all of it went out.
// Most responses fit the socket's send buffer: one non-blocking write sends them at once,
// where an asynchronous one would queue its completion and cost the thread another turn of
// its event loop (and an epoll_wait) before the connection reads on.
asio::awaitable<bool> writeAll(Conn& c, std::string_view head, std::string_view body) {
  std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(body)};
  error_code ec = asio::error::would_block;
  const size_t sent = c.socket.non_blocking() ? c.socket.write_some(buffers, ec) : 0;
  if (ec && ec != asio::error::would_block) co_return false;
  if (sent == head.size() + body.size()) co_return true;
  if (sent < head.size()) {
    buffers[0] = asio::buffer(head.substr(sent));
  } else {
    buffers[0] = asio::const_buffer();
    buffers[1] = asio::buffer(body.substr(sent - head.size()));
  }
  auto [ec2, n] = co_await asio::async_write(c.socket, buffers, ownOp());
  co_return !ec2;
}

// Shuts our side, then reads and drops what the client still sends for a short while.
asio::awaitable<void> closeGracefully(Conn& c) {
  error_code ec;
  c.buffer.clear();
  c.buffer.shrink_to_fit();  // a connection on its way out holds no more than a small buffer
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    c.Arm(Clock::now() + LingerTime);
    for (;;) {
      c.buffer.clear();
      if (!co_await readMore(c, 4096)) break;
    }
  }
  c.Disarm();
  c.socket.close(ec);
}

// What parseHeader found: the header complete, more bytes needed, or else the status to refuse
// the request with.
constexpr int HeaderDone = 0;
constexpr int NeedMore = -1;

// Feeds the buffered bytes to the parser, consuming what it takes.
int parseHeader(Conn& c, wire::RequestParser& parser) {
  while (c.buffer.size() > 0) {
    error_code ec;
    const size_t used = parser.Put(bufferText(c.buffer), ec);
    c.buffer.consume(used);
    if (!ec && parser.is_header_done()) return HeaderDone;
    if (ec == wire::http::error::need_more) return NeedMore;
    if (ec) return parser.RefusalStatus(ec);
  }
  return NeedMore;
}

// Runs the handler: the one exception boundary of a request. Returns whether its response may
// be sent (false: it threw, or the connection ended meanwhile).
asio::awaitable<bool> runHandler(Conn& c, const Handler& handler, Request& request,
                                 ResponseWriter& w) {
  bool ok = true;
  c.inHandler = true;
  c.WatchForHangUp();
  try {
    co_await handler(request, w);
  } catch (const boost::system::system_error& e) {
    ok = false;
    // A handler cancelled because its client is gone has not failed.
    if (!c.cancelled || e.code() != asio::error::operation_aborted) {
      logging::Printf("request from {} failed: {}", c.remote, e.what());
    }
  } catch (const std::exception& e) {
    ok = false;
    logging::Printf("request from {} failed: {}", c.remote, e.what());
  } catch (...) {
    ok = false;
    logging::Printf("request from {} failed: unknown exception", c.remote);
  }
  c.inHandler = false;
  c.StopWatching();
  if (c.cancelled) {
    // The connection's coroutine goes on to close the socket; let it await again.
    co_await asio::this_coro::reset_cancellation_state();
    co_return false;
  }
  co_return ok && !c.timedOut;
}

enum class Drained { all, tooLong, malformed, failed };

// Reads and drops the rest of the request's body. Counts bytes as sent, not body bytes, so
// that chunk extensions and trailers, which the parser buffers whole, are held to `limit` too.
asio::awaitable<Drained> drainBody(Conn& c, wire::RequestParser& parser, size_t limit) {
  size_t drained = 0;
  while (!parser.is_done()) {
    error_code ec;
    if (c.buffer.size() > 0) {
      const size_t used = parser.Put(bufferText(c.buffer), ec);
      c.buffer.consume(used);
      drained += used;
      if (ec && ec != wire::http::error::need_more) co_return Drained::malformed;
      if (!ec) continue;
    }
    if (drained + c.buffer.size() >= limit) co_return Drained::tooLong;
    if (!co_await readMore(c, limit - drained - c.buffer.size())) co_return Drained::failed;
  }
  co_return Drained::all;
}

// Whether the body the handler left unread is read and dropped before the answer, so that the
// connection can stay open: not a body held back for "100 Continue" (it never comes), nor one
// too late to wait for. (A declared length over the drain limit was refused with 413.)
bool worthDraining(const wire::RequestParser& parser, Clock::time_point readDeadline) {
  return !parser.expectContinue && Clock::now() < readDeadline;
}

// Reads and drops the body the handler left unread, when that is worth it, so that the
// connection can stay open: Drained::all then, tooLong when it is not worth it.
asio::awaitable<Drained> dropUnreadBody(Conn& c, wire::RequestParser& parser,
                                        const Options& options, Clock::time_point readDeadline,
                                        Clock::time_point writeDeadline) {
  if (!worthDraining(parser, readDeadline)) co_return Drained::tooLong;
  c.Arm(std::min(readDeadline, writeDeadline));
  const Drained drained = co_await drainBody(c, parser, options.drainLimit);
  c.Arm(writeDeadline);
  co_return drained;
}

// Gives back the large buffer a large header left behind, before the handler runs.
void releaseLargeBuffer(Conn& c) {
  if (c.buffer.capacity() > LargeBuffer && c.buffer.size() < LargeBuffer / 4) {
    c.buffer.shrink_to_fit();
  }
}

// Whether a response is still due: a page ready after its write deadline is not started. The
// timer cannot fire while the handler computes on this thread, so this reads the clock.
bool stillDue(const Conn& c, Clock::time_point writeDeadline) {
  return !c.timedOut && Clock::now() < writeDeadline;
}

// Reads and answers one request whose first bytes have arrived. Returns whether the connection
// may carry another request.
asio::awaitable<bool> serveRequest(Conn& c, const Handler& handler, const Options& options,
                                   Clock::time_point readDeadline) {
  // On the heap, so that the coroutine's frame stays small enough for Asio to recycle it.
  const auto parserBox = std::make_unique<wire::RequestParser>(options);
  wire::RequestParser& parser = *parserBox;
  c.Arm(readDeadline);
  int parsed;
  while ((parsed = parseHeader(c, parser)) == NeedMore) {
    if (!co_await readMore(c)) co_return false;  // gone or timed out: no reply
  }
  if (parsed != HeaderDone) {
    c.Arm(Clock::now() + options.writeTimeout);
    co_await writeAll(c, wire::Refusal(parsed), {});
    co_return false;
  }

  releaseLargeBuffer(c);
  Request& request = parser.request;
  request.remoteAddr = c.remote;
  const int refused = wire::CheckHeader(parser);
  const Clock::time_point writeDeadline = Clock::now() + options.writeTimeout;
  c.Arm(writeDeadline);
  if (refused != 0 && refused != 200) {
    co_await writeAll(c, wire::Refusal(refused), {});
    co_return false;
  }
  ResponseWriter w;
  if (refused == 200) {
    w.SetHeader("Content-Length", "0");  // "OPTIONS *" is answered here
  } else if (!co_await runHandler(c, handler, request, w)) {
    co_return false;
  }

  bool keepAlive = parser.keep_alive() && !c.census.stopping.load(std::memory_order_relaxed);
  if (keepAlive && !parser.is_done()) {
    const Drained drained =
        co_await dropUnreadBody(c, parser, options, readDeadline, writeDeadline);
    if (drained == Drained::failed) co_return false;  // gone or timed out: no reply
    if (drained == Drained::malformed) {
      co_await writeAll(c, wire::Refusal(400), {});
      co_return false;
    }
    keepAlive = drained == Drained::all;
  }
  if (!stillDue(c, writeDeadline)) co_return false;
  const std::string head = wire::ResponseHead(w, request.version, keepAlive);
  const bool withBody = request.method != "HEAD" && wire::StatusHasBody(w.status);
  // A client that does not read holds the write until its deadline: not the request with it.
  request = Request{};
  if (!co_await writeAll(c, head, withBody ? std::string_view(w.body) : std::string_view())) {
    co_return false;
  }
  co_return keepAlive && !c.timedOut;
}

// What an idle connection keeps to read its next request into: enough for the usual one (a
// browser's, or one relayed by a proxy), little enough that idle connections stay small.
// Reading into it at once, rather than waiting for the socket to be readable first, spares
// re-arming the socket's readiness in the kernel (an epoll_ctl) for every request.
constexpr size_t IdleBufferBytes = 1024;

// Readies a connection to wait for the first byte of its next request: with no more than a
// small buffer, and briefly when the server is stopping.
void prepareToWait(Conn& c, Clock::time_point deadline) {
  if (c.buffer.capacity() > IdleBufferBytes) c.buffer.shrink_to_fit();
  if (c.census.stopping.load(std::memory_order_relaxed)) {
    deadline = std::min(deadline, Clock::now() + StopGrace);
  }
  c.Arm(deadline);
  c.idle = true;
}

asio::awaitable<void> serveConnection(std::shared_ptr<Conn> conn, const Handler& handler,
                                      const Options& options, Registry& registry) {
  Conn& c = *conn;
  c.Register(registry);
  Clock::time_point start = Clock::now();
  bool first = true;
  for (;;) {
    if (c.buffer.size() == 0) {
      Clock::time_point deadline = start + options.readTimeout;
      if (!first) deadline = std::min(deadline, start + options.idleTimeout);
      prepareToWait(c, deadline);
      auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(IdleBufferBytes), ownOp());
      c.idle = false;
      if (ec || c.timedOut) break;
      c.buffer.commit(n);
    }
    if (!co_await serveRequest(c, handler, options, start + options.readTimeout)) break;
    start = Clock::now();
    first = false;
  }
  c.Unregister();
  if (c.socket.is_open()) co_await closeGracefully(c);
  c.Disarm();
}

// Open connections at most, from the descriptor limit: the process keeps some descriptors of
// its own (per thread: epoll, eventfd, timerfd), and an eighth of the rest stays free for the
// database sockets of the requests in flight.
size_t connectionCap(const Options& options) {
  if (options.maxConnections != 0) return options.maxConnections;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const size_t reserve = 32 + 4 * size_t{options.threads};
  if (limit.rlim_cur <= reserve + 8) return 1;
  return (limit.rlim_cur - reserve) / 8 * 7;
}

}  // namespace

struct Server::State {
  Options options;
  Handler handler;
  Census census;
  std::vector<Registry> registries;  // outlive the contexts, whose destruction ends coroutines
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  listener::Listening listening;
  std::optional<asio::steady_timer> backoff;
  std::atomic<size_t> next{0};
  std::string fatal;
  std::atomic<bool> stopped{false};
  Clock::time_point lastPauseLog;

  asio::io_context& acceptContext() { return *contexts.front(); }
  tcp::acceptor& acceptor() { return *listening.acceptor; }

  void StopAll() {
    for (auto& ctx : contexts) ctx->stop();
  }

  void Fail(std::string text) {
    fatal = std::move(text);
    StopAll();
  }

  void StartConnection(tcp::socket socket) {
    const size_t i = next++ % contexts.size();
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);  // writeAll's first write must not block
    auto conn = std::make_shared<Conn>(std::move(socket), *contexts[i], census);
    auto remote = conn->socket.remote_endpoint(ignored);
    conn->remote = ignored ? std::string("unknown") : EndpointText(remote);
    asio::co_spawn(conn->socket.get_executor(),
                   serveConnection(conn, handler, options, registries[i]),
                   asio::bind_cancellation_slot(conn->cancel.slot(), [conn](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       logging::Printf("connection failed: {}", x.what());
                     } catch (...) {
                     }
                   }));
  }

  // Waits while the connections are at the cap. Returns false when stopping meanwhile.
  asio::awaitable<bool> WaitBelowCap(std::chrono::milliseconds& delay) {
    while (census.open.load(std::memory_order_relaxed) >= census.cap) {
      if (census.stopping) co_return false;
      delay = nextBackoff(delay);
      // Closing connections wake the loop early, so at the cap this would print per accept.
      if (const auto now = Clock::now(); now - lastPauseLog >= std::chrono::seconds(1)) {
        lastPauseLog = now;
        logging::Printf("accept paused: {} connections open, the most allowed; retrying in {}",
                        census.open.load(std::memory_order_relaxed), durationText(delay));
      }
      census.full = true;
      // A connection may have closed before the flag was up.
      if (census.open.load(std::memory_order_relaxed) < census.cap) {
        census.full = false;
        break;
      }
      backoff->expires_after(delay);
      co_await backoff->async_wait(Tuple);
      census.full = false;
    }
    co_return !census.stopping;
  }

  asio::awaitable<void> AcceptLoop() {
    auto delay = std::chrono::milliseconds(0);
    for (;;) {
      if (!co_await WaitBelowCap(delay)) break;
      asio::io_context& target = *contexts[next % contexts.size()];
      auto [ec, socket] = co_await acceptor().async_accept(target.get_executor(), Tuple);
      if (stopped) co_return;
      if (!ec) {
        delay = std::chrono::milliseconds(0);
        StartConnection(std::move(socket));
        continue;
      }
      if (census.stopping) break;
      if (!temporaryAcceptError(ec)) {
        Fail(fmt::format("accept tcp {}: accept: {}", listening.where, ErrorText(ec)));
        co_return;
      }
      delay = nextBackoff(delay);
      logging::Printf("accept failed: {}; retrying in {}", ErrorText(ec), durationText(delay));
      backoff->expires_after(delay);
      co_await backoff->async_wait(Tuple);
    }
    co_await FinishAccepting();
  }

  // The door closes: a socket of our own first takes what the kernel queued for it, since
  // closing it would reset those connections; a systemd socket keeps them for the next process.
  asio::awaitable<void> FinishAccepting() {
    error_code ec;
    if (!listening.fromSystemd) {
      const bool refusing = listener::RefuseNewConnections(acceptor());
      acceptor().non_blocking(true, ec);
      // Once now, and once more after the handshakes under way have had time to complete.
      for (int pass = 0;; ++pass) {
        for (;;) {
          tcp::socket socket(*contexts[next % contexts.size()]);
          acceptor().accept(socket, ec);
          if (ec) break;
          StartConnection(std::move(socket));
        }
        if (!refusing || pass == 1) break;
        backoff->expires_after(HandshakeGrace);
        co_await backoff->async_wait(Tuple);
      }
    }
    acceptor().close(ec);
    // Idle connections get their grace; busy ones end after their response.
    for (size_t i = 0; i < contexts.size(); ++i) {
      asio::post(*contexts[i], [registry = &registries[i]] {
        const auto end = Clock::now() + StopGrace;
        for (Conn* c = registry->head; c != nullptr; c = c->next) {
          if (c->idle) c->Arm(end);
        }
      });
    }
    for (auto& guard : guards) guard.reset();
  }
};

Server::Server(Options options, Handler handler) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  s.handler = std::move(handler);
  unsigned n = s.options.threads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  s.options.threads = n;
  s.census.cap = connectionCap(s.options);
  s.registries.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    s.contexts.push_back(std::make_unique<asio::io_context>(1));
    // Asio makes a context's reactor (an epoll and an eventfd) on first use; making it now
    // keeps a later shortage of descriptors from throwing out of the accept loop.
    tcp::socket socket(*s.contexts.back());
    asio::steady_timer timer(*s.contexts.back());
  }
  s.backoff.emplace(s.acceptContext());
  s.census.wakeAcceptor = [&s] { asio::post(s.acceptContext(), [&s] { s.backoff->cancel(); }); };
}

Server::~Server() = default;

std::string Server::Listen() {
  State& s = *state_;
  return listener::Open(s.options, s.acceptContext(), &s.listening);
}

uint16_t Server::port() const {
  error_code ec;
  const auto& acceptor = state_->listening.acceptor;
  return acceptor && acceptor->is_open() ? acceptor->local_endpoint(ec).port() : 0;
}

std::string Server::Serve() {
  State& s = *state_;
  if (!s.listening.acceptor) return "serve: not listening";
  for (auto& ctx : s.contexts) s.guards.push_back(asio::make_work_guard(*ctx));
  asio::co_spawn(s.acceptContext(), s.AcceptLoop(), [&s](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      s.Fail(fmt::format("accept tcp {}: {}", s.listening.where, x.what()));
    } catch (...) {
      s.Fail(fmt::format("accept tcp {}: unknown exception", s.listening.where));
    }
  });
  std::vector<std::thread> threads;
  for (size_t i = 1; i < s.contexts.size(); ++i) {
    threads.emplace_back([ctx = s.contexts[i].get()] { ctx->run(); });
  }
  s.contexts.front()->run();
  for (auto& t : threads) t.join();
  s.census.full = false;  // connections destroyed from here on have no accept loop to wake
  return s.fatal;
}

void Server::Shutdown() {
  State& s = *state_;
  if (s.census.stopping.exchange(true)) return;
  asio::post(s.acceptContext(), [&s] {
    error_code ec;
    s.acceptor().cancel(ec);
    s.backoff->cancel();
  });
}

void Server::Stop() {
  state_->stopped = true;
  state_->StopAll();
}

std::string ListenAndServe(Options options, Handler handler) {
  Server server(std::move(options), std::move(handler));
  if (std::string err = server.Listen(); !err.empty()) return err;
  return server.Serve();
}

}  // namespace httpd
