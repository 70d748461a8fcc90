#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "lib/pg/pg.h"
#include "lib/pg/testing.h"

namespace pg {
namespace {

using testing::Await;
using testing::Env;
using testing::Psql;
using testing::PsqlValue;

#define NEED_POSTGRES()                                            \
  if (Env("DAVNOPIS_TEST_PSQL").empty()) {                         \
    GTEST_SKIP() << "no test PostgreSQL (run through ./dev test)"; \
  }

std::string connString(const std::string& user, const std::string& password,
                       const std::string& db = "zorevovazez") {
  return "host=localhost port=" + Env("DAVNOPIS_TEST_PG_PORT") + " user=" + user +
         " password=" + QuoteConnValue(password) + " dbname=" + db +
         " sslmode=disable application_name=pgtest" + std::to_string(getpid());
}

std::string scramString() { return connString("novarium", Env("DAVNOPIS_DB_PASSWORD")); }

// Runs `sql` on a fresh handle.
QueryResult queryOnce(std::string conn, std::string sql, std::vector<std::string> args = {}) {
  Conn c(std::move(conn));
  return Await(c.Query(std::move(sql), std::move(args)));
}

// How many server connections of this test process are open, once those that ended are gone.
int openConnections() {
  const std::string sql = "select count(*) from pg_stat_activity where application_name = 'pgtest" +
                          std::to_string(getpid()) + "'";
  std::string n;
  for (int i = 0; i < 100; ++i) {
    n = PsqlValue(sql);
    if (n == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::stoi(n.empty() ? "-1" : n);
}

TEST(PgLoginTest, EveryPasswordMethodLogsIn) {
  NEED_POSTGRES();
  struct Case {
    std::string user, password;
  };
  const Case cases[] = {
      {"novarium", Env("DAVNOPIS_DB_PASSWORD")},                           // scram-sha-256
      {Env("DAVNOPIS_TEST_MD5_USER"), Env("DAVNOPIS_TEST_MD5_PASSWORD")},  // md5
      {Env("DAVNOPIS_TEST_CLEAR_USER"), Env("DAVNOPIS_TEST_CLEAR_PASSWORD")},
      {Env("DAVNOPIS_TEST_TRUST_USER"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    QueryResult r = queryOnce(connString(c.user, c.password), "select current_user::text");
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    ASSERT_TRUE(r.rows.Next());
    EXPECT_EQ(r.rows.Text(0).value, c.user);
  }
  EXPECT_EQ(openConnections(), 0);
}

TEST(PgLoginTest, PasswordsThatTheServerTakesLogIn) {
  NEED_POSTGRES();
  // SASLprep refuses a TAB and an unassigned code point (the raw bytes are then the password);
  // it removes a soft hyphen.
  for (std::string pw : {"it's", "back\\slash", "two words", "'\\' \\'", "tab\there",
                         "emoji \xF0\x9F\x98\x80", "soft\xC2\xADhyphen"}) {
    SCOPED_TRACE(pw);
    ASSERT_TRUE(
        Psql("drop role if exists davnopis_quoted; create role davnopis_quoted login password " +
             PsqlValue("select quote_literal($x$" + pw + "$x$)")));
    QueryResult r = queryOnce(connString("davnopis_quoted", pw, "postgres"), "select 1::int4");
    EXPECT_TRUE(r.error.ok()) << r.error.text();
  }
  ASSERT_TRUE(Psql("drop role davnopis_quoted"));
}

TEST(PgLoginTest, FailuresReadClearly) {
  NEED_POSTGRES();
  // A port nobody listens on: bind one, note it, let it go.
  int freePort = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    freePort = a.local_endpoint().port();
  }
  struct Case {
    std::string conn, want;
  };
  const Case cases[] = {
      {connString("novarium", "wrong"),
       "FATAL: password authentication failed for user \"novarium\""},
      {connString("novarium", Env("DAVNOPIS_DB_PASSWORD"), "no_such_db"),
       "FATAL: database \"no_such_db\" does not exist"},
      {"host=127.0.0.1 port=" + std::to_string(freePort) + " user=u",
       "connect to 127.0.0.1:" + std::to_string(freePort) + ": Connection refused"},
      {"host=localhost colour=blue", "invalid connection option \"colour\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    QueryResult r = queryOnce(c.conn, "select 1");
    EXPECT_EQ(r.error.text(), c.want);
    EXPECT_EQ(r.failedAt, Phase::Prepare);
  }
}

TEST(PgStatementTest, AServerThatHangsUpIsQuoted) {
  NEED_POSTGRES();
  // Ended by a statement of its own, and by another session while idle: either way the
  // server's own words, not a broken socket, are the reason.
  const std::string fatal = "FATAL: terminating connection due to administrator command";
  {
    Conn c(scramString());
    QueryResult r = Await(c.Query("select pg_terminate_backend(pg_backend_pid())", {}));
    EXPECT_EQ(r.error.text(), fatal);
    EXPECT_FALSE(c.connected());
  }
  {
    Conn c(scramString());
    QueryResult r = Await(c.Query("select pg_backend_pid()::int8", {}));
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    ASSERT_TRUE(r.rows.Next());
    ASSERT_TRUE(Psql("select pg_terminate_backend(" + std::to_string(r.rows.Int(0).value) + ")"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = Await(c.Query("select 1", {}));
    EXPECT_EQ(r.error.text(), fatal);
  }
}

TEST(PgLoginTest, RunningOutOfDescriptorsSaysSo) {
  // What a running site has made long before: its reactor and its resolver's thread.
  ASSERT_TRUE(StartResolver().ok());
  (void)queryOnce("host=localhost port=1 user=u", "select 1");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor up to a lowered limit taken, as a process under load finds them.
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) taken.push_back(fd);
  QueryResult r = queryOnce("host=localhost port=5432 user=u", "select 1");
  for (int fd : taken) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(r.error.text(), "connect to localhost:5432: Too many open files");
}

TEST(PgLoginTest, OnlyTheFirstScramLoginRunsPBKDF2) {
  NEED_POSTGRES();
  ASSERT_TRUE(Psql(
      "drop role if exists davnopis_cache; create role davnopis_cache login password 'first'"));
  const uint64_t before = ScramDerivations();
  for (int i = 0; i < 3; ++i) {
    QueryResult r = queryOnce(connString("davnopis_cache", "first", "postgres"), "select 1");
    ASSERT_TRUE(r.error.ok()) << r.error.text();
  }
  EXPECT_EQ(ScramDerivations(), before + 1);

  // A failed login must not leave a key behind, and a new salt must be noticed.
  EXPECT_FALSE(queryOnce(connString("davnopis_cache", "wrong", "postgres"), "select 1").error.ok());
  ASSERT_TRUE(Psql("alter role davnopis_cache password 'second'"));
  for (int i = 0; i < 2; ++i) {
    QueryResult r = queryOnce(connString("davnopis_cache", "second", "postgres"), "select 1");
    ASSERT_TRUE(r.error.ok()) << r.error.text();
  }
  EXPECT_EQ(ScramDerivations(), before + 3);
  ASSERT_TRUE(Psql("drop role davnopis_cache"));
}

TEST(PgStatementTest, TellsAFailedPrepareFromAFailedRun) {
  NEED_POSTGRES();
  struct Case {
    std::string sql;
    std::vector<std::string> args;
    Phase want;
    std::string wantText;
  };
  const Case cases[] = {
      {"selec 1", {}, Phase::Prepare, "ERROR: syntax error at or near \"selec\""},
      {"select * from no_such_table",
       {},
       Phase::Prepare,
       "ERROR: relation \"no_such_table\" does not exist"},
      {"select $1::int4", {"x"}, Phase::Run, "ERROR: invalid input syntax for type integer: \"x\""},
      {"select 1/(2-g)::int4 from generate_series(1,3) g",
       {},
       Phase::Run,
       "ERROR: division by zero"},
  };
  Conn c(scramString());
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.sql);
    QueryResult r = Await(c.Query(cs.sql, cs.args));
    EXPECT_EQ(r.failedAt, cs.want);
    EXPECT_EQ(r.error.text(), cs.wantText);
    // The connection stays usable after a statement error.
    QueryResult again = Await(c.Query("select $1::int8", {"7"}));
    ASSERT_TRUE(again.error.ok()) << again.error.text();
    ASSERT_TRUE(again.rows.Next());
    EXPECT_EQ(again.rows.Int(0).value, 7);
  }
}

TEST(PgStatementTest, ReadsColumnsByType) {
  NEED_POSTGRES();
  QueryResult r = queryOnce(scramString(),
                            "select 1::int2 a, (-2)::int4 b, 9223372036854775807::int8 c, "
                            "'é'::varchar d, 'x'::char(3) e, $1::text f, null::text g, 1.5 h, "
                            "'infinity'::timestamptz i, '2022-03-05 14:07:09.5'::timestamp j",
                            {"line\nend"});
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  ASSERT_TRUE(r.rows.Next());
  const Rows& row = r.rows;
  EXPECT_EQ(row.Int(0).value, 1);
  EXPECT_EQ(row.Int(1).value, -2);
  EXPECT_EQ(row.Int(2).value, 9223372036854775807);
  EXPECT_EQ(row.Text(3).value, "é");
  EXPECT_EQ(row.Text(4).value, "x  ");
  EXPECT_EQ(row.Text(5).value, "line\nend");
  EXPECT_EQ(row.Text(6).error.text(), "read column \"g\": NULL value");
  EXPECT_EQ(row.Int(7).error.text(), "read column \"h\": type 1700 is not an integer type");
  EXPECT_EQ(row.Text(0).error.text(), "read column \"a\": type 21 is not a text type");
  EXPECT_EQ(row.Time(8).error.text(), "read column \"i\": cannot read timestamp \"infinity\"");
  auto [j, jerr] = row.Time(9);
  ASSERT_TRUE(jerr.ok()) << jerr.text();
  EXPECT_EQ(base::FormatRFC3339(j), "2022-03-05T14:07:09.5Z");
  EXPECT_FALSE(r.rows.Next());
}

// A gate holds rows back while it waits, then lets them through in order; a gate that fails
// ends the rows with its error and leaves the connection usable.
TEST(PgStatementTest, AGateWaitsBetweenRows) {
  NEED_POSTGRES();
  Conn c(scramString());
  std::vector<std::string> seen;
  std::vector<size_t> waitedFor;
  RowSink sink = [&](const Row& row) {
    seen.push_back(row.Text(0).value);
    return base::Error();
  };
  auto gateFailing = [&](bool fail) {
    RowGate gate;
    gate.ready = [&seen](size_t) { return seen.size() != 2; };
    gate.wait = [&waitedFor, fail](size_t bytes) -> asio::awaitable<base::Error> {
      waitedFor.push_back(bytes);
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
      co_return fail ? base::Error::Failure("no room") : base::Error();
    };
    return gate;
  };
  const std::string sql = "select repeat('x', i) from generate_series(1, 5) as i";
  QueryResult r = Await(c.Query(sql, {}, sink, gateFailing(false)));
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "xx", "xxx", "xxxx", "xxxxx"}));
  EXPECT_EQ(waitedFor, (std::vector<size_t>{2 + 4 + 3}));  // field count, length, "xxx"

  seen.clear();
  r = Await(c.Query(sql, {}, sink, gateFailing(true)));
  EXPECT_EQ(r.error.text(), "no room");
  EXPECT_EQ(r.failedAt, Phase::Run);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(Await(c.Query("select 1", {})).error.ok());
}

TEST(PgStatementTest, TimestampsCarryTheConnectionsZone) {
  NEED_POSTGRES();
  struct Case {
    std::string zone, value, want;
  };
  const Case cases[] = {
      {"Asia/Kathmandu", "2022-03-05 12:00:00Z", "2022-03-05T17:45:00+05:45"},
      {"America/St_Johns", "2022-03-05 12:00:00.25Z", "2022-03-05T08:30:00.25-03:30"},
      {"Europe/Amsterdam", "1900-01-01 12:00:00Z", "1900-01-01T12:20:00+00:20"},
      {"UTC", "12345-06-07 08:09:10Z", "12345-06-07T08:09:10Z"},
  };
  ASSERT_TRUE(
      Psql("drop role if exists davnopis_zone; create role davnopis_zone login password 'z'"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ASSERT_TRUE(Psql("alter role davnopis_zone set TimeZone = '" + c.zone + "'"));
    QueryResult r = queryOnce(connString("davnopis_zone", "z", "postgres"),
                              "select $1::timestamptz t", {c.value});
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    ASSERT_TRUE(r.rows.Next());
    auto [t, err] = r.rows.Time(0);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(base::FormatRFC3339(t), c.want);
  }
  ASSERT_TRUE(Psql("drop role davnopis_zone"));
}

TEST(PgStatementTest, HandleEndsItsConnectionOnEveryPath) {
  NEED_POSTGRES();
  for (std::string sql : {"select 1", "selec 1", "select $1::int4"}) {
    SCOPED_TRACE(sql);
    {
      Conn c(scramString());
      QueryResult r = Await(c.Query(sql, {"x"}));
      EXPECT_TRUE(c.connected());
    }
    EXPECT_EQ(openConnections(), 0);
  }
}

// A one-connection server on 127.0.0.1 that plays `script` with the client.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(asio::ip::tcp::socket&)> script)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, script] {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (!ec) script(s);
    });
  }
  ~FakeServer() { thread_.join(); }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

