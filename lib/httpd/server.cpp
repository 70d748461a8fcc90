// The listening socket, the accept loop and one coroutine per connection.
#include <fmt/format.h>

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "lib/httpd/httpd.h"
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
constexpr auto Tuple = asio::as_tuple(asio::use_awaitable);

// How long a closing connection keeps reading what the client still sends, so that the
// kernel does not answer it with a reset that destroys our last response.
constexpr auto LingerTime = std::chrono::milliseconds(500);

// Error texts read like "address already in use".
std::string errorText(const error_code& ec) {
  std::string text = ec.category() == boost::system::system_category() ||
                             ec.category() == asio::error::get_system_category()
                         ? std::string(std::strerror(ec.value()))
                         : ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] + 32);
  }
  return text;
}

std::string endpointText(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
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

// One connection: its socket, a read buffer that is freed while idle, and one timer that
// enforces whichever deadline is current by closing the socket. Deadlines mostly move later
// (each request pushes them on), so the timer is only re-armed when one moves earlier or when
// it fires before the current deadline: a busy connection costs no timer work per request.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  void Arm(Clock::time_point when) {
    deadline = when;
    if (!timerPending || when < timerExpiry) startTimer(when);
  }
  void Disarm() {
    ++generation;
    timerPending = false;
    timer.cancel();
  }

  tcp::socket socket;
  asio::steady_timer timer;
  boost::beast::flat_buffer buffer;
  std::string remote;
  Clock::time_point deadline;
  Clock::time_point timerExpiry;
  uint32_t generation = 0;
  bool timerPending = false;
  bool timedOut = false;

 private:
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
    });
  }
};

// Reads at most `most` bytes more into the buffer.
asio::awaitable<bool> readMore(Conn& c, size_t most = SIZE_MAX) {
  auto space = c.buffer.prepare(
      std::min(most, std::max<size_t>(4096, c.buffer.capacity() - c.buffer.size())));
  auto [ec, n] = co_await c.socket.async_read_some(space, Tuple);
  if (ec) co_return false;
  c.buffer.commit(n);
  co_return true;
}

std::string_view bufferText(const boost::beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}

// Writes `text` and reports whether all of it went out.
asio::awaitable<bool> writeAll(Conn& c, std::string_view head, std::string_view body) {
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(c.socket, buffers, Tuple);
  co_return !ec;
}

// Shuts our side, then reads and drops what the client still sends for a short while.
asio::awaitable<void> closeGracefully(Conn& c) {
  error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    c.Arm(Clock::now() + LingerTime);
    c.buffer.clear();
    for (;;) {
      c.buffer.clear();
      if (!co_await readMore(c)) break;
    }
  }
  c.Disarm();
  c.socket.close(ec);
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

// Reads and answers one request whose first bytes have arrived. Returns whether the connection
// may carry another request.
asio::awaitable<bool> serveRequest(std::shared_ptr<Conn> conn, const Handler& handler,
                                   const Options& options, Clock::time_point readDeadline) {
  Conn& c = *conn;
  wire::RequestParser parser(options);
  c.Arm(readDeadline);
  for (;;) {
    error_code ec;
    if (c.buffer.size() > 0) {
      const size_t used = parser.Put(bufferText(c.buffer), ec);
      c.buffer.consume(used);
      if (!ec && parser.is_header_done()) break;
      if (ec && ec != wire::http::error::need_more) {
        const std::string refusal = wire::Refusal(parser.RefusalStatus(ec));
        c.Arm(Clock::now() + options.writeTimeout);
        co_await writeAll(c, refusal, {});
        co_return false;
      }
      if (!ec) continue;
    }
    if (!co_await readMore(c)) co_return false;  // gone or timed out: no reply
  }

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
    w.SetHeader("Content-Length", "0");
  } else {
    try {
      co_await handler(request, w);
    } catch (const std::exception& e) {
      logging::Printf("request from {} failed: {}", c.remote, e.what());
      co_return false;
    } catch (...) {
      logging::Printf("request from {} failed: unknown exception", c.remote);
      co_return false;
    }
  }
  if (c.timedOut) co_return false;

  bool keepAlive = parser.keep_alive();
  if (keepAlive && !parser.is_done()) {
    // Drop the unread body before answering, so that the answer can say whether the
    // connection stays open.
    if (parser.expectContinue) {
      keepAlive = false;  // its body was never sent
    } else if (Clock::now() >= readDeadline) {
      keepAlive = false;
    } else {
      c.Arm(std::min(readDeadline, writeDeadline));
      switch (co_await drainBody(c, parser, options.drainLimit)) {
        case Drained::all:
          break;
        case Drained::tooLong:
          keepAlive = false;
          break;
        case Drained::malformed:
          co_await writeAll(c, wire::Refusal(400), {});
          co_return false;
        case Drained::failed:
          co_return false;  // gone or timed out: no reply
      }
      c.Arm(writeDeadline);
    }
  }

  const std::string head = wire::ResponseHead(w, request.version, keepAlive);
  const bool withBody = request.method != "HEAD" && wire::StatusHasBody(w.status);
  if (!co_await writeAll(c, head, withBody ? std::string_view(w.body) : std::string_view())) {
    co_return false;
  }
  co_return keepAlive && !c.timedOut;
}

