#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "lib/pg/auth.h"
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

// Runs `sql` on `c`, handing each row to `each`.
QueryResult query(Conn& c, std::string sql, std::vector<std::string> args = {},
                  std::function<void(const Row&)> each = {}) {
  RowSink sink;
  if (each) {
    sink = [each = std::move(each)](const Row& row) {
      each(row);
      return base::Error();
    };
  }
  return Await(c.Query(std::move(sql), std::move(args), std::move(sink)));
}

// The same on a fresh handle.
QueryResult queryOnce(std::string conn, std::string sql, std::vector<std::string> args = {},
                      std::function<void(const Row&)> each = {}) {
  Conn c(std::move(conn));
  return query(c, std::move(sql), std::move(args), std::move(each));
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
    std::vector<std::string> users;
    QueryResult r = queryOnce(connString(c.user, c.password), "select current_user::text", {},
                              [&](const Row& row) { users.push_back(row.Text(0).value); });
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(users, std::vector<std::string>{c.user});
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
    QueryResult r = query(c, "select pg_terminate_backend(pg_backend_pid())");
    EXPECT_EQ(r.error.text(), fatal);
    EXPECT_FALSE(c.connected());
  }
  {
    Conn c(scramString());
    int64_t pid = 0;
    QueryResult r = query(c, "select pg_backend_pid()::int8", {},
                          [&](const Row& row) { pid = row.Int(0).value; });
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    ASSERT_NE(pid, 0);
    // With a time-out, pg_terminate_backend returns once the backend has ended.
    ASSERT_EQ(PsqlValue("select pg_terminate_backend(" + std::to_string(pid) + ", 10000)"), "t");
    r = query(c, "select 1");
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
  const uint64_t before = auth::Derivations();
  for (int i = 0; i < 3; ++i) {
    QueryResult r = queryOnce(connString("davnopis_cache", "first", "postgres"), "select 1");
    ASSERT_TRUE(r.error.ok()) << r.error.text();
  }
  EXPECT_EQ(auth::Derivations(), before + 1);

  // A failed login must not leave a key behind, and a new salt must be noticed.
  EXPECT_FALSE(queryOnce(connString("davnopis_cache", "wrong", "postgres"), "select 1").error.ok());
  ASSERT_TRUE(Psql("alter role davnopis_cache password 'second'"));
  for (int i = 0; i < 2; ++i) {
    QueryResult r = queryOnce(connString("davnopis_cache", "second", "postgres"), "select 1");
    ASSERT_TRUE(r.error.ok()) << r.error.text();
  }
  EXPECT_EQ(auth::Derivations(), before + 3);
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
    QueryResult r = query(c, cs.sql, cs.args);
    EXPECT_EQ(r.failedAt, cs.want);
    EXPECT_EQ(r.error.text(), cs.wantText);
    // The connection stays usable after a statement error.
    std::vector<int64_t> got;
    QueryResult again = query(c, "select $1::int8", {"7"},
                              [&](const Row& row) { got.push_back(row.Int(0).value); });
    ASSERT_TRUE(again.error.ok()) << again.error.text();
    EXPECT_EQ(got, std::vector<int64_t>{7});
  }
}

TEST(PgStatementTest, ReadsColumnsByType) {
  NEED_POSTGRES();
  int rows = 0;
  QueryResult r = queryOnce(
      scramString(),
      "select 1::int2 a, (-2)::int4 b, 9223372036854775807::int8 c, 'é'::varchar d, "
      "'x'::char(3) e, $1::text f, null::text g, 1.5 h, 'infinity'::timestamptz i, "
      "'2022-03-05 14:07:09.5'::timestamp j",
      {"line\nend"}, [&](const Row& row) {
        ++rows;
        EXPECT_EQ(row.Int(0).value, 1);
        EXPECT_EQ(row.Int(1).value, -2);
        EXPECT_EQ(row.Int(2).value, 9223372036854775807);
        EXPECT_EQ(row.Text(3).value, "é");
        EXPECT_EQ(row.Text(4).value, "x  ");
        EXPECT_EQ(row.Text(5).value, "line\nend");
        EXPECT_EQ(row.Text(6).error.text(), "read column \"g\": NULL value");
        EXPECT_EQ(row.Int(7).error.text(), "read column \"h\": type 1700 is not an integer type");
        EXPECT_EQ(row.Text(0).error.text(), "read column \"a\": type 21 is not a text type");
        EXPECT_EQ(row.Time(8).error.text(),
                  "read column \"i\": cannot read timestamp \"infinity\"");
        auto [j, jerr] = row.Time(9);
        ASSERT_TRUE(jerr.ok()) << jerr.text();
        EXPECT_EQ(base::FormatRFC3339(j), "2022-03-05T14:07:09.5Z");
      });
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(rows, 1);
}