std::string int32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Write and read errors are ignored: the client may rightly hang up part-way through a script,
// and what it reports is what the tests check.
void send(asio::ip::tcp::socket& s, char type, const std::string& body) {
  const std::string msg = type + int32(uint32_t(body.size() + 4)) + body;
  boost::system::error_code ec;
  asio::write(s, asio::buffer(msg), ec);
}

// The body of the next frontend message; the startup message has no type byte.
std::string receive(asio::ip::tcp::socket& s, bool startup = false) {
  char head[5];
  boost::system::error_code ec;
  asio::read(s, asio::buffer(head, startup ? 4 : 5), ec);
  if (ec) return {};
  const char* p = head + (startup ? 0 : 1);
  const uint32_t len = uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 |
                       uint32_t(uint8_t(p[2])) << 8 | uint8_t(p[3]);
  if (len < 4 || len > (1u << 20)) return {};
  std::string body(len - 4, '\0');
  asio::read(s, asio::buffer(body), ec);
  return body;
}

// Parse, Bind, Describe, Execute and Sync, read whole so that closing sends no reset.
void receiveStatement(asio::ip::tcp::socket& s) {
  for (int i = 0; i < 5; ++i) receive(s);
}

const std::string rowDescription = std::string("\0\1n\0", 4) + int32(0) + std::string("\0\0", 2) +
                                   int32(25) + std::string("\xff\xff", 2) + int32(0xffffffff) +
                                   std::string("\0\0", 2);
