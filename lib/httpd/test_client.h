// Test helpers: a server on an ephemeral port, and a raw-socket client.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/httpd/httpd.h"
#include "lib/log/log.h"

namespace httpd::test {

using namespace std::chrono_literals;

// What the "/hang" handlers went through, for tests of cancellation.
struct HangRecord {
  std::atomic<int> started{0};
  std::atomic<int> aborted{0};              // the awaited wait ended with operation_aborted
  std::atomic<int> awaitedOnAfterwards{0};  // a later co_await did not throw
  std::atomic<int> ended{0};                // the handler's frame is gone
};
inline HangRecord hangs;

// "/hang?MS": waits MS milliseconds (default 5000), then awaits once more.
inline asio::awaitable<void> hangHandler(Request& r, ResponseWriter& w) {
  struct Ended {
    ~Ended() { ++hangs.ended; }
  } ended;
  ++hangs.started;
  const int ms = r.query.empty() ? 5000 : std::stoi(r.query);
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) ++hangs.aborted;
  t.expires_after(std::chrono::milliseconds(1));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  ++hangs.awaitedOnAfterwards;
  w.Write("hung " + r.query);
}

// Answers "<method> <path> <query>" as text; a few paths do something else.
inline asio::awaitable<void> testHandler(Request& r, ResponseWriter& w) {
  if (r.path == "/throw") throw std::runtime_error("boom");
  if (r.path == "/hang") {
    co_await hangHandler(r, w);
    co_return;
  }
  if (r.path == "/compute") {
    // Holds the I/O thread, as a page that computes for long does.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(r.query)));
  }
  if (r.path == "/error") {
    w.Write("half a page");
    Error(w, "bad thing", 500);
    co_return;
  }
  if (r.path == "/big") {  // far more than a socket's send buffer: numbered lines
    for (int i = 0; i < std::stoi(r.query); ++i) w.Write(std::to_string(i) + "\n");
    co_return;
  }
  if (r.path == "/slow") {
    asio::steady_timer t(co_await asio::this_coro::executor, 800ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  w.Write(r.method + " " + r.path + " " + r.query);
}

// A server on an ephemeral port, run on its own thread for the test's lifetime.
class TestServer {
 public:
  explicit TestServer(Options o = {}) {
    o.address = "127.0.0.1";
    o.port = 0;
    if (o.threads == 0) o.threads = 2;
    server_ = std::make_unique<Server>(o, testHandler);
    const base::Error err = server_->Listen();
    EXPECT_TRUE(err.ok()) << err.text();
    port_ = server_->port();
    thread_ = std::thread([this] {
      served_ = server_->Serve().text();
      finished_ = true;
    });
  }
  ~TestServer() {
    server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  Server& server() { return *server_; }
  // Waits for Serve to return, at most `wait`; returns its text, or "<still serving>".
  std::string Served(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!done() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    if (!done()) return "<still serving>";
    thread_.join();
    return served_;
  }

 private:
  bool done() const { return finished_.load(); }
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::string served_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

inline int connectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads what arrives within `wait` (or only the first piece, with `firstOnly`); sets *closed
// when the peer closed (or reset).
inline std::string readFor(int fd, std::chrono::milliseconds wait, bool* closed,
                           bool firstOnly = false) {
  std::string got;
  *closed = false;
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      *closed = true;
      return got;
    }
    got.append(buf, static_cast<size_t>(n));
    if (firstOnly) return got;
  }
}

struct Response {
  int status = 0;
  std::string head;  // status line and fields
  std::string body;
};

// Reads one response from `pending` (filled from fd as needed); `head` for a HEAD request.
inline bool readResponse(int fd, std::string& pending, bool headRequest, Response* out) {
  bool closed = false;
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    std::string more = readFor(fd, 3000ms, &closed, true);
    if (more.empty()) return false;
    pending += more;
  }
  out->head = pending.substr(0, end + 2);
  pending.erase(0, end + 4);
  out->status = std::stoi(out->head.substr(9, 3));
  size_t length = 0;
  if (const size_t at = out->head.find("Content-Length: "); at != std::string::npos) {
    length = std::stoul(out->head.substr(at + 16));
  }
  if (headRequest) length = 0;
  while (pending.size() < length) {
    std::string more = readFor(fd, 3000ms, &closed, true);
    if (more.empty()) return false;
    pending += more;
  }
  out->body = pending.substr(0, length);
  pending.erase(0, length);
  return true;
}

inline std::string header(const std::string& head, std::string_view name) {
  const size_t at = head.find("\r\n" + std::string(name) + ": ");
  if (at == std::string::npos) return "<none>";
  const size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

// Sends a GET for `path` on `fd` and expects the test handler's answer to it.
inline void expectAnswered(int fd, std::string& pending, const std::string& path) {
  sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  Response r;
  ASSERT_TRUE(readResponse(fd, pending, false, &r));
  EXPECT_EQ(r.body, "GET " + path + " ");
}

inline std::string repeat(char c, size_t n) { return std::string(n, c); }

// Captures the log in a pipe for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_EQ(pipe(fds_), 0);
    old_ = logging::SetOutputForTesting(fds_[1]);
  }
  ~LogCapture() {
    logging::SetOutputForTesting(old_);
    close(fds_[0]);
    close(fds_[1]);
  }
  std::string Read(std::chrono::milliseconds wait) {
    bool closed;
    return readFor(fds_[0], wait, &closed);
  }
  // Reads until what was read holds `text`, at most `wait`; returns what was read.
  std::string ReadUntil(std::string_view text, std::chrono::milliseconds wait) {
    std::string got;
    bool closed;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (got.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      got += readFor(fds_[0], left, &closed, true);
    }
    return got;
  }

 private:
  int fds_[2];
  int old_;
};

}  // namespace httpd::test
