#include "lib/pg/pg.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>

#include "lib/pg/auth.h"
#include "lib/pg/conninfo.h"
#include "lib/pg/timestamp.h"
#include "lib/pg/wire.h"

namespace pg {
namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

base::Error failure(std::string text) { return base::Error::Failure(std::move(text)); }

std::string lostText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "server closed the connection unexpectedly";
  return "connection to the server failed: " + ec.message();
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

bool IsNoRows(const base::Error& err) { return !err.ok() && err.text() == NoRowsText; }

uint64_t ScramDerivations() { return auth::Derivations(); }

// Reads whole backend messages from the connection's socket into its buffer.
class Reader {
  using Got = base::Result<wire::Message>;

 public:
  explicit Reader(Conn& c) : c_(c) {}

  // The next message; its body stays valid until the next call.
  asio::awaitable<base::Result<wire::Message>> Next() {
    for (;;) {
      wire::Message msg;
      size_t used = 0;
      const std::string_view pending = std::string_view(c_.in_).substr(c_.inPos_);
      const wire::Cut cut = wire::CutMessage(pending, msg, used);
      if (cut == wire::Cut::Whole) {
        c_.inPos_ += used;
        co_return Got{msg, {}};
      }
      if (cut == wire::Cut::Bad) co_return Got{{}, failure("protocol error: bad message length")};
      c_.in_.erase(0, c_.inPos_);
      c_.inPos_ = 0;
      const size_t have = c_.in_.size();
      c_.in_.resize(have + 32768);
      auto [ec, n] = co_await c_.socket_->async_read_some(
          asio::buffer(c_.in_.data() + have, c_.in_.size() - have), useTuple);
      c_.in_.resize(have + n);
      if (ec) co_return Got{{}, failure(lostText(ec))};
    }
  }

 private:
  Conn& c_;
};

Conn::Conn(std::string connString, Options options)
    : connString_(std::move(connString)), options_(options) {}

Conn::~Conn() { close(); }

void Conn::close() {
  if (!socket_) return;
  if (socket_->is_open()) {
    if (ready_) {
      // A goodbye the kernel takes at once; the socket never blocks the caller here.
      std::string bye;
      wire::AppendTerminate(bye);
      boost::system::error_code ec;
      socket_->non_blocking(true, ec);
      socket_->write_some(asio::buffer(bye), ec);
    }
    boost::system::error_code ec;
    socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_->close(ec);
  }
  ready_ = false;
}

asio::awaitable<base::Error> Conn::connectBounded() {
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
  co_return failure("connect: timeout expired");
}

asio::awaitable<base::Error> Conn::connect(ConnParams params) {
  const std::string where = "connect to " + params.host + ":" + params.port;
  auto executor = co_await asio::this_coro::executor;

  asio::ip::tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(params.host, params.port, useTuple);
  if (rec) co_return failure(where + ": " + rec.message());
  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (const auto& r : results) endpoints.push_back(r.endpoint());
  if (params.host == "localhost") {
    std::stable_partition(endpoints.begin(), endpoints.end(),
                          [](const auto& e) { return e.address().is_v6(); });
  }
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    socket_.emplace(executor);
    auto [cec] = co_await socket_->async_connect(endpoint, useTuple);
    if (!cec) {
      last = {};
      break;
    }
    last = cec;
    boost::system::error_code ignored;
    socket_->close(ignored);
  }
  if (last) co_return failure(where + ": " + last.message());
  boost::system::error_code ignored;
  socket_->set_option(asio::ip::tcp::no_delay(true), ignored);

  std::string out;
  wire::AppendStartup(out, params.user, params.dbname.empty() ? params.user : params.dbname,
                      params.applicationName);
  Reader reader(*this);
  Login login(params);
  for (;;) {
    if (!out.empty()) {
      auto [wec, n] = co_await asio::async_write(*socket_, asio::buffer(out), useTuple);
      if (wec) co_return failure(where + ": " + lostText(wec));
      out.clear();
    }
    auto [msg, rerr] = co_await reader.Next();
    if (!rerr.ok()) co_return failure(where + ": " + rerr.text());
    std::string_view body = msg.body;
    switch (msg.type) {
      case 'E':
        co_return failure(wire::ParseNotice(body).Text());
      case 'R': {
        int32_t code = 0;
        if (!wire::ReadInt32(body, code))
          co_return failure("protocol error: short authentication request");
        if (base::Error aerr = login.Answer(code, body, out); !aerr.ok()) co_return aerr;
        break;
      }
      case 'Z':
        ready_ = true;
        co_return base::Error();
      default:
        break;  // ParameterStatus, BackendKeyData, NoticeResponse
    }
  }
}

