#include "lib/pg/pg.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "lib/pg/auth.h"
#include "lib/pg/conninfo.h"
#include "lib/pg/resolver.h"
#include "lib/pg/timestamp.h"
#include "lib/pg/wire.h"

namespace pg {
namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

base::Error failure(std::string text) { return base::Error::Failure(std::move(text)); }

// The failure of a statement or a login that a cancellation of the awaiting coroutine ended.
constexpr std::string_view CanceledText = "canceling statement: the caller went away";

// How long a CancelRequest may take to reach the server before it is given up.
constexpr auto CancelTimeout = std::chrono::seconds(5);

// The least free space offered to one read: a large result arrives in few reads.
constexpr size_t ReadSize = 65536;

// A dead peer or a half-open connection is found within about half a minute, however long
// the statement: keep-alive probes while nothing is in flight, a user time-out while the
// server leaves data unacknowledged. A live server answers both, so a long statement runs on.
constexpr int KeepAliveIdle = 10;     // seconds
constexpr int KeepAliveInterval = 5;  // seconds
constexpr int KeepAliveProbes = 3;
constexpr unsigned UserTimeout = 30000;  // milliseconds

bool isCancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

std::string lostText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "server closed the connection unexpectedly";
  return "connection to the server failed: " + ec.message();
}

// A resolver may fail for want of a descriptor to read its files: that, not "host not found",
// is then the reason.
std::string resolveText(const boost::system::error_code& ec) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return ec.message();
}

// Addresses in the order to try them: "localhost" tries IPv6 first, as the C library does.
std::vector<asio::ip::tcp::endpoint> sortedForHost(std::vector<asio::ip::tcp::endpoint> endpoints,
                                                   const std::string& host) {
  if (host == "localhost") {
    std::stable_partition(endpoints.begin(), endpoints.end(),
                          [](const auto& e) { return e.address().is_v6(); });
  }
  return endpoints;
}

void setKeepAlive(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  // Best effort: a kernel without one of these still has the others and the defaults.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KeepAliveIdle, sizeof KeepAliveIdle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KeepAliveInterval, sizeof KeepAliveInterval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KeepAliveProbes, sizeof KeepAliveProbes);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &UserTimeout, sizeof UserTimeout);
}

// Terminate when the connection was logged in (a write the kernel takes at once; the socket
// never blocks), then the socket closed.
void sayGoodbye(asio::ip::tcp::socket& socket, bool loggedIn) {
  boost::system::error_code ec;
  if (loggedIn) {
    std::string bye;
    wire::AppendTerminate(bye);
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(bye), ec);
  }
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Asks the server, on a connection of its own, to cancel the statement that backend `pid` is
// running. Bounded by CancelTimeout; its outcome is not awaited by anyone.
asio::awaitable<void> sendCancelRequest(asio::ip::tcp::endpoint server, int32_t pid, int32_t key) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::steady_timer timer(executor);
  timer.expires_after(CancelTimeout);
  auto attempt = [](asio::ip::tcp::socket& s, asio::ip::tcp::endpoint to,
                    std::string msg) -> asio::awaitable<void> {
    auto [cec] = co_await s.async_connect(to, useTuple);
    if (cec) co_return;
    auto [wec, n] = co_await asio::async_write(s, asio::buffer(msg), useTuple);
    if (wec) co_return;
    // The server closes the connection once it has read the request.
    char ignored[64];
    (void)co_await s.async_read_some(asio::buffer(ignored), useTuple);
  };
  std::string msg;
  wire::AppendCancelRequest(msg, pid, key);
  (void)co_await (attempt(socket, server, std::move(msg)) || timer.async_wait(useTuple));
}

std::string authName(int32_t code) {
  switch (code) {
    case 2:
      return "Kerberos V5";
    case 7:
    case 8:
      return "GSSAPI";
    case 9:
      return "SSPI";
    default:
      return "request " + std::to_string(code);
  }
}

// The answers to the server's authentication requests during one login.
class Login {
 public:
  explicit Login(const ConnParams& params) : params_(params) {}

