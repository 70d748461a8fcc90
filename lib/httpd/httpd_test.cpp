/*
 * Tests the HTTP server over real loopback connections: raw request bytes go out through a client
 * socket, and the replies, the closing of the connection and the log are compared with what is
 * expected. A large table covers parsing, framing, size limits and refusals, and one loop plays
 * its cases against a single server. The other tests start servers of their own with short
 * time-outs, a throwing or slow handler, a very large response, a taken port or a low descriptor
 * limit. In the tests that keep a connection, bytes read beyond one response stay in a string
 * handed to the next read, so the order of reads on a socket matters.
 */
#include "lib/httpd/httpd.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/httpd/test_client.h"
#include "lib/httpd/wire.h"

namespace httpd::test {
namespace {

using namespace std::chrono_literals;

// Plays each case on a fresh connection: sends the request, whole or in pieces, reads as many
// responses as there are statuses, then checks either that the connection ends or that it still
// answers another request. That last step catches framing mistakes a correct status would hide,
// such as body bytes left over and taken for the next request.
TEST(ServerTest, AnswersRawRequests) {
  struct Case {
    std::string name, request;
    std::vector<int> statuses;                                 // one per expected response
    std::vector<std::pair<std::string, std::string>> headers;  // of the first response
    std::string body;                                          // of the last response; "*" for any
    bool closes;
    // Tells the reader that no body follows the header section, whatever Content-Length says. It
    // holds for the whole case, so HEAD can't be mixed with other methods in one pipelined
    // request.
    bool head = false;
    // Offsets count from the start of the request, not from the previous pause, and must ascend
    // and stay within it. With {16, 30} the "http/1.2 line read in two pieces" case first stops
    // between the CR and LF of the request line, then right after "X-A:".
    std::vector<size_t> pauses = {};  // offsets where the client waits before sending on
  };
  // Builds a request whose header section is exactly `total` bytes, request line and final empty
  // line included. The fixed start takes 32 bytes and the two closing CRLFs 4, so a total of 100
  // gets 64 letters of padding. A total under 36 would wrap the unsigned subtraction.
  const auto withHeaderBytes = [](size_t total) {
    const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
  };
  // The loop starts at 1 because Host is already the first field. For the "a:" case it adds (1 <<
  // 20) / (4 + FieldOverhead) fields of 4 bytes with their line ends. With the overhead counted
  // they leave less than one more such field would cost, and Host, at 9 bytes plus its overhead,
  // takes the sum over the limit.
  const auto withFields = [](int count, std::string field) {  // Host and count - 1 fields
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 1; i < count; ++i) request += field + "\r\n";
    return request + "\r\n";
  };
  // The most a header of two fields may take, and where its first two lines end.
  const size_t twoFieldLimit = (1 << 20) - 2 * wire::FieldOverhead;
  // 16 bytes of request line and 9 of Host, so 25. Pausing here lets the server take in two
  // complete lines before the long field starts, which checks that the limit counts bytes from
  // earlier reads as well.
  const size_t afterHost = std::string_view("GET / HTTP/1.1\r\nHost: x\r\n").size();
  // Ends with the empty line of the header section, so whatever a case appends is read as chunked
  // framing from its first byte.
  const std::string chunkedPost =
      "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The expected bodies show the handler echoing method, path and query with a space between them,
  // the last space staying when there is no query: "GET /a/b c=1" is 12 bytes and "HEAD /abc " is
  // 10, hence those lengths. A declared body over 262144 bytes is refused with 413, while a
  // chunked one shows its size only as it is read, so there the handler's 200 goes out and the
  // connection closes. Literals are split before "ena" because a hex escape takes in all hex
  // digits that follow, and "e" is one.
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
      // curl sends UTF-8 raw in a query, and nginx relays the request line as sent.
      {"raw utf-8 in the target",
       "GET /\xC4\x87%C4%87?q=\xC5\xBE"
       "ena HTTP/1.1\r\nHost: x\r\n\r\n",
       {200},
       {},
       "GET /\xC4\x87\xC4\x87 q=\xC5\xBE"
       "ena",
       false},
      {"raw high byte in the query",
       "GET /?q=\xFF HTTP/1.1\r\nHost: x\r\n\r\n",
       {200},
       {},
       "GET / q=\xFF",
       false},
      {"raw utf-8 in an absolute form",
       "GET http://x/\xC4\x87?q=\xC5\xBE HTTP/1.1\r\nHost: x\r\n\r\n",
       {200},
       {},
       "GET /\xC4\x87 q=\xC5\xBE",
       false},
      {"raw utf-8 in an absolute form's host",
       "GET http://\xC4\x87/ HTTP/1.1\r\nHost: x\r\n\r\n",
       {400},
       {},
       "*",
       true},
      {"escape in the target",
       "GET /a%1F HTTP/1.1\r\nHost: x\r\n\r\n",
       {200},
       {},
       "GET /a\x1F ",
       false},
      {"control in the target", "GET /a\x1F HTTP/1.1\r\nHost: x\r\n\r\n", {400}, {}, "*", true},
      {"tab in the target", "GET /a\tb HTTP/1.1\r\nHost: x\r\n\r\n", {400}, {}, "*", true},
      {"delete in the target", "GET /a\x7f HTTP/1.1\r\nHost: x\r\n\r\n", {400}, {}, "*", true},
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
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-store"}},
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
      {"declared body over the drain limit",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n",
       {413},
       {{"Connection", "close"}, {"Content-Type", "text/plain; charset=utf-8"}},
       "413 Content Too Large",
       true},
      {"declared body over the drain limit, partly sent",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\nabc",
       {413},
       {},
       "*",
       true},
      {"declared body over the drain limit, awaiting continue",
       "POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 300000\r\n\r\n",
       {413},
       {},
       "*",
       true},
      {"declared body at the drain limit",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n" + repeat('a', 262144),
       {200},
       {},
       "*",
       false},
      {"too large a chunked body closes",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n50000\r\n" +
           repeat('a', 0x50000) + "\r\n0\r\n\r\n",
       {200},
       {{"Connection", "close"}},
       "*",
       true},
      {"last chunk line ended by a bare lf",
       chunkedPost + "5\r\nhello\r\n0\n",
       {400},
       {},
       "*",
       true},
      {"chunk line ended by a bare lf", chunkedPost + "5\nhello\r\n", {400}, {}, "*", true},
      {"trailer section ended by a bare lf", chunkedPost + "0\r\n\n", {400}, {}, "*", true},
      {"trailer field ended by a bare lf", chunkedPost + "0\r\nX-T: 1\n", {400}, {}, "*", true},
      {"trailer kept apart from the next request",
       chunkedPost + "0;x=1\r\nX-T: 1\r\n\r\nGET /n HTTP/1.1\r\nHost: x\r\n\r\n",
       {200, 200},
       {},
       "GET /n ",
       false},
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
      {"header at the limit", withHeaderBytes(twoFieldLimit), {200}, {}, "*", false},
      {"header at the limit in pieces",
       withHeaderBytes(twoFieldLimit),
       {200},
       {},
       "*",
       false,
       false,
       {afterHost, afterHost + 70000, twoFieldLimit - 1}},
      {"header one byte over the limit",
       withHeaderBytes(twoFieldLimit + 1),
       {431},
       {{"Connection", "close"}},
       "431 Request Header Fields Too Large",
       true},
      {"header one byte over the limit, first lines read apart",
       withHeaderBytes(twoFieldLimit + 1),
       {431},
       {},
       "*",
       true,
       false,
       {afterHost}},
      {"header one byte over the limit in many pieces",
       withHeaderBytes(twoFieldLimit + 1),
       {431},
       {},
       "*",
       true,
       false,
       {afterHost, 300000, 600000, 900000, twoFieldLimit}},
      {"request line alone over the limit", "GET /" + repeat('a', 1 << 20), {431}, {}, "*", true},
      {"many fields", withFields(1000, "X-Field: some value"), {200}, {}, "*", false},
      {"101 small fields", withFields(101, "a: b"), {200}, {}, "*", false},
      {"tiny fields cost their overhead",
       withFields((1 << 20) / (4 + wire::FieldOverhead) + 1, "a:"),
       {431},
       {},
       "*",
       true},
      {"missing host",
       "GET / HTTP/1.1\r\n\r\n",
       {400},
       {{"Connection", "close"}},
       "400 Bad Request",
       true},
      {"empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", {400}, {}, "400 Bad Request", true},
      {"blank host", "GET / HTTP/1.1\r\nHost: \t\r\n\r\n", {400}, {}, "*", true},
      {"empty host on http/1.0", "GET / HTTP/1.0\r\nHost:\r\n\r\n", {200}, {}, "*", true},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}, {}, "*", true},
      {"host with user", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", {400}, {}, "*", true},
      // A refusal of HEAD ends at its header section too.
      {"head refused for its host",
       "HEAD / HTTP/1.1\r\nHost: u@a\r\n\r\n",
       {400},
       {{"Content-Length", "15"}, {"Connection", "close"}},
       "",
       true,
       true},
      {"head refused for its target",
       "HEAD /a\tb HTTP/1.1\r\nHost: x\r\n\r\n",
       {400},
       {},
       "",
       true,
       true},
      {"head refused for its version",
       "HEAD / HTTP/2.0\r\nHost: x\r\n\r\n",
       {505},
       {},
       "",
       true,
       true},
      {"absolute form with user",
       "GET http://u@a/ HTTP/1.1\r\nHost: a\r\n\r\n",
       {400},
       {},
       "*",
       true},
      {"absolute form without a host name",
       "GET http://:80/ HTTP/1.1\r\nHost: a\r\n\r\n",
       {400},
       {},
       "*",
       true},
      {"absolute form with a port out of range",
       "GET http://a:65536/ HTTP/1.1\r\nHost: a\r\n\r\n",
       {400},
       {},
       "*",
       true},
      {"host without a name", "GET / HTTP/1.1\r\nHost: :80\r\n\r\n", {400}, {}, "*", true},
      {"host with a port out of range",
       "GET / HTTP/1.1\r\nHost: a:99999999999\r\n\r\n",
       {400},
       {},
       "*",
       true},
      {"ip literal host with a port out of range",
       "GET / HTTP/1.1\r\nHost: [::1]:65536\r\n\r\n",
       {400},
       {},
       "*",
       true},
      {"host with the highest port",
       "GET / HTTP/1.1\r\nHost: a:65535\r\n\r\n",
       {200},
       {},
       "*",
       false},
      {"host with a bad port", "GET / HTTP/1.1\r\nHost: x:8o\r\n\r\n", {400}, {}, "*", true},
      {"host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", {400}, {}, "*", true},
      {"host and port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", {200}, {}, "*", false},
      {"ip literal host", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", {200}, {}, "*", false},
      {"garbage line", "HELLO\r\n\r\n", {400}, {}, "*", true},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", {400}, {}, "*", true},
      {"space inside the target",
       "GET /pa th HTTP/1.1\r\nHost: x\r\n\r\n",
       {400},
       {{"Connection", "close"}},
       "400 Bad Request",
       true},
      {"version twice", "GET / HTTP/1.1 HTTP/1.1\r\nHost: x\r\n\r\n", {400}, {}, "*", true},
      {"request line ended by a bare lf",
       "GET / HTTP/1.1\nX-A: HTTP/1.1\r\nHost: x\r\n\r\n",
       {400},
       {},
       "*",
       true},
      {"lower-case version", "GET / http/1.1\r\nHost: x\r\n\r\n", {400}, {}, "*", true},
      {"one empty line before the request",
       "\r\nGET /e HTTP/1.1\r\nHost: x\r\n\r\n",
       {200},
       {},
       "GET /e ",
       false},
      {"one empty line after a body",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi\r\nGET /n HTTP/1.1\r\n"
       "Host: x\r\n\r\n",
       {200, 200},
       {},
       "GET /n ",
       false},
      {"one empty line read apart",
       "\r\nGET /e HTTP/1.1\r\nHost: x\r\n\r\n",
       {200},
       {},
       "GET /e ",
       false,
       false,
       {1, 2}},
      {"two empty lines before the request",
       "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {400},
       {},
       "*",
       true},
      {"a bare lf before the request", "\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", {400}, {}, "*", true},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", {400}, {}, "*", true},
      {"cut escape", "GET /a%4 HTTP/1.1\r\nHost: x\r\n\r\n", {400}, {}, "*", true},
      {"cut escape in the query", "GET /?q=% HTTP/1.1\r\nHost: x\r\n\r\n", {400}, {}, "*", true},
      {"fragment", "GET /a#b HTTP/1.1\r\nHost: x\r\n\r\n", {400}, {}, "*", true},
      {"every pchar, slash and question mark",
       "GET /az09-._~!$&'()*+,;=:@%2F/?q=/?&a=%41 HTTP/1.1\r\nHost: x\r\n\r\n",
       {200},
       {},
       "GET /az09-._~!$&'()*+,;=:@// q=/?&a=%41",
       false},
      {"control char", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x01z\r\n\r\n", {400}, {}, "*", true},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", {400}, {}, "*", true},
      {"obs-fold after an empty first line",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
       {400},
       {},
       "*",
       true},
      {"obs-fold of an empty value",
       "GET / HTTP/1.1\r\nHost: x\r\nX-A:\r\n \r\n\r\n",
       {400},
       {},
       "*",
       true},
      {"http/2.0",
       "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
       {505},
       {{"Content-Type", "text/plain; charset=utf-8"}},
       "505 HTTP Version Not Supported",
       true},
      {"http/0.9", "GET / HTTP/0.9\r\n\r\n", {505}, {}, "*", true},
      // A later minor version is served as 1.1, as RFC 9110 §2.5 asks.
      {"http/1.2 line read in two pieces",
       "GET /v HTTP/1.2\r\nHost: x\r\nX-A: 1\r\n\r\n",
       {200},
       {{"Connection", "<none>"}},
       "GET /v ",
       false,
       false,
       {16, 30}},
      {"http/1.9 with a body and a pipelined 1.1 request",
       "POST /p HTTP/1.9\r\nHost: x\r\nContent-Length: 2\r\n\r\nhiGET /n HTTP/1.1\r\n"
       "Host: x\r\n\r\n",
       {200, 200},
       {},
       "GET /n ",
       false},
      {"http/1.2 needs a host as 1.1 does", "GET / HTTP/1.2\r\n\r\n", {400}, {}, "*", true},
      {"http/1.2 asking to close",
       "GET / HTTP/1.2\r\nHost: x\r\nConnection: close\r\n\r\n",
       {200},
       {{"Connection", "close"}},
       "*",
       true},
      {"http/3.1", "GET / HTTP/3.1\r\nHost: x\r\n\r\n", {505}, {}, "*", true},
      {"http/1.10", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", {400}, {}, "*", true},
      {"gzip coding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       {501},
       {},
       "501 Not Implemented",
       true},
      {"chunked then gzip",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       {400},
       {},
       "400 Bad Request",
       true},
      {"chunked then a made-up coding in a second field",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n\r\n",
       {400},
       {},
       "*",
       true},
      {"gzip then chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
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
  // One server serves the whole table, so damage done to it by one refused request would show up
  // in the cases after it.
  TestServer server;
  for (const Case& c : cases) {
    // Puts the case name into the message of any failure below, including those reported inside
    // expectAnswered.
    SCOPED_TRACE(c.name);
    const int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    // Counts the bytes already sent. With pauses {1, 2} on a request starting with CRLF, the
    // pieces are the CR, the LF and then all the rest.
    size_t sent = 0;
    for (size_t pause : c.pauses) {
      sendAll(fd, std::string_view(c.request).substr(sent, pause - sent));
      sent = pause;
      // Gives the server time to read this piece by itself. Without the wait the kernel could join
      // it to the next one, and the case would no longer test a split read.
      std::this_thread::sleep_for(50ms);
    }
    // With no pauses `sent` is still 0 and this sends the whole request at once, which is how
    // pipelined requests reach the server together.
    sendAll(fd, std::string_view(c.request).substr(sent));
    // Must outlive the loop below: one read may bring in the start of the following response, and
    // the check for stray bytes at the end looks here too.
    std::string pending;
    Response r;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      // Stops the test when a response is missing or cut short, since the checks after it would
      // only compare stale data.
      ASSERT_TRUE(readResponse(fd, pending, c.head, &r)) << "response " << i;
      EXPECT_EQ(r.status, c.statuses[i]);
      // Date is asked of refusals as well as of handled requests, because this check runs for all
      // cases.
      if (i == 0) {
        EXPECT_NE(header(r.head, "Date"), "<none>");
        for (const auto& [name, value] : c.headers) {
          EXPECT_EQ(header(r.head, name), value) << name;
        }
      }
    }
    // `r` is overwritten on each turn of the loop, so this is the body of the last response. In a
    // pipelined case it proves that the second request was parsed from its true first byte.
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    bool closed = false;
    // The 3 s wait is well below the server's default time-outs of 15 s, so a close seen here
    // comes from the request itself and not from the connection having sat idle.
    if (c.closes) {
      // Nothing follows the last response, not even a body after a header for HEAD.
      EXPECT_EQ(pending + readFor(fd, 3000ms, &closed), "");
      EXPECT_TRUE(closed);
    } else {
      // Still in step: a second request on the connection gets its own answer.
      expectAnswered(fd, pending, "/again");
    }
    close(fd);
  }
}

// Covers the three time-outs one after another on the same server, each with a connection of its
// own, and each limit is far shorter than the 3 s the client is prepared to wait.
TEST(ServerTest, TimeOutsCloseTheConnection) {
  Options o;
  // At one byte every 100 ms this runs out after about six bytes, long before the request line is
  // complete.
  o.readTimeout = 600ms;
  o.writeTimeout = 300ms;
  o.idleTimeout = 300ms;
  TestServer server(o);
  bool closed = false;

  // A client that sends a byte every 100 ms never finishes its request in time.
  {
    const int fd = connectTo(server.port());
    // 133 bytes, which would take over 13 s to send at this pace, and with no empty line at the
    // end, so the request would be incomplete even then.
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + repeat('a', 100);
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    for (char ch : request) {
      sendAll(fd, std::string_view(&ch, 1));
      // The wait for a reply is also the pause between two bytes, and collecting what arrives lets
      // the check below prove that nothing was sent back.
      got += readFor(fd, 100ms, &closed);
      if (closed) break;
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");  // no reply
    // Far less than the 13 s the bytes would last, so the server ended the connection while they
    // were still coming. A time-out that began anew with each byte would never fire at gaps of 100
    // ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    close(fd);
  }
  // Idle: a kept-alive connection that sends nothing more is closed.
  {
    const int fd = connectTo(server.port());
    sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string pending;
    Response r;
    // The response has to be read first: only then is the connection between requests, where the
    // idle time-out applies, and the end seen below can't be mistaken for a failed request.
    ASSERT_TRUE(readResponse(fd, pending, false, &r));
    readFor(fd, 3000ms, &closed);
    EXPECT_TRUE(closed);
    close(fd);
  }
  // Write: a handler slower than the write time-out gets no response out.
  {
    const int fd = connectTo(server.port());
    sendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    // No bytes at all, not even a status line: the client sees just the end of the connection.
    EXPECT_EQ(readFor(fd, 3000ms, &closed), "");
    EXPECT_TRUE(closed);
    close(fd);
  }
}

// A handler may answer without the request body having arrived. The response must still go out,
// but the connection can't be kept, because the place where the next request would begin is
// unknown.
TEST(ServerTest, BodyUnreadPastTheReadTimeOutEndsTheConnectionAfterTheResponse) {
  Options o;
  o.readTimeout = 300ms;  // the slow handler outlasts it
  // Long enough for the slow handler, so that the read time-out is the only one to expire while it
  // runs.
  o.writeTimeout = 3s;
  TestServer server(o);
  const int fd = connectTo(server.port());
  // Declares 5 bytes of body and sends 3. The other two never come, so the server can't finish
  // skipping the body.
  sendAll(fd, "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhel");
  std::string pending;
  Response r;
  ASSERT_TRUE(readResponse(fd, pending, false, &r));
  EXPECT_EQ(r.status, 200);
  // The client is told in the header that the connection ends, so it won't send another request on
  // it.
  EXPECT_EQ(header(r.head, "Connection"), "close");
  bool closed = false;
  readFor(fd, 3000ms, &closed);
  EXPECT_TRUE(closed);
  close(fd);
}

TEST(ServerTest, HandlerExceptionIsLoggedAndOnlyEndsItsConnection) {
  // Declared before the server so that it is destroyed after it, and the capture covers the
  // server's whole life.
  LogCapture log;
  TestServer server;
  // Opened before the failure and used only after it, to show that an exception in one
  // connection's handler leaves the others working.
  const int other = connectTo(server.port());  // a bystander connection
  const int fd = connectTo(server.port());
  sendAll(fd, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  // The client gets no error page, only the end of the connection; what went wrong is told in the
  // log alone.
  EXPECT_EQ(readFor(fd, 3000ms, &closed), "");
  EXPECT_TRUE(closed);
  close(fd);
  const std::string logged = log.Read(500ms);
  // The match stops at the colon because the client's port is picked by the kernel and differs
  // from run to run.
  EXPECT_NE(logged.find("request from 127.0.0.1:"), std::string::npos) << logged;
  // The exception's message ends the first line, and the stack trace follows directly, starting
  // with frame 0.
  EXPECT_NE(logged.find(" failed: boom\n 0# "), std::string::npos) << logged;
  // The stack is the throw's: the handler that threw is on it, though it is unwound by the
  // time the server catches the exception.
  EXPECT_NE(logged.find("testHandler"), std::string::npos) << logged;
  // One entry: only its first line has the date.
  EXPECT_EQ(logged.find("\n20"), std::string::npos) << logged;

  std::string pending;
  // A full round trip on the bystander: that its socket is still open would not prove that it is
  // still served.
  expectAnswered(other, pending, "/still");
  close(other);
}

TEST(ServerTest, ResponsesLargerThanTheSendBufferArriveWholeToASlowReader) {
  TestServer server;
  const int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  // The numbers 0 to 999999 have 5,888,890 digits, and a newline after each makes 6,888,890 bytes.
  const int lines = 1000000;  // about 6.9 MB
  sendAll(fd, "GET /big?" + std::to_string(lines) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  // Bytes arrive once the server's first write is done; what did not fit waits for this
  // reader, who has read nothing yet.
  pollfd readable{fd, POLLIN, 0};
  // Waits for the first bytes without reading any, since reading would make room and let the
  // server send more before the queue is measured.
  ASSERT_EQ(poll(&readable, 1, 3000), 1);
  int queued = 0;
  // FIONREAD gives the number of bytes ready to read and leaves them queued. Below 6,000,000, at
  // least 888,890 bytes of the body have not yet reached this socket's queue.
  ASSERT_EQ(ioctl(fd, FIONREAD, &queued), 0);
  EXPECT_LT(queued, 6000000) << "the response fitted the buffers: nothing was left to wait";
  std::string pending;
  Response r;
  ASSERT_TRUE(readResponse(fd, pending, false, &r));
  std::string want;
  // Builds the expected body from the numbers, so a piece lost, repeated or out of order at a
  // partial write shows as a difference, even where the length happens to agree.
  for (int i = 0; i < lines; ++i) want += std::to_string(i) + "\n";
  EXPECT_EQ(r.body.size(), want.size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of text on a mismatch; the
  // size check before it gives the short hint.
  EXPECT_TRUE(r.body == want);
  expectAnswered(fd, pending, "/after");  // still in step
  close(fd);
}

// `first` holds its port until the end of the test, so the second bind is sure to meet it. The
// error comes back as a value from Listen(), and its exact text is part of what is tested.
TEST(ServerTest, ListenOnATakenPortFails) {
  TestServer first;
  Options o;
  o.port = first.port();
  Server second(o, testHandler);
  EXPECT_EQ(second.Listen().text(),
            "listen tcp 127.0.0.1:" + std::to_string(o.port) + ": bind: address already in use");
}

// Tests both sides of the boundary for 8 threads: a limit of 88 is accepted and 87 is refused. The
// refusal has to name the limit, the room it leaves and the limit needed.
TEST(ServerTest, ListenFailsWhenTheDescriptorLimitLeavesTooFewConnections) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // The limit belongs to the whole process. Restoring it in a destructor covers the early returns
  // of the ASSERT macros too, so later tests don't run short of descriptors.
  struct Restore {
    rlimit limit;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{old};
  // Starts as a copy so that only the soft limit changes. An unprivileged process can't raise a
  // lowered hard limit again, and the restore would then fail.
  rlimit low = old;
  low.rlim_cur = 88;  // with 8 threads: room for 21 connections
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Options o;
  // Port 0 lets the kernel choose a free one, so a port in use can't be the cause of a failure
  // here. The error text below shows the 0 as configured.
  o.port = 0;
  o.threads = 8;
  // The server is a temporary, destroyed at the end of this statement, before the limit is lowered
  // once more.
  EXPECT_TRUE(Server(o, testHandler).Listen().ok());
  low.rlim_cur = 87;  // room for 14
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(Server(o, testHandler).Listen().text(),
            "listen tcp 127.0.0.1:0: the descriptor limit (RLIMIT_NOFILE) of 87 leaves room for 14 "
            "connection(s); 8 threads need a limit of at least 88");
  // A cap set on purpose is kept, however small.
  o.maxConnections = 2;
  // The limit is still 87 and the threads still 8, so the explicit cap is the only difference from
  // the call that was just refused.
  EXPECT_TRUE(Server(o, testHandler).Listen().ok());
}

}  // namespace
}  // namespace httpd::test