asio::awaitable<QueryResult> Conn::Query(std::string sql, std::vector<std::string> args) {
  QueryResult r;
  if (!tried_) {
    tried_ = true;
    connectError_ = co_await connectBounded();
    if (!connectError_.ok()) close();
  }
  if (!ready_) {
    r.error =
        connectError_.ok() ? failure("the connection to the server is closed") : connectError_;
    r.failedAt = Phase::Prepare;
    co_return r;
  }

  std::string out;
  wire::AppendStatement(out, sql, args);
  bool parsed = false;
  auto broken = [&](base::Error err) {
    r.error = std::move(err);
    r.failedAt = parsed ? Phase::Run : Phase::Prepare;
    connectError_ = r.error;
    close();
  };
  auto [wec, n] = co_await asio::async_write(*socket_, asio::buffer(out), useTuple);
  if (wec) {
    broken(failure(lostText(wec)));
    co_return r;
  }
  Reader reader(*this);
  for (;;) {
    auto [msg, rerr] = co_await reader.Next();
    if (!rerr.ok()) {
      broken(rerr);
      co_return r;
    }
    switch (msg.type) {
      case '1':
        parsed = true;
        break;
      case 'T': {
        auto [columns, cerr] = wire::ParseRowDescription(msg.body);
        if (!cerr.ok()) {
          broken(cerr);
          co_return r;
        }
        r.rows.SetColumnsForClient(std::move(columns));
        break;
      }
      case 'D':
        r.rows.AddRowForClient(std::string(msg.body));
        break;
      case 'E':
        if (r.error.ok()) {
          wire::ServerNotice notice = wire::ParseNotice(msg.body);
          r.error = failure(notice.Text());
          r.failedAt = parsed ? Phase::Run : Phase::Prepare;
          r.sqlState = std::move(notice.code);
        }
        break;
      case 'Z':
        co_return r;
      default:
        break;  // BindComplete, NoData, CommandComplete, notices, parameter changes
    }
  }
}

bool Rows::Next() {
  if (next_ >= rows_.size()) return false;
  ++next_;
  return true;
}

base::Error Rows::columnError(size_t column, std::string_view what) const {
  std::string name = column < columns_.size() ? columns_[column].name : std::to_string(column);
  return base::Error::Failure("read column \"" + name + "\": " + std::string(what));
}

base::Result<std::optional<std::string_view>> Rows::field(size_t column) const {
  if (next_ == 0 || next_ > rows_.size()) {
    return {{}, base::Error::Failure("read column: no current row")};
  }
  if (column >= columns_.size()) return {{}, columnError(column, "no such column")};
  auto [value, err] = wire::DataRowField(rows_[next_ - 1], column);
  if (!err.ok()) return {{}, columnError(column, err.text())};
  if (!value) return {{}, columnError(column, "NULL value")};
  return {value, {}};
}

base::Result<int64_t> Rows::Int(size_t column) const {
  auto [value, err] = field(column);
  if (!err.ok()) return {0, err};
  if (columns_[column].type != ColumnType::Int) {
    return {0, columnError(column, "type " + std::to_string(columns_[column].typeOID) +
                                       " is not an integer type")};
  }
  int64_t v = 0;
  const char* end = value->data() + value->size();
  auto [ptr, ec] = std::from_chars(value->data(), end, v);
  if (ec != std::errc() || ptr != end) return {0, columnError(column, "not an integer")};
  return {v, {}};
}

base::Result<std::string> Rows::Text(size_t column) const {
  auto [value, err] = field(column);
  if (!err.ok()) return {{}, err};
  if (columns_[column].type != ColumnType::Text) {
    return {{},
            columnError(column, "type " + std::to_string(columns_[column].typeOID) +
                                    " is not a text type")};
  }
  return {std::string(*value), {}};
}

base::Result<base::Instant> Rows::Time(size_t column) const {
  auto [value, err] = field(column);
  if (!err.ok()) return {{}, err};
  const ColumnType type = columns_[column].type;
  if (type != ColumnType::TimestampTz && type != ColumnType::Timestamp) {
    return {{},
            columnError(column, "type " + std::to_string(columns_[column].typeOID) +
                                    " is not a timestamp type")};
  }
  auto [t, terr] =
      type == ColumnType::TimestampTz ? ParseTimestampTz(*value) : ParseTimestamp(*value);
  if (!terr.ok()) return {{}, columnError(column, terr.text())};
  return {t, {}};
}

}  // namespace pg