  // Appends to `out` the answer to request `code` (`body` follows the code); nothing for OK.
  base::Error Answer(int32_t code, std::string_view body, std::string& out) {
    switch (code) {
      case 0:
        // A server that skips the SCRAM proof of its own identity is not trusted.
        if (scram_ && !verified_) {
          return failure("SCRAM-SHA-256: the server ended authentication without proof");
        }
        return {};
      case 3:
        wire::AppendPassword(out, params_.password);
        return {};
      case 5:
        if (body.size() < 4) return failure("protocol error: short md5 salt");
        wire::AppendPassword(out,
                             auth::MD5Response(params_.user, params_.password, body.substr(0, 4)));
        return {};
      case 10: {
        bool offered = false;
        std::string_view mech;
        while (wire::ReadCString(body, mech) && !mech.empty()) offered |= mech == "SCRAM-SHA-256";
        if (!offered) return failure("the server offers no SASL mechanism this client speaks");
        scram_ = std::make_unique<auth::Scram>(params_.user, params_.password);
        auto [first, err] = scram_->First();
        if (!err.ok()) return err;
        wire::AppendSASLInitial(out, "SCRAM-SHA-256", first);
        return {};
      }
      case 11: {
        if (!scram_) return failure("protocol error: SASL continue without SASL");
        auto [final, err] = scram_->Final(body);
        if (!err.ok()) return err;
        wire::AppendSASLResponse(out, final);
        return {};
      }
      case 12:
        if (!scram_) return failure("protocol error: SASL final without SASL");
        if (base::Error err = scram_->Verify(body); !err.ok()) return err;
        verified_ = true;
        return {};
      default:
        return failure("authentication method " + authName(code) + " is not supported");
    }
  }

 private:
  const ConnParams& params_;
  std::unique_ptr<auth::Scram> scram_;
  bool verified_ = false;
};

}  // namespace

base::Error NoRows() { return base::Error::NotFound(std::string(NoRowsText)); }

bool IsNoRows(const base::Error& err) { return err.code() == base::ErrorCode::NotFound; }

// The connection behind a Conn: the socket, the bytes read and not yet consumed, and the
// backend's key for cancelling its statement.
class Session {
 public:
  explicit Session(std::string connString, Options options)
      : connString_(std::move(connString)), options_(options) {}
  ~Session() { close(); }

  asio::awaitable<QueryResult> Query(std::string sql, std::vector<std::string> args, RowSink sink,
                                     RowGate gate);
  bool connected() const { return socket_.has_value() && socket_->is_open() && ready_; }

 private:
  friend class Reader;

  asio::awaitable<base::Error> open();
  asio::awaitable<base::Error> connect(ConnParams params);
  asio::awaitable<base::Result<std::vector<asio::ip::tcp::endpoint>>> resolve(
      const ConnParams& params);
  asio::awaitable<base::Error> dial(std::vector<asio::ip::tcp::endpoint> endpoints);
  asio::awaitable<base::Error> login(const ConnParams& params);
  asio::awaitable<base::Error> run(std::string sql, std::vector<std::string> args, QueryResult& r,
                                   const RowSink& sink, const RowGate& gate);
  void cancelRunning();
  void close();

  std::string connString_;
  Options options_;
  std::optional<asio::ip::tcp::socket> socket_;
  asio::ip::tcp::endpoint server_;  // where the socket is connected
  wire::InBuffer in_;               // bytes read and not yet consumed
  bool ready_ = false;
  bool tried_ = false;  // a connection attempt was made
  int32_t backendPID_ = 0;
  int32_t backendKey_ = 0;
  base::Error connectError_;
};

// Lets a row of `bytes` through `gate`: at once when it is ready, else after its wait, whose
// error is the caller's to end the statement with.
asio::awaitable<base::Error> passGate(const RowGate& gate, size_t bytes) {
  if (!gate.ready || gate.ready(bytes)) co_return base::Error();
  co_return co_await gate.wait(bytes);
}

// Reads whole backend messages from the connection's socket into its buffer.
class Reader {
  using Got = base::Result<wire::Message>;

 public:
  explicit Reader(Session& c, asio::cancellation_state state) : c_(c), state_(state) {}

