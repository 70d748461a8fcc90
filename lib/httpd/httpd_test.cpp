#include "lib/httpd/httpd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/httpd/test_client.h"

namespace httpd::test {
namespace {

using namespace std::chrono_literals;

TEST(ServerTest, AnswersRawRequests) {
  struct Case {
    std::string name, request;
    std::vector<int> statuses;                                 // one per expected response
    std::vector<std::pair<std::string, std::string>> headers;  // of the first response
    std::string body;                                          // of the last response; "*" for any
    bool closes;
    bool head = false;
  };
  const auto withHeaderBytes = [](size_t total) {
    const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
  };
  const auto withFields = [](int count) {  // Host and count - 1 empty fields
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 1; i < count; ++i) request += "a:\r\n";
    return request + "\r\n";
  };
  const Case cases[] = {
      {"plain get",
       "GET /a/b?c=1 HTTP/1.1\r\nHost: x\r\n\r\n",
       {200},
       {{"Content-Length", "12"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Server", "<none>"},
        {"Connection", "<none>"}},
       "GET /a/b c=1",
       false},
      {"percent-decoded path",
       "GET /a%20b/%C4%87?q HTTP/1.1\r\nHost: x\r\n\r\n",
       {200},
       {},
       "GET /a b/\xC4\x87 q",
       false},
      {"raw utf-8 path",
       "GET /\xC4\x87 HTTP/1.1\r\nHost: x\r\n\r\n",
       {200},
       {},
       "GET /\xC4\x87 ",
       false},
      {"brackets and other raw printables in the path",
       "GET /12/a[b]|^\\\"<>{}`?q=[1] HTTP/1.1\r\nHost: x\r\n\r\n",
       {200},
       {},
       "GET /12/a[b]|^\\\"<>{}` q=[1]",
       false},
      {"absolute form with an ip literal and brackets in the path",
       "GET http://[::1]:80/a[b] HTTP/1.1\r\nHost: x\r\n\r\n",
       {200},
       {},
       "GET /a[b] ",
       false},
      {"absolute form",
       "GET http://x/p?q HTTP/1.1\r\nHost: x\r\n\r\n",
       {200},
       {},
       "GET /p q",
       false},
      {"any method", "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", {200}, {}, "BREW /pot ", false},
      {"options star",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       {200},
       {{"Content-Length", "0"}},
       "",
       false},
      {"error response",
       "GET /error HTTP/1.1\r\nHost: x\r\n\r\n",
       {500},
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
       "bad thing\n",
       false},
      {"head has length, no body",
       "HEAD /abc HTTP/1.1\r\nHost: x\r\n\r\n",
       {200},
       {{"Content-Length", "10"}},
       "",
       false,
       true},
      {"http/1.0 closes", "GET / HTTP/1.0\r\n\r\n", {200}, {{"Connection", "close"}}, "*", true},
      {"http/1.0 keep-alive",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {200},
       {{"Connection", "keep-alive"}},
       "*",
       false},
      {"connection close",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {200},
       {{"Connection", "close"}},
       "*",
       true},
      {"pipelined in order",
       "GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n",
       {200, 200},
       {},
       "GET /2 ",
       false},
      {"body dropped, next request read",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /n HTTP/1.1\r\n"
       "Host: x\r\n\r\n",
       {200, 200},
       {},
       "GET /n ",
       false},
      {"chunked body dropped",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
       "\r\nGET /n HTTP/1.1\r\nHost: x\r\n\r\n",
       {200, 200},
       {},
       "GET /n ",
       false},
      {"too large a body closes",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\nabc",
       {200},
       {{"Connection", "close"}},
       "*",
       true},
      {"too large a chunked body closes",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n50000\r\n" +
           repeat('a', 0x50000) + "\r\n0\r\n\r\n",
       {200},
       {{"Connection", "close"}},
       "*",
       true},
      {"bad chunk size",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {400},
       {{"Connection", "close"}},
       "400 Bad Request",
       true},
      {"endless chunk extension closes",
       "POST /nope HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;a=" +
           repeat('b', 300 << 10),
       {200},
       {{"Connection", "close"}},
       "*",
       true},
      {"endless trailer closes",
       "POST /nope HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
           repeat('b', 300 << 10),
       {200},
       {{"Connection", "close"}},
       "*",
       true},
      {"expect-continue not awaited",
       "POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n",
       {200},
       {{"Connection", "close"}},
       "*",
       true},
      {"header just under the limit", withHeaderBytes((1 << 20) - 64), {200}, {}, "*", false},
      {"header just over the limit",
       withHeaderBytes((1 << 20) + 64),
       {431},
       {{"Connection", "close"}},
       "431 Request Header Fields Too Large",
       true},
      {"100 header fields", withFields(100), {200}, {}, "*", false},
      {"101 header fields",
       withFields(101),
       {431},
       {{"Connection", "close"}},
       "431 Request Header Fields Too Large",
       true},
      {"missing host",
       "GET / HTTP/1.1\r\n\r\n",
       {400},
       {{"Connection", "close"}},
       "400 Bad Request",
       true},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}, {}, "*", true},
      {"host with user", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", {400}, {}, "*", true},
      {"garbage line", "HELLO\r\n\r\n", {400}, {}, "*", true},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", {400}, {}, "*", true},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", {400}, {}, "*", true},
      {"control char", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x01z\r\n\r\n", {400}, {}, "*", true},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", {400}, {}, "*", true},
      {"http/2.0",
       "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
       {505},
       {{"Content-Type", "text/plain; charset=utf-8"}},
       "505 HTTP Version Not Supported",
       true},
      {"http/0.9", "GET / HTTP/0.9\r\n\r\n", {505}, {}, "*", true},
      {"gzip coding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       {501},
       {},
       "501 Not Implemented",
       true},
      {"chunked then gzip",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       {501},
       {},
       "*",
       true},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       {400},
       {},
       "*",
       true},
      {"coding on 1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {400},
       {},
       "*",
       true},
      {"length and coding",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       {400},
       {},
       "*",
       true},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       {400},
       {},
       "*",
       true},
  };
  TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, c.request);
    std::string pending;
    Response r;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      ASSERT_TRUE(readResponse(fd, pending, c.head, &r)) << "response " << i;
      EXPECT_EQ(r.status, c.statuses[i]);
      if (i == 0) {
        EXPECT_NE(header(r.head, "Date"), "<none>");
        for (const auto& [name, value] : c.headers) {
          EXPECT_EQ(header(r.head, name), value) << name;
        }
      }
    }
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    bool closed = false;
    if (c.closes) {
      readFor(fd, 3000ms, &closed);
      EXPECT_TRUE(closed);
    } else {
      // Still in step: a second request on the connection gets its own answer.
      expectAnswered(fd, pending, "/again");
    }
    close(fd);
  }
}