asio::awaitable<void> serveConnection(std::shared_ptr<Conn> conn, const Handler& handler,
                                      const Options& options) {
  Conn& c = *conn;
  Clock::time_point start = Clock::now();
  bool first = true;
  for (;;) {
    if (c.buffer.size() == 0) {
      // Wait for the next request without holding a buffer, so idle connections stay small.
      c.buffer.shrink_to_fit();
      Clock::time_point deadline = start + options.readTimeout;
      if (!first) deadline = std::min(deadline, start + options.idleTimeout);
      c.Arm(deadline);
      auto [ec] = co_await c.socket.async_wait(tcp::socket::wait_read, Tuple);
      if (ec || c.timedOut) break;
    }
    if (!co_await serveRequest(conn, handler, options, start + options.readTimeout)) break;
    start = Clock::now();
    first = false;
  }
  if (c.socket.is_open()) co_await closeGracefully(c);
  c.Disarm();
}

}  // namespace

struct Server::State {
  Options options;
  Handler handler;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<size_t> next{0};
  std::string fatal;
  std::atomic<bool> stopping{false};

  asio::io_context& acceptContext() { return *contexts.front(); }

  void StopAll() {
    for (auto& ctx : contexts) ctx->stop();
  }

  asio::awaitable<void> AcceptLoop() {
    auto delay = std::chrono::milliseconds(0);
    asio::steady_timer backoff(acceptContext());
    for (;;) {
      asio::io_context& target = *contexts[next++ % contexts.size()];
      auto executor = options.sharedContext ? asio::any_io_executor(asio::make_strand(target))
                                            : asio::any_io_executor(target.get_executor());
      auto [ec, socket] = co_await acceptor->async_accept(executor, Tuple);
      if (stopping) co_return;
      if (ec) {
        if (!temporaryAcceptError(ec)) {
          fatal = fmt::format("accept tcp {}:{}: accept: {}", options.address,
                              acceptor->local_endpoint().port(), errorText(ec));
          StopAll();
          co_return;
        }
        delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(delay * 2, std::chrono::milliseconds(1000));
        logging::Printf("accept failed: {}; retrying in {}", errorText(ec), durationText(delay));
        backoff.expires_after(delay);
        co_await backoff.async_wait(Tuple);
        continue;
      }
      delay = std::chrono::milliseconds(0);
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto conn = std::make_shared<Conn>(std::move(socket));
      auto remote = conn->socket.remote_endpoint(ignored);
      conn->remote = ignored ? std::string("unknown") : endpointText(remote);
      asio::co_spawn(conn->socket.get_executor(), serveConnection(conn, handler, options),
                     [](std::exception_ptr e) {
                       if (!e) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                         logging::Printf("connection failed: {}", x.what());
                       } catch (...) {
                       }
                     });
    }
  }
};

Server::Server(Options options, Handler handler) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->handler = std::move(handler);
  unsigned n = state_->options.threads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  state_->options.threads = n;
  const size_t contexts = state_->options.sharedContext ? 1 : n;
  for (size_t i = 0; i < contexts; ++i) {
    state_->contexts.push_back(std::make_unique<asio::io_context>(
        state_->options.sharedContext ? static_cast<int>(n) : 1));
    // Asio makes a context's reactor (an epoll and an eventfd) on first use; making it now
    // keeps a later shortage of descriptors from throwing out of the accept loop.
    tcp::socket socket(*state_->contexts.back());
    asio::steady_timer timer(*state_->contexts.back());
  }
}

Server::~Server() = default;

std::string Server::Listen() {
  State& s = *state_;
  const std::string where = fmt::format("listen tcp {}:{}", s.options.address, s.options.port);
  error_code ec;
  const auto address = asio::ip::make_address(s.options.address, ec);
  if (ec) return fmt::format("{}: lookup {}: no such host", where, s.options.address);
  const tcp::endpoint endpoint(address, s.options.port);
  tcp::acceptor acceptor(s.acceptContext());
  if (acceptor.open(endpoint.protocol(), ec); ec) return where + ": socket: " + errorText(ec);
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    return where + ": setsockopt: " + errorText(ec);
  }
  if (acceptor.bind(endpoint, ec); ec) return where + ": bind: " + errorText(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return where + ": listen: " + errorText(ec);
  }
  s.acceptor.emplace(std::move(acceptor));
  return {};
}

uint16_t Server::port() const {
  error_code ec;
  return state_->acceptor ? state_->acceptor->local_endpoint(ec).port() : 0;
}

std::string Server::Serve() {
  State& s = *state_;
  if (!s.acceptor) return "serve: not listening";
  asio::co_spawn(s.acceptContext(), s.AcceptLoop(), asio::detached);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& ctx : s.contexts) guards.push_back(asio::make_work_guard(*ctx));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < s.options.threads; ++i) {
    asio::io_context& ctx = *s.contexts[i % s.contexts.size()];
    threads.emplace_back([&ctx] { ctx.run(); });
  }
  s.contexts.front()->run();
  s.StopAll();
  for (auto& t : threads) t.join();
  return s.fatal;
}

void Server::Stop() {
  state_->stopping = true;
  state_->StopAll();
}

std::string ListenAndServe(Options options, Handler handler) {
  Server server(std::move(options), std::move(handler));
  if (std::string err = server.Listen(); !err.empty()) return err;
  return server.Serve();
}

}  // namespace httpd