// A gate holds rows back while it waits, then lets them through in order; a gate that fails
// ends the statement with its error and the connection with it.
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
  EXPECT_FALSE(c.connected());
}

// A row larger than a read is paid for once, before it is read, and arrives whole.
TEST(PgStatementTest, ALargeRowIsPaidForOnceBeforeItIsRead) {
  NEED_POSTGRES();
  Conn c(scramString());
  std::vector<size_t> lengths;
  RowSink sink = [&](const Row& row) {
    const std::string text = row.Text(0).value;
    lengths.push_back(text.find_first_not_of('x') == std::string::npos ? text.size() : 0);
    return base::Error();
  };
  std::vector<size_t> paid;
  RowGate gate;
  gate.ready = [](size_t) { return false; };
  gate.wait = [&paid](size_t bytes) -> asio::awaitable<base::Error> {
    paid.push_back(bytes);
    co_return base::Error();
  };
  const std::string sql =
      "select repeat('x', n) from unnest(array[3 << 20, 10, 1 << 20]) with ordinality as t(n, i) "
      "order by i";
  QueryResult r = Await(c.Query(sql, {}, sink, gate));
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(lengths, (std::vector<size_t>{3 << 20, 10, 1 << 20}));
  // Field count and length, then the text.
  EXPECT_EQ(paid, (std::vector<size_t>{6 + (3 << 20), 6 + 10, 6 + (1 << 20)}));

  // A refusal ends the statement before the row is read, and the connection with it.
  gate.wait = [](size_t) -> asio::awaitable<base::Error> {
    co_return base::Error::Failure("no room");
  };
  lengths.clear();
  r = Await(c.Query(sql, {}, sink, gate));
  EXPECT_EQ(r.error.text(), "no room");
  EXPECT_TRUE(lengths.empty());
  EXPECT_FALSE(c.connected());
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
    std::string got;
    QueryResult r = queryOnce(connString("davnopis_zone", "z", "postgres"),
                              "select $1::timestamptz t", {c.value}, [&](const Row& row) {
                                auto [t, err] = row.Time(0);
                                got = err.ok() ? base::FormatRFC3339(t) : err.text();
                              });
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(got, c.want);
  }
  ASSERT_TRUE(Psql("drop role davnopis_zone"));
}

TEST(PgStatementTest, HandleEndsItsConnectionOnEveryPath) {
  NEED_POSTGRES();
  for (std::string sql : {"select 1", "selec 1", "select $1::int4"}) {
    SCOPED_TRACE(sql);
    {
      Conn c(scramString());
      QueryResult r = query(c, sql, {"x"});
      EXPECT_TRUE(c.connected());
    }
    EXPECT_EQ(openConnections(), 0);
  }
}

// How long a fake server's script may wait in all. A client that never sends what the script
// waits for (a connection, a message, its hang-up) fails the test then, instead of hanging it.
constexpr auto ScriptDeadline = std::chrono::seconds(10);

// When the script on this thread gives up, and whether it has.
thread_local std::chrono::steady_clock::time_point scriptEnd;
thread_local bool scriptTimedOut = false;