  // The next message; its body stays valid until the next call. `cancelled` tells a read that
  // the caller's cancellation ended from one the connection failed.
  asio::awaitable<base::Result<wire::Message>> Next() {
    for (;;) {
      wire::Message msg;
      size_t used = 0;
      const wire::Cut cut = wire::CutMessage(c_.in_.Pending(), msg, used);
      if (cut == wire::Cut::Whole) {
        c_.in_.Consume(used);
        co_return Got{msg, {}};
      }
      if (cut == wire::Cut::Bad) co_return Got{{}, failure("protocol error: bad message length")};
      if (isCancelled(state_)) {
        cancelled = true;
        co_return Got{{}, failure(std::string(CanceledText))};
      }
      size_t want = ReadSize;
      char type = 0;
      size_t size = 0;
      if (wire::PeekMessage(c_.in_.Pending(), type, size) && size > ReadSize) {
        // A large message: its room is made once, and a row's is paid for before it is read.
        want = std::max(want, size - c_.in_.Pending().size());
        if (type == 'D' && gate && !charged) {
          base::Error err = co_await passGate(*gate, size - 5);
          if (!err.ok()) {
            cancelled = true;  // the caller gives up on the rows
            co_return Got{{}, std::move(err)};
          }
          charged = true;
        }
      }
      const auto [space, room] = c_.in_.Prepare(want);
      auto [ec, n] = co_await c_.socket_->async_read_some(asio::buffer(space, room), useTuple);
      c_.in_.Commit(n);
      if (ec == asio::error::operation_aborted || isCancelled(state_)) {
        cancelled = true;
        co_return Got{{}, failure(std::string(CanceledText))};
      }
      if (ec) co_return Got{{}, failure(lostText(ec))};
    }
  }

  // The text of an ErrorResponse the server sent before it closed the connection, or "": what
  // the server said is a better reason than the broken socket.
  std::string ServerParting() {
    boost::system::error_code ec;
    c_.socket_->non_blocking(true, ec);
    // What has already arrived, and no more than a parting message needs.
    for (size_t total = 0; !ec && total < 65536;) {
      const auto [space, room] = c_.in_.Prepare(4096);
      const size_t n = c_.socket_->read_some(asio::buffer(space, std::min<size_t>(room, 4096)), ec);
      c_.in_.Commit(n);
      total += n;
    }
    std::string_view pending = c_.in_.Pending();
    wire::Message msg;
    size_t used = 0;
    while (wire::CutMessage(pending, msg, used) == wire::Cut::Whole) {
      if (msg.type == 'E') return wire::ParseNotice(msg.body).Text();
      pending.remove_prefix(used);
    }
    return {};
  }

  bool cancelled = false;
  // Rows are paid for at this gate, if any: a large one before it is read, which `charged`
  // then tells the caller (who clears it).
  const RowGate* gate = nullptr;
  bool charged = false;

 private:
  Session& c_;
  asio::cancellation_state state_;
};

Conn::Conn(std::string connString, Options options)
    : session_(std::make_unique<Session>(std::move(connString), options)) {}

Conn::~Conn() = default;

asio::awaitable<QueryResult> Conn::Query(std::string sql, std::vector<std::string> args,
                                         RowSink sink) {
  return session_->Query(std::move(sql), std::move(args), std::move(sink), RowGate());
}

asio::awaitable<QueryResult> Conn::Query(std::string sql, std::vector<std::string> args,
                                         RowSink sink, RowGate gate) {
  return session_->Query(std::move(sql), std::move(args), std::move(sink), std::move(gate));
}

bool Conn::connected() const { return session_->connected(); }

void Session::close() {
  if (!socket_) return;
  if (socket_->is_open()) {
    // On the socket's own thread the goodbye waits until the caller gives the thread back, so
    // that what the caller does next (answering its own client) is not kept waiting by it.
    auto* io = socket_->get_executor().target<asio::io_context::executor_type>();
    if (io && io->running_in_this_thread()) {
      try {
        asio::post(*io, [socket = std::move(*socket_), ready = ready_]() mutable {
          sayGoodbye(socket, ready);
        });
      } catch (const std::exception&) {
        sayGoodbye(*socket_, ready_);
      }
    } else {
      sayGoodbye(*socket_, ready_);
    }
  }
  socket_.reset();
  ready_ = false;
}

void Session::cancelRunning() {
  if (backendPID_ != 0 && socket_) {
    // Closing our end does not stop a backend that waits (on a lock, say) without writing:
    // only a CancelRequest does. It runs on its own, bound to no caller.
    try {
      asio::co_spawn(socket_->get_executor(), sendCancelRequest(server_, backendPID_, backendKey_),
                     asio::detached);
    } catch (const std::exception&) {
      // Out of memory for the request: closing below is all that can be done.
    }
  }
  close();
}

