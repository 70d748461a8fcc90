// An HTTP/1.x origin server over plain TCP (a later 1.x is served as 1.1): one coroutine per
// connection, read, write and idle time-outs, header limits, buffered responses sent with
// Content-Length.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/budget/budget.h"

namespace asio = boost::asio;

namespace httpd {

// One request as the handler sees it. Owned by the connection; valid until the handler's
// coroutine returns.
struct Request {
  std::string method;      // as sent, e.g. "GET"; any token reaches the handler
  std::string target;      // the request target as sent: "/a/b?c" or "http://host/a/b?c"
  std::string rawPath;     // the path of the target, still percent-encoded
  std::string path;        // rawPath percent-decoded once
  std::string query;       // the text after "?", as sent (bytes over 0x7f raw); empty when none
  int version = 11;        // 10 for HTTP/1.0, 11 for HTTP/1.1 and later 1.x
  std::string remoteAddr;  // the client as "127.0.0.1:54321"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::map<std::string, std::string> vars;  // path variables; the router fills them
  // What the request's data draws on, when the server has a memory budget (Options::memory):
  // its deadline leaves time to answer a refusal before the write time-out. The server keeps
  // it until the response is sent. Null without a budget.
  budget::Account* account = nullptr;

  // The first value of the header field `name` (any letter case), or "" when absent.
  std::string_view Header(std::string_view name) const;
};

// What a handler answers. The whole response stays in memory until the handler returns; the
// server then sends it with Content-Length (HEAD: the same header fields, no body).
class ResponseWriter {
 public:
  int status = 200;
  std::string body;
  // A body made once for several responses (Collapser): when set, it is sent in place of
  // `body`, and it is not this response's to change.
  std::shared_ptr<const std::string> shared;

  // Appends to the body.
  void Write(std::string_view text) { body.append(text); }
  // What is sent: the shared body when there is one, else `body`.
  std::string_view Body() const { return shared ? std::string_view(*shared) : body; }

  // Replaces every field named `name` (any letter case) with one holding `value`.
  void SetHeader(std::string_view name, std::string_view value);
  // Adds a field, keeping the ones already there.
  void AddHeader(std::string_view name, std::string_view value);
  // Removes every field named `name`.
  void DeleteHeader(std::string_view name);
  // The first value of `name`, or "" when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
};

// The error response: drops whatever the body holds, sets `status`, the plain-text content
// type, "X-Content-Type-Options: nosniff" and "Cache-Control: no-store" (dropping any ETag),
// and makes the body `text` followed by "\n".
void Error(ResponseWriter& w, std::string_view text, int status);

// The content type of a body whose handler named none, from at most its first 512 bytes, by
// the WHATWG MIME sniffing rules. Never empty: unknown binary is "application/octet-stream".
//   DetectContentType("<!doctype html>...") == "text/html; charset=utf-8"
std::string DetectContentType(std::string_view body);

// The reason phrase of a status code ("Not Found"), or "" for a code without one.
std::string_view StatusText(int status);

// Runs on the connection's executor; it may co_await any other Asio work there. An exception
// that escapes is logged with the client's address and ends that connection only.
// When the connection ends while the handler runs (its write deadline passed, or the client
// closed or reset it), the handler's coroutine gets a terminal cancellation: the operation it
// awaits completes with asio::error::operation_aborted, and any later co_await throws that
// error (Asio's throw_if_cancelled, which handlers must leave on). No response is sent then.
using Handler = std::function<asio::awaitable<void>(Request&, ResponseWriter&)>;

struct Options {
  std::string address = "127.0.0.1";
  uint16_t port = 8080;  // 0 picks a free port (see Server::port)
  // From the start of reading a request (accept, or the end of the previous response) to
  // the end of its body.
  std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(15);
  // From the end of the request header to the end of writing the response.
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(15);
  // From the end of a response to the first byte of the next request.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(15);
  // Request line and header fields, in bytes, each field counted with a fixed overhead for
  // the memory it takes; more gets 431.
  size_t headerLimit = 1 << 20;
  // Unread body dropped to keep a connection; a larger declared length gets 413, a larger
  // chunked body closes the connection after the response.
  size_t drainLimit = 256 << 10;
  unsigned threads = 0;  // 0: one per core; each thread has its own connections
  // Open connections at most. At the cap a new client is served by closing the connection that
  // has waited longest for a request or the rest of its header; when every connection is busy
  // with a request, accepting pauses with the accept back-off. 0: derived from RLIMIT_NOFILE,
  // leaving room for the database sockets of requests; Listen fails when that leaves room for fewer
  // than MinConnections.
  size_t maxConnections = 0;
  // The process's memory budget, or null for none. Header bytes past the first kilobyte draw on
  // it (a header that cannot get them is refused with 503 and Retry-After), each request gets
  // an account on it (Request::account), and a response waiting for a slow reader stays
  // counted until it is sent.
  budget::Budget* memory = nullptr;
  // Serve the listening socket systemd passes (LISTEN_PID naming this process, LISTEN_FDS
  // one socket at descriptor 3) instead of binding address:port; bind when none is passed.
  // A passed socket must be on a loopback address.
  bool systemdSocket = false;
};

// The fewest connections a server derives from the descriptor limit and still starts with.
constexpr size_t MinConnections = 16;

// A listening server. Construct, Listen, then Serve (blocks).
class Server {
 public:
  Server(Options options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the threads' event loops and opens the listening socket, or takes the one systemd
  // passed (see Options::systemdSocket). On failure the text reads like
  // "listen tcp 127.0.0.1:8080: bind: address already in use".
  base::Error Listen();
  // The port listened on (useful with port 0); valid after a successful Listen.
  uint16_t port() const;
  // Accepts and serves on `threads` threads until accepting fails for good, Shutdown has
  // finished, or Stop is called; fails with the fatal error, e.g. a thread that cannot be made.
  base::Error Serve();
  // Graceful stop, safe from any thread: stops accepting (a socket of our own first takes the
  // connections already queued in the kernel; a systemd socket keeps them for the next
  // process), lets requests in flight finish within their time-outs, answers them with
  // "Connection: close", closes idle connections after a short grace, then Serve returns.
  void Shutdown();
  // Makes Serve return at once, dropping whatever is in flight; safe from any thread.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Listen, then Serve: returns only with the fatal error to log.
base::Error ListenAndServe(Options options, Handler handler);

}  // namespace httpd