// Waits until `fd` is readable; false once the script's deadline has passed (failing the test
// once, naming `what` it waited for) or the descriptor failed.
bool readable(int fd, const char* what) {
  while (!scriptTimedOut) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        scriptEnd - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      scriptTimedOut = true;
      ADD_FAILURE() << "the fake server waited " << ScriptDeadline.count() << " s in vain for "
                    << what;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, int(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

// A server on 127.0.0.1 that plays `script` with the client on a thread of its own, taking the
// connections it wants with Accept. Every wait of the script ends by ScriptDeadline.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(FakeServer&)> script)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, script] {
      scriptEnd = std::chrono::steady_clock::now() + ScriptDeadline;
      script(*this);
    });
  }
  // A server for one connection.
  explicit FakeServer(std::function<void(asio::ip::tcp::socket&)> script)
      : FakeServer([script](FakeServer& f) {
          asio::ip::tcp::socket s = f.Accept();
          if (s.is_open()) script(s);
        }) {}
  ~FakeServer() { Join(); }

  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  // The next connection, or a closed socket when none came in time.
  asio::ip::tcp::socket Accept() {
    asio::ip::tcp::socket s(io_);
    boost::system::error_code ec;
    if (readable(acceptor_.native_handle(), "a connection")) acceptor_.accept(s, ec);
    return s;
  }
  // Waits for the script to end.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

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

// Exactly `n` bytes from the client, or fewer when it hung up or the deadline passed.
std::string receiveBytes(asio::ip::tcp::socket& s, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  boost::system::error_code ec;
  while (got < n && !ec && readable(s.native_handle(), "a message from the client")) {
    got += s.read_some(asio::buffer(out.data() + got, n - got), ec);
  }
  out.resize(got);
  return out;
}

// The body of the next frontend message; the startup message has no type byte.
std::string receive(asio::ip::tcp::socket& s, bool startup = false) {
  const std::string head = receiveBytes(s, startup ? 4 : 5);
  if (head.size() < (startup ? 4u : 5u)) return {};
  const char* p = head.data() + (startup ? 0 : 1);
  const uint32_t len = uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 |
                       uint32_t(uint8_t(p[2])) << 8 | uint8_t(p[3]);
  if (len < 4 || len > (1u << 20)) return {};
  return receiveBytes(s, len - 4);
}

// Parse, Bind, Describe, Execute and Sync, read whole so that closing sends no reset.
void receiveStatement(asio::ip::tcp::socket& s) {
  for (int i = 0; i < 5; ++i) receive(s);
}

const std::string rowDescription = std::string("\0\1n\0", 4) + int32(0) + std::string("\0\0", 2) +
                                   int32(25) + std::string("\xff\xff", 2) + int32(0xffffffff) +
                                   std::string("\0\0", 2);
const std::string dataRow = std::string("\0\1", 2) + int32(2) + "hi";

// Reads until the client closes (after its Terminate); false when it did not in time.
bool drain(asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  char rest[256];
  while (!ec) {
    if (!readable(s.native_handle(), "the client to hang up")) return false;
    s.read_some(asio::buffer(rest), ec);
  }
  return true;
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
  std::vector<std::string> got;
  QueryResult r = queryOnce("host=localhost port=" + server.port() + " user=u", "select", {},
                            [&](const Row& row) { got.push_back(row.Text(0).value); });
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(got, std::vector<std::string>{"hi"});
}

TEST(PgFakeServerTest, ConnectionClosedMidResultIsAnError) {
  FakeServer server([](asio::ip::tcp::socket& s) {
    startResult(s);
    s.close();
  });
  int rows = 0;
  QueryResult r = queryOnce("host=127.0.0.1 port=" + server.port() + " user=u", "select", {},
                            [&](const Row&) { ++rows; });
  EXPECT_EQ(r.error.text(), "server closed the connection unexpectedly");
  EXPECT_EQ(r.failedAt, Phase::Run);
  EXPECT_EQ(rows, 1);  // the row before the break reached the sink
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
  QueryResult r = query(c, "select");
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
  std::string cancelRequest;
  bool firstClosed = false;
  FakeServer server([&](FakeServer& f) {
    asio::ip::tcp::socket s = f.Accept();
    startResult(s, int32(4242) + int32(777));
    // ...and the statement runs on; the client's CancelRequest comes on a second connection.
    asio::ip::tcp::socket c = f.Accept();
    if (c.is_open()) cancelRequest = receiveBytes(c, 16);
    firstClosed = drain(s);
  });
  const int port = std::stoi(server.port());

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
  server.Join();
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
  EXPECT_EQ(query(conn, "select").error.text(), result->error.text());
}

}  // namespace
}  // namespace pg