asio::awaitable<base::Error> Session::open() {
  auto [params, err] = ParseConnString(connString_);
  if (!err.ok()) co_return err;
  const std::chrono::milliseconds timeout =
      params.connectTimeout.count() > 0 ? params.connectTimeout : options_.connectTimeout;
  if (timeout.count() == 0) co_return co_await connect(std::move(params));
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timeout);
  auto won = co_await (connect(std::move(params)) || timer.async_wait(useTuple));
  if (won.index() == 0) co_return std::get<0>(won);
  if (isCancelled(co_await asio::this_coro::cancellation_state)) {
    co_return failure(std::string(CanceledText));
  }
  co_return failure("connect: timeout expired");
}

asio::awaitable<base::Error> Session::connect(ConnParams params) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const std::string where = "connect to " + params.host + ":" + params.port;
  auto [endpoints, rerr] = co_await resolve(params);
  if (!rerr.ok()) co_return failure(where + ": " + rerr.text());
  if (isCancelled(state)) co_return failure(std::string(CanceledText));
  if (base::Error derr = co_await dial(std::move(endpoints)); !derr.ok()) {
    co_return failure(where + ": " + derr.text());
  }
  if (isCancelled(state)) co_return failure(std::string(CanceledText));
  if (base::Error lerr = co_await login(params); !lerr.ok()) co_return lerr;
  co_return base::Error();
}

asio::awaitable<base::Result<std::vector<asio::ip::tcp::endpoint>>> Session::resolve(
    const ConnParams& params) {
  using Got = base::Result<std::vector<asio::ip::tcp::endpoint>>;
  std::vector<asio::ip::tcp::endpoint> endpoints;
  uint16_t port = 0;
  std::from_chars(params.port.data(), params.port.data() + params.port.size(), port);
  // A name the hosts file answers needs no thread: a page then waits on nobody to find it.
  for (const asio::ip::address& a : resolver::LocalAddresses(params.host)) {
    endpoints.emplace_back(a, port);
  }
  if (!endpoints.empty()) co_return Got{sortedForHost(std::move(endpoints), params.host), {}};
  boost::system::error_code ec;
  resolver::Results results;
  if (asio::io_context* on = resolver::Context()) {
    std::tie(ec, results) =
        co_await resolver::AsyncResolve(*on, params.host, params.port, useTuple);
  } else {
    asio::ip::tcp::resolver local(co_await asio::this_coro::executor);
    std::tie(ec, results) = co_await local.async_resolve(params.host, params.port, useTuple);
  }
  if (ec) co_return Got{{}, failure(resolveText(ec))};
  for (const auto& r : results) endpoints.push_back(r.endpoint());
  co_return Got{sortedForHost(std::move(endpoints), params.host), {}};
}

asio::awaitable<base::Error> Session::dial(std::vector<asio::ip::tcp::endpoint> endpoints) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    if (isCancelled(state)) co_return failure(std::string(CanceledText));
    socket_.emplace(executor);
    boost::system::error_code ec;
    socket_->open(endpoint.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    // Set before connecting, so that the user time-out also bounds an unanswered handshake.
    setKeepAlive(*socket_);
    auto [cec] = co_await socket_->async_connect(endpoint, useTuple);
    if (!cec) {
      server_ = endpoint;
      socket_->set_option(asio::ip::tcp::no_delay(true), ec);
      co_return base::Error();
    }
    last = cec;
    socket_->close(ec);
    if (cec == asio::error::operation_aborted) co_return failure(std::string(CanceledText));
  }
  co_return failure(last.message());
}

asio::awaitable<base::Error> Session::login(const ConnParams& params) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  std::string out;
  wire::AppendStartup(out, params.user, params.dbname.empty() ? params.user : params.dbname,
                      params.applicationName);
  Reader reader(*this, state);
  Login answers(params);
  const std::string where = "connect to " + params.host + ":" + params.port;
  for (;;) {
    if (!out.empty()) {
      if (isCancelled(state)) co_return failure(std::string(CanceledText));
      auto [wec, n] = co_await asio::async_write(*socket_, asio::buffer(out), useTuple);
      if (wec == asio::error::operation_aborted) co_return failure(std::string(CanceledText));
      if (wec) {
        if (std::string said = reader.ServerParting(); !said.empty()) co_return failure(said);
        co_return failure(where + ": " + lostText(wec));
      }
      out.clear();
    }
    if (isCancelled(state)) co_return failure(std::string(CanceledText));
    auto [msg, rerr] = co_await reader.Next();
    if (!rerr.ok()) {
      if (reader.cancelled) co_return rerr;
      co_return failure(where + ": " + rerr.text());
    }
    std::string_view body = msg.body;
    switch (msg.type) {
      case 'E':
        co_return failure(wire::ParseNotice(body).Text());
      case 'R': {
        int32_t code = 0;
        if (!wire::ReadInt32(body, code))
          co_return failure("protocol error: short authentication request");
        if (base::Error aerr = answers.Answer(code, body, out); !aerr.ok()) co_return aerr;
        break;
      }
      case 'K':
        if (!wire::ReadInt32(body, backendPID_) || !wire::ReadInt32(body, backendKey_)) {
          co_return failure("protocol error: short BackendKeyData");
        }
        break;
      case 'Z':
        ready_ = true;
        co_return base::Error();
      default:
        break;  // ParameterStatus, NoticeResponse
    }
  }
}