const std::string dataRow = std::string("\0\1", 2) + int32(2) + "hi";

// Reads until the client closes (after its Terminate).
void drain(asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  char rest[256];
  while (!ec) s.read_some(asio::buffer(rest), ec);
}

// Logs the client in (giving it `backendKey` as BackendKeyData when there is one), takes its
// statement and sends the first row of a one-column result.
void startResult(asio::ip::tcp::socket& s, const std::string& backendKey = "") {
  receive(s, true);
  send(s, 'R', int32(0));
  if (!backendKey.empty()) send(s, 'K', backendKey);
  send(s, 'Z', "I");
  receiveStatement(s);
  send(s, '1', "");
  send(s, '2', "");
  send(s, 'T', rowDescription);
  send(s, 'D', dataRow);
}

TEST(PgFakeServerTest, LocalhostReachesAServerOnIPv4Only) {
  FakeServer server([](asio::ip::tcp::socket& s) {
    startResult(s);
    send(s, 'C', std::string("SELECT 1\0", 9));
    send(s, 'Z', "I");
    drain(s);
  });
  QueryResult r = queryOnce("host=localhost port=" + server.port() + " user=u", "select");
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  ASSERT_TRUE(r.rows.Next());
  EXPECT_EQ(r.rows.Text(0).value, "hi");
}