TEST(ServerTest, TimeOutsCloseTheConnection) {
  Options o;
  o.readTimeout = 600ms;
  o.writeTimeout = 300ms;
  o.idleTimeout = 300ms;
  TestServer server(o);
  bool closed = false;

  // A client that sends a byte every 100 ms never finishes its request in time.
  {
    const int fd = connectTo(server.port());
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + repeat('a', 100);
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    for (char ch : request) {
      sendAll(fd, std::string_view(&ch, 1));
      got += readFor(fd, 100ms, &closed);
      if (closed) break;
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");  // no reply
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    close(fd);
  }
  // Idle: a kept-alive connection that sends nothing more is closed.
  {
    const int fd = connectTo(server.port());
    sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string pending;
    Response r;
    ASSERT_TRUE(readResponse(fd, pending, false, &r));
    readFor(fd, 3000ms, &closed);
    EXPECT_TRUE(closed);
    close(fd);
  }
  // Write: a handler slower than the write time-out gets no response out.
  {
    const int fd = connectTo(server.port());
    sendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(readFor(fd, 3000ms, &closed), "");
    EXPECT_TRUE(closed);
    close(fd);
  }
}

TEST(ServerTest, BodyUnreadPastTheReadTimeOutEndsTheConnectionAfterTheResponse) {
  Options o;
  o.readTimeout = 300ms;  // the slow handler outlasts it
  o.writeTimeout = 3s;
  TestServer server(o);
  const int fd = connectTo(server.port());
  sendAll(fd, "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhel");
  std::string pending;
  Response r;
  ASSERT_TRUE(readResponse(fd, pending, false, &r));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r.head, "Connection"), "close");
  bool closed = false;
  readFor(fd, 3000ms, &closed);
  EXPECT_TRUE(closed);
  close(fd);
}

TEST(ServerTest, HandlerExceptionIsLoggedAndOnlyEndsItsConnection) {
  LogCapture log;
  TestServer server;
  const int other = connectTo(server.port());  // a bystander connection
  const int fd = connectTo(server.port());
  sendAll(fd, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(readFor(fd, 3000ms, &closed), "");
  EXPECT_TRUE(closed);
  close(fd);
  const std::string logged = log.Read(500ms);
  EXPECT_NE(logged.find("request from 127.0.0.1:"), std::string::npos) << logged;
  EXPECT_NE(logged.find(" failed: boom"), std::string::npos) << logged;

  std::string pending;
  expectAnswered(other, pending, "/still");
  close(other);
}

TEST(ServerTest, ListenOnATakenPortFails) {
  TestServer first;
  Options o;
  o.port = first.port();
  Server second(o, testHandler);
  EXPECT_EQ(second.Listen(),
            "listen tcp 127.0.0.1:" + std::to_string(o.port) + ": bind: address already in use");
}

}  // namespace
}  // namespace httpd::test