asio::awaitable<QueryResult> Session::Query(std::string sql, std::vector<std::string> args,
                                            RowSink sink, RowGate gate) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  QueryResult r;
  if (!tried_) {
    tried_ = true;
    connectError_ = co_await open();
    if (!connectError_.ok()) close();
  }
  if (!ready_) {
    r.error =
        connectError_.ok() ? failure("the connection to the server is closed") : connectError_;
    r.failedAt = Phase::Prepare;
    co_return r;
  }
  if (isCancelled(state)) {
    r.error = failure(std::string(CanceledText));
    r.failedAt = Phase::Prepare;
    connectError_ = r.error;
    close();
    co_return r;
  }
  if (base::Error err = co_await run(std::move(sql), std::move(args), r, sink, gate); !err.ok()) {
    connectError_ = err;
  }
  co_return r;
}

// Sends one statement and reads its result into `r`. Returns the error that broke the
// connection (closed by then), or none when the connection stays usable.
asio::awaitable<base::Error> Session::run(std::string sql, std::vector<std::string> args,
                                          QueryResult& r, const RowSink& sink,
                                          const RowGate& gate) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  Reader reader(*this, state);
  if (sink) reader.gate = &gate;
  bool parsed = false;
  std::vector<Column> columns;
  auto broken = [&](base::Error err, bool cancelled) {
    // The first failure met stands; what the server said before it hung up explains more
    // than the broken socket.
    if (r.error.ok() && !cancelled) {
      if (std::string said = reader.ServerParting(); !said.empty()) err = failure(said);
    }
    if (r.error.ok()) {
      r.error = err;
      r.failedAt = parsed ? Phase::Run : Phase::Prepare;
    }
    if (cancelled) {
      cancelRunning();
    } else {
      close();
    }
    return r.error;
  };

  std::string out;
  wire::AppendStatement(out, sql, args);
  auto [wec, n] = co_await asio::async_write(*socket_, asio::buffer(out), useTuple);
  if (wec == asio::error::operation_aborted || isCancelled(state)) {
    co_return broken(failure(std::string(CanceledText)), true);
  }
  if (wec) co_return broken(failure(lostText(wec)), false);
  for (;;) {
    if (isCancelled(state)) co_return broken(failure(std::string(CanceledText)), true);
    auto [msg, rerr] = co_await reader.Next();
    if (!rerr.ok()) co_return broken(rerr, reader.cancelled);
    switch (msg.type) {
      case '1':
        parsed = true;
        break;
      case 'T': {
        auto [described, cerr] = wire::ParseRowDescription(msg.body);
        if (!cerr.ok()) co_return broken(cerr, false);
        columns = std::move(described);
        break;
      }
      case 'D': {
        const bool paid = reader.charged;
        reader.charged = false;
        if (sink && r.error.ok()) {
          // The message stays in the buffer while the gate waits: nothing else reads meanwhile.
          if (!paid) {
            base::Error err = co_await passGate(gate, msg.body.size());
            // The caller gives up on the rows: the rest is not worth reading.
            if (!err.ok()) co_return broken(std::move(err), true);
          }
          if (base::Error err = sink(Row(&columns, msg.body)); !err.ok()) {
            r.error = std::move(err);
            r.failedAt = Phase::Run;
          }
        }
        break;
      }
      case 'E':
        if (r.error.ok()) {
          wire::ServerNotice notice = wire::ParseNotice(msg.body);
          r.error = failure(notice.Text());
          r.failedAt = parsed ? Phase::Run : Phase::Prepare;
          r.sqlState = std::move(notice.code);
        }
        break;
      case 'Z':
        co_return base::Error();
      default:
        break;  // BindComplete, NoData, CommandComplete, notices, parameter changes
    }
  }
}

}  // namespace pg