TEST(PgFakeServerTest, ConnectionClosedMidResultIsAnError) {
  FakeServer server([](asio::ip::tcp::socket& s) {
    startResult(s);
    s.close();
  });
  QueryResult r = queryOnce("host=127.0.0.1 port=" + server.port() + " user=u", "select");
  EXPECT_EQ(r.error.text(), "server closed the connection unexpectedly");
  EXPECT_EQ(r.failedAt, Phase::Run);
  EXPECT_EQ(r.rows.size(), 1u);
}

// Plays SCRAM up to the client-final message, then ends as `finish` says.
void scramUntilFinal(asio::ip::tcp::socket& s, bool sendSignature) {
  receive(s, true);
  send(s, 'R', int32(10) + std::string("SCRAM-SHA-256\0\0", 15));
  const std::string first = receive(s);
  const std::string nonce = first.substr(first.find("r=") + 2);
  send(s, 'R', int32(11) + "r=" + nonce + "srv,s=c2FsdHNhbHRzYWx0,i=4096");
  receive(s);
  if (sendSignature) send(s, 'R', int32(12) + "v=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  send(s, 'R', int32(0));
  send(s, 'Z', "I");
  drain(s);
}

TEST(PgFakeServerTest, ServerMustProveItKnowsThePassword) {
  struct Case {
    bool sendSignature;
    std::string want;
  };
  const Case cases[] = {
      {true, "SCRAM-SHA-256: the server's signature does not verify"},
      {false, "SCRAM-SHA-256: the server ended authentication without proof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FakeServer server([&c](asio::ip::tcp::socket& s) { scramUntilFinal(s, c.sendSignature); });
    QueryResult r =
        queryOnce("host=127.0.0.1 port=" + server.port() + " user=u password=p", "select");
    EXPECT_TRUE(r.error.text().starts_with(c.want)) << r.error.text();
  }
}

TEST(PgFakeServerTest, ConnectTimeoutBoundsASilentServer) {
  FakeServer server([](asio::ip::tcp::socket& s) {
    receive(s, true);  // and never answer
    drain(s);
  });
  Conn c("host=127.0.0.1 port=" + server.port() + " user=u",
         Options{std::chrono::milliseconds(200)});
  const auto start = std::chrono::steady_clock::now();
  QueryResult r = Await(c.Query("select", {}));
  EXPECT_EQ(r.error.text(), "connect: timeout expired");
  EXPECT_EQ(r.failedAt, Phase::Prepare);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(c.connected());
}

TEST(PgFakeServerTest, UnsupportedMethodsAreNamed) {
  FakeServer server([](asio::ip::tcp::socket& s) {
    receive(s, true);
    send(s, 'R', int32(7));
    drain(s);
  });
  QueryResult r = queryOnce("host=127.0.0.1 port=" + server.port() + " user=u", "select");
  EXPECT_EQ(r.error.text(), "authentication method GSSAPI is not supported");
}

// The client's keep-alive timer on its connection to `serverPort`, from /proc/net/tcp: true
// when the kernel runs one (timer kind 2).
bool keepAliveTimerRuns(int serverPort) {
  std::ifstream tcp("/proc/net/tcp");
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", serverPort);
  std::string line;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    if (remote.ends_with(want) && state == "01") return timer.starts_with("02:");
  }
  return false;
}

TEST(PgFakeServerTest, CancellationClosesAndCancelsTheStatement) {
  asio::io_context serverIO;
  asio::ip::tcp::acceptor acceptor(serverIO, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  std::string cancelRequest;
  bool firstClosed = false;
  std::thread server([&] {
    asio::ip::tcp::socket s(serverIO);
    acceptor.accept(s);
    startResult(s, int32(4242) + int32(777));
    // ...and the statement runs on; the client's CancelRequest comes on a second connection.
    asio::ip::tcp::socket c(serverIO);
    acceptor.accept(c);
    cancelRequest.resize(16);
    boost::system::error_code ec;
    asio::read(c, asio::buffer(cancelRequest), ec);
    drain(s);
    firstClosed = true;
  });

  asio::io_context& io = testing::threadContext();
  io.restart();
  asio::cancellation_signal signal;
  Conn conn("host=127.0.0.1 port=" + std::to_string(port) + " user=u");
  int rowsSeen = 0;
  bool keepAlive = false;
  RowSink sink = [&](const Row& row) {
    ++rowsSeen;
    EXPECT_EQ(row.Text(0).value, "hi");
    keepAlive = keepAliveTimerRuns(port);
    // The caller goes away while the statement still runs.
    asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
    return base::Error();
  };
  std::optional<QueryResult> result;
  asio::co_spawn(
      io, conn.Query("select", {}, sink),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, QueryResult r) {
        EXPECT_FALSE(e);
        result = std::move(r);
      }));
  const auto start = std::chrono::steady_clock::now();
  io.run();
  server.join();
  ASSERT_TRUE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(rowsSeen, 1);
  EXPECT_TRUE(keepAlive);
  EXPECT_EQ(result->error.text(), "canceling statement: the caller went away");
  EXPECT_EQ(result->failedAt, Phase::Run);
  EXPECT_FALSE(conn.connected());
  EXPECT_TRUE(firstClosed);
  EXPECT_EQ(cancelRequest, int32(16) + int32(80877102) + int32(4242) + int32(777));
  // A handle whose caller went away runs nothing more.
  EXPECT_EQ(Await(conn.Query("select", {})).error.text(), result->error.text());
}

}  // namespace
}  // namespace pg
