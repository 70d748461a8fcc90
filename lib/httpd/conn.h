// One connection as the server holds it: its socket and read buffer, the one timer that enforces
// whichever deadline is current, the cancellation of the handler running on it, and the
// counts the accept loop and the graceful stop read across connections.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/httpd/hangup.h"

namespace asio = boost::asio;

namespace httpd {

using Clock = std::chrono::steady_clock;

// The open connections as the accept loop counts them, across threads.
struct Census {
  std::atomic<size_t> open{0};
  size_t cap = 0;
  std::atomic<bool> stopping{false};  // graceful stop under way
  // Set while the accept loop waits for a connection to close; a closing one then wakes it.
  std::atomic<bool> full{false};
  std::function<void()> wakeAcceptor;

  bool Stopping() const { return stopping.load(std::memory_order_relaxed); }
};

class Registry;

// Deadlines mostly move later (each request pushes them on), so the timer is only re-armed when
// one moves earlier or when it fires before the current deadline: a busy connection costs no
// timer work per request. While a handler runs, the socket is watched for the client going
// away; that, or the timer firing, emits the cancellation the connection's coroutine runs with.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Counts itself in `census` until destroyed. `remote` is the client as "127.0.0.1:54321".
  Conn(asio::ip::tcp::socket socket, asio::io_context& context, Census& census, std::string remote);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  asio::ip::tcp::socket& socket() { return socket_; }
  asio::io_context& context() { return context_; }
  const std::string& remote() const { return remote_; }
  bool Stopping() const { return census_.Stopping(); }

  // The bytes read and not yet used.
  boost::beast::flat_buffer& buffer() { return buffer_; }
  std::string_view Buffered() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }
  // Reads at most `most` bytes more into the buffer; false when the socket failed or closed.
  asio::awaitable<bool> ReadMore(size_t most = SIZE_MAX);
  // Writes `head` and `body`; false unless all of it went out.
  asio::awaitable<bool> WriteAll(std::string_view head, std::string_view body);
  // Shuts our side, then reads and drops what the client still sends for a short while, so
  // that the kernel does not answer it with a reset that destroys our last response.
  asio::awaitable<void> CloseGracefully();

  // The deadline that closes the socket when it passes; Disarm drops it.
  void Arm(Clock::time_point when);
  void Disarm();
  // Whether a deadline closed the socket (or Close did).
  bool timedOut() const { return timedOut_; }
  // Closes the socket now, as a deadline passing does: the connection ends at its next step,
  // without a response.
  void Close();

  // Whether the connection waits for the first byte of a request (a graceful stop closes it
  // after a short grace then).
  void SetIdle(bool idle) { idle_ = idle; }
  bool idle() const { return idle_; }

  // The slot the connection's coroutine runs with: the handler's work is cancelled through it.
  asio::cancellation_slot CancellationSlot() { return cancel_.slot(); }
  // Brackets the handler: while it runs, the end of the connection cancels it.
  void HandlerStarts();
  void HandlerEnds();
  bool inHandler() const { return inHandler_; }
  // Ends the running handler's work, once.
  void CancelHandler();
  // Whether the handler's work was cancelled.
  bool cancelled() const { return cancelled_; }

 private:
  friend class Registry;
  void startTimer(Clock::time_point when);

  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  asio::io_context& context_;  // the socket's
  Census& census_;
  boost::beast::flat_buffer buffer_;
  std::string remote_;
  Clock::time_point deadline_;
  Clock::time_point timerExpiry_;
  uint32_t generation_ = 0;
  bool timerPending_ = false;
  bool timedOut_ = false;
  bool idle_ = false;
  asio::cancellation_signal cancel_;
  HangUpWatch watch_;
  bool inHandler_ = false;
  bool cancelled_ = false;
  // The registry's list.
  Registry* registry_ = nullptr;
  Conn* prev_ = nullptr;
  Conn* next_ = nullptr;
  Clock::time_point waitingSince_;
};

// The connections of one thread that wait for a request or for the rest of its header,
// longest waiting last. Touched only on that thread, but for OldestWaiting.
class Registry {
 public:
  // Lists `c`, not already listed, as waiting since `now`, which is no earlier than the
  // times of those listed before.
  void Add(Conn& c, Clock::time_point now);
  void Remove(Conn& c);  // no-op when `c` is not in it
  template <class F>
  void ForEach(F&& f) {
    for (Conn* c = head_; c != nullptr; c = c->next_) f(*c);
  }
  // Closes the connection waiting longest, if any.
  void CloseOldest();
  // Since when the longest waiting one waits, or Clock::time_point::max() when none does;
  // from any thread.
  Clock::time_point OldestWaiting() const {
    return Clock::time_point(Clock::duration(oldest_.load(std::memory_order_relaxed)));
  }

 private:
  void publishOldest();

  Conn* head_ = nullptr;
  Conn* tail_ = nullptr;
  std::atomic<Clock::rep> oldest_{Clock::time_point::max().time_since_epoch().count()};
};

// Where the accept loop hands the connections it accepts: the server's threads.
class Spawner {
 public:
  // The context the next connection will run on; accept its socket there.
  virtual asio::io_context& NextContext() = 0;
  // Starts serving `socket`, made on NextContext().
  virtual void Start(asio::ip::tcp::socket socket) = 0;
  // Closes the connection that has waited longest for a request or the rest of its header,
  // of all threads; false when none waits.
  virtual bool CloseOldestWaiting() = 0;

 protected:
  ~Spawner() = default;
};

}  // namespace httpd
