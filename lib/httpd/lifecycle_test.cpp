// The life of connections and of the server: handlers cancelled when their connection ends,
// responses past their deadline, the connection cap, a fatal accept error, the graceful stop
// and the socket systemd passes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/httpd/httpd.h"
#include "lib/httpd/listener.h"
#include "lib/httpd/test_client.h"

namespace httpd::test {
namespace {

// How a connection ended, as the client sees it within `wait`: "fin", "reset", "open", or
// "data: ..." when bytes came first.
std::string endOf(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "open";
  char buf[4096];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n == 0) return "fin";
  if (n < 0) return errno == ECONNRESET ? "reset" : std::string("error ") + strerror(errno);
  return "data: " + std::string(buf, static_cast<size_t>(n));
}

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void resetHangs() {
  hangs.started = 0;
  hangs.aborted = 0;
  hangs.awaitedOnAfterwards = 0;
  hangs.ended = 0;
}

TEST(LifecycleTest, HandlerIsCancelledWhenItsConnectionEnds) {
  struct Case {
    std::string name;
    std::function<void(int fd)> end;  // what the client does while the handler waits
  };
  const Case cases[] = {
      {"client closes", [](int fd) { close(fd); }},
      {"client shuts its sending side", [](int fd) { shutdown(fd, SHUT_WR); }},
      {"client resets",
       [](int fd) {
         linger l{1, 0};
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
         close(fd);
       }},
      {"write time-out fires", [](int) {}},
  };
  LogCapture log;
  // The hang-up cases get a write time-out longer than they wait for the handler to end, so
  // that only the hang-up watch can end it in time; the last case gets a short one.
  Options patient;
  patient.writeTimeout = 10s;
  Options hasty;
  hasty.writeTimeout = 400ms;
  TestServer patientServer(patient);
  TestServer hastyServer(hasty);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetHangs();
    TestServer& server = c.name == "write time-out fires" ? hastyServer : patientServer;
    const int fd = connectTo(server.port());
    sendAll(fd, "GET /hang HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([] { return hangs.started == 1; }, 2s));
    c.end(fd);
    // The handler's wait of 5 s ends at once, and its next await throws.
    EXPECT_TRUE(eventually([] { return hangs.ended == 1; }, 3s));
    EXPECT_EQ(hangs.aborted, 1);
    EXPECT_EQ(hangs.awaitedOnAfterwards, 0);
    if (c.name == "write time-out fires") {
      EXPECT_EQ(endOf(fd, 1000ms), "fin");
    }
    if (c.name != "client closes" && c.name != "client resets") close(fd);
  }
  // An abandoned request is no failure.
  EXPECT_EQ(log.Read(100ms), "");

  // Bytes of a pipelined request are not the end of the connection: both are answered.
  resetHangs();
  const int fd = connectTo(patientServer.port());
  sendAll(fd, "GET /hang?50 HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string pending;
  Response r;
  ASSERT_TRUE(readResponse(fd, pending, false, &r));
  EXPECT_EQ(r.body, "hung 50");
  ASSERT_TRUE(readResponse(fd, pending, false, &r));
  EXPECT_EQ(r.body, "GET /next ");
  EXPECT_EQ(hangs.aborted, 0);
  close(fd);
}

TEST(LifecycleTest, PageReadyAfterItsWriteDeadlineIsNotStarted) {
  Options o;
  o.writeTimeout = 200ms;
  TestServer server(o);
  const int fd = connectTo(server.port());
  // The handler holds its thread past the deadline, so no timer can fire before it returns.
  sendAll(fd, "GET /compute?500 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(endOf(fd, 3000ms), "fin");
  close(fd);

  // Within the deadline the same page is sent.
  const int ok = connectTo(server.port());
  sendAll(ok, "GET /compute?10 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string pending;
  Response r;
  ASSERT_TRUE(readResponse(ok, pending, false, &r));
  EXPECT_EQ(r.body, "GET /compute 10");
  close(ok);
}

TEST(LifecycleTest, AtTheConnectionCapTheConnectionWaitingLongestMakesRoom) {
  // The time-outs are the default 15 s: a new client served within readResponse's 3 s was
  // served because a connection was closed for it.
  const std::string idle = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string busy = "GET /hang?800 HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string first, second;  // what the two connections at the cap send, in this order
    std::string closed;         // "first", "second", or "none" for a new client that waits
  };
  const Case cases[] = {
      {"idle longest", idle, idle, "first"},
      {"oldest unfinished header", "GET /a HTTP/1.1\r\n", idle, "first"},
      {"an unfinished header newer than an idle connection", idle,
       "GET /b HTTP/1.1\r\nX-A:", "first"},
      {"a request in its handler is not closed", busy, idle, "second"},
      {"nor are two", busy, busy, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetHangs();
    LogCapture log;
    Options o;
    o.maxConnections = 2;
    TestServer server(o);
    int fds[2];
    std::string pending[2];
    int handlers = 0;
    for (int i = 0; i < 2; ++i) {
      const std::string& request = i == 0 ? c.first : c.second;
      fds[i] = connectTo(server.port());
      sendAll(fds[i], request);
      // Each complete request has its answer, or its handler has begun, before the next one.
      if (request == busy) {
        ++handlers;
        ASSERT_TRUE(eventually([&] { return hangs.started == handlers; }, 2s));
      } else if (request == idle) {
        Response r;
        ASSERT_TRUE(readResponse(fds[i], pending[i], false, &r));
      }
    }
    const int fresh = connectTo(server.port());
    ASSERT_GE(fresh, 0);
    std::string pendingFresh;
    sendAll(fresh, "GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n");
    Response r;
    if (c.closed == "none") {
      EXPECT_EQ(endOf(fresh, 300ms), "open");  // waits for a slow page to end
      EXPECT_NE(log.Read(100ms).find("accept paused: at the cap of 2 connections, none waiting; "
                                     "retrying in "),
                std::string::npos);
      ASSERT_TRUE(readResponse(fresh, pendingFresh, false, &r));
    } else {
      ASSERT_TRUE(readResponse(fresh, pendingFresh, false, &r));
      const int closed = c.closed == "first" ? 0 : 1;
      const int kept = 1 - closed;
      EXPECT_EQ(endOf(fds[closed], 1000ms), "fin");
      // The other one goes on.
      if ((kept == 0 ? c.first : c.second) == busy) {
        Response slow;
        ASSERT_TRUE(readResponse(fds[kept], pending[kept], false, &slow));
        EXPECT_EQ(slow.body, "hung 800");
      } else {
        EXPECT_EQ(endOf(fds[kept], 100ms), "open");
      }
      const std::string logged = log.Read(100ms);
      EXPECT_NE(logged.find("accept: at the cap of 2 connections; closing the one waiting longest"),
                std::string::npos)
          << logged;
    }
    EXPECT_EQ(r.body, "GET /fresh ");
    for (int fd : fds) close(fd);
    close(fresh);
  }
}

// The descriptor of the socket listening on `port`, or -1.
int listenerFd(uint16_t port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    int listening = 0;
    socklen_t lsize = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port &&
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &lsize) == 0 && listening) {
      return fd;
    }
  }
  return -1;
}

TEST(LifecycleTest, FatalAcceptErrorEndsServeWithItsText) {
  TestServer server;
  const int fd = listenerFd(server.port());
  ASSERT_GE(fd, 0);
  // Accepting on a listener shut down fails with EINVAL, which no retry mends.
  ASSERT_EQ(shutdown(fd, SHUT_RD), 0);
  EXPECT_EQ(server.Served(3000ms),
            "accept tcp 127.0.0.1:" + std::to_string(server.port()) + ": accept: invalid argument");
}

TEST(LifecycleTest, ShutdownFinishesRequestsInFlightAndClosesIdleConnections) {
  Options o;
  o.writeTimeout = 5s;
  TestServer server(o);
  std::string pendingIdle, pendingLate;
  const int idle = connectTo(server.port());
  const int late = connectTo(server.port());
  expectAnswered(idle, pendingIdle, "/before");
  expectAnswered(late, pendingLate, "/before");
  std::vector<int> slow;
  resetHangs();
  for (int i = 0; i < 3; ++i) {
    slow.push_back(connectTo(server.port()));
    sendAll(slow.back(), "GET /hang?800 HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(eventually([] { return hangs.started == 3; }, 3s));
  server.server().Shutdown();
  // A kept-alive client that asks at once is still answered, and told the connection closes.
  sendAll(late, "GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
  Response r;
  ASSERT_TRUE(readResponse(late, pendingLate, false, &r));
  EXPECT_EQ(r.body, "GET /late ");
  EXPECT_EQ(header(r.head, "Connection"), "close");
  EXPECT_EQ(endOf(late, 1000ms), "fin");
  // The idle one is closed without a word.
  EXPECT_EQ(endOf(idle, 1000ms), "fin");
  for (int fd : slow) {
    std::string pending;
    ASSERT_TRUE(readResponse(fd, pending, false, &r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hung 800");
    EXPECT_EQ(header(r.head, "Connection"), "close");
    EXPECT_EQ(endOf(fd, 1000ms), "fin");
    close(fd);
  }
  EXPECT_EQ(server.Served(3000ms), "");
  EXPECT_EQ(connectTo(server.port()), -1);  // nothing listens any more
  close(idle);
  close(late);
}

TEST(LifecycleTest, ShutdownAnswersConnectionsTheKernelQueued) {
  Options o;
  o.maxConnections = 1;  // keeps the second connection in the kernel's queue
  TestServer server(o);
  resetHangs();
  const int busy = connectTo(server.port());
  sendAll(busy, "GET /hang?800 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([] { return hangs.started == 1; }, 3s));
  // Its handshake is complete when connect returns: it waits in the kernel's queue.
  const int queued = connectTo(server.port());
  ASSERT_GE(queued, 0);
  sendAll(queued, "GET /queued HTTP/1.1\r\nHost: x\r\n\r\n");
  server.server().Shutdown();
  for (const auto& [fd, body] : {std::pair{busy, "hung 800"}, std::pair{queued, "GET /queued "}}) {
    std::string pending;
    Response r;
    ASSERT_TRUE(readResponse(fd, pending, false, &r)) << body;
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(header(r.head, "Connection"), "close");
    close(fd);
  }
  EXPECT_EQ(server.Served(3000ms), "");
}

TEST(LifecycleTest, RefusingNewConnectionsKeepsTheQueuedOnes) {
  asio::io_context context;
  Options o;
  o.port = 0;
  listener::Listening listening;
  ASSERT_EQ(listener::Open(o, context, &listening), "");
  const uint16_t port = listening.acceptor->local_endpoint().port();
  const int before = connectTo(port);
  ASSERT_GE(before, 0);
  ASSERT_TRUE(listener::RefuseNewConnections(*listening.acceptor));
  // A new attempt's SYN is dropped: the handshake does not complete.
  const int after = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(after, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{after, POLLOUT, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0) << "the connection was made";
  // The one made before is still there to accept, and works.
  asio::ip::tcp::socket accepted(context);
  boost::system::error_code ec;
  listening.acceptor->non_blocking(true);
  listening.acceptor->accept(accepted, ec);
  ASSERT_FALSE(ec) << ec.message();
  sendAll(before, "x");
  char byte = 0;
  EXPECT_EQ(accepted.read_some(asio::buffer(&byte, 1), ec), 1u);
  close(after);
  close(before);
}

// Puts `fd` at descriptor 3 and the systemd variables in the environment for one case, and
// puts both back afterwards.
class PassedSocket {
 public:
  PassedSocket(const std::function<int()>& makeSocket, std::string pid, std::string count) {
    saved_ = fcntl(3, F_DUPFD_CLOEXEC, 10);
    close(3);
    const int fd = makeSocket();
    if (fd >= 0 && fd != 3) {
      dup2(fd, 3);
      close(fd);
    }
    setenv("LISTEN_PID", pid.c_str(), 1);
    setenv("LISTEN_FDS", count.c_str(), 1);
  }
  ~PassedSocket() {
    close(3);
    if (saved_ >= 0) {
      dup2(saved_, 3);
      close(saved_);
    }
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
  }

 private:
  int saved_ = -1;
};

// A TCP socket bound to a free port of `address` (loopback by default), listening when
// `listen`; its port in *port.
int tcpSocket(bool listening, uint16_t* port, in_addr_t address = htonl(INADDR_LOOPBACK)) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  *port = ntohs(a.sin_port);
  if (listening) listen(fd, 16);
  return fd;
}

TEST(LifecycleTest, TakesTheListeningSocketSystemdPasses) {
  const std::string me = std::to_string(getpid());
  const std::string notOne = "listen: socket from systemd (fd 3): not a listening TCP socket";
  struct Case {
    std::string name;
    std::function<int(uint16_t*)> socket;  // the descriptor to pass, or -1 for none
    std::string pid, count, want;  // the error, "on ADDRESS", "serves it", "takes it" or "binds"
  };
  const Case cases[] = {
      {"a listening tcp socket", [](uint16_t* p) { return tcpSocket(true, p); }, me, "1",
       "serves it"},
      {"on another loopback address",
       [](uint16_t* p) { return tcpSocket(true, p, htonl(0x7f000002)); }, me, "1", "takes it"},
      // A unit's "ListenStream=8080" listens on every interface.
      {"on every address", [](uint16_t* p) { return tcpSocket(true, p, htonl(INADDR_ANY)); }, me,
       "1", "on 0.0.0.0"},
      {"on every ipv6 address",
       [](uint16_t* p) {
         const int fd = socket(AF_INET6, SOCK_STREAM, 0);
         sockaddr_in6 a{};
         a.sin6_family = AF_INET6;
         bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
         listen(fd, 16);
         *p = 0;
         return fd;
       },
       me, "1", "on [::]"},
      {"meant for another process", [](uint16_t* p) { return tcpSocket(true, p); },
       std::to_string(getpid() + 1), "1", "binds"},
      {"no socket", [](uint16_t*) { return -1; }, me, "0", "binds"},
      {"not listening", [](uint16_t* p) { return tcpSocket(false, p); }, me, "1", notOne},
      {"udp", [](uint16_t*) { return socket(AF_INET, SOCK_DGRAM, 0); }, me, "1", notOne},
      {"a file", [](uint16_t*) { return open("/dev/null", O_RDONLY); }, me, "1", notOne},
      {"two sockets", [](uint16_t* p) { return tcpSocket(true, p); }, me, "2",
       "listen: systemd passed 2 sockets; the site serves one"},
      {"malformed count", [](uint16_t* p) { return tcpSocket(true, p); }, me, "x",
       "listen: socket from systemd: malformed LISTEN_FDS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t passedPort = 0;
    PassedSocket passed([&] { return c.socket(&passedPort); }, c.pid, c.count);
    Options o;
    o.port = 0;
    o.threads = 1;
    o.systemdSocket = true;
    Server server(o, testHandler);
    const std::string err = server.Listen().text();
    if (c.want.starts_with("on ")) {
      EXPECT_TRUE(err.starts_with("listen: socket from systemd (fd 3) " + c.want + ":")) << err;
      EXPECT_TRUE(err.ends_with(": not a loopback address")) << err;
    } else if (c.want == "serves it" || c.want == "takes it" || c.want == "binds") {
      ASSERT_EQ(err, "");
      EXPECT_EQ(server.port() == passedPort, c.want != "binds");
      if (c.want == "serves it") {
        EXPECT_EQ(getenv("LISTEN_FDS"), nullptr);  // not handed on to children
        std::thread serving([&server] { EXPECT_TRUE(server.Serve().ok()); });
        const int fd = connectTo(passedPort);
        std::string pending;
        expectAnswered(fd, pending, "/passed");
        close(fd);
        server.Stop();
        serving.join();
      }
    } else {
      EXPECT_EQ(err, c.want);
    }
  }
}

}  // namespace
}  // namespace httpd::test
