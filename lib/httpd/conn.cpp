#include "lib/httpd/conn.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace httpd {
namespace {

using asio::ip::tcp;
using boost::system::error_code;

// For the connection's own socket operations: the cancellation slot of its coroutine is for
// the handler's work, and leaving it out of these saves attaching it to every one.
auto ownOp() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(),
                                      asio::as_tuple(asio::use_awaitable));
}

// How long a closing connection keeps reading what the client still sends.
constexpr auto LingerTime = std::chrono::milliseconds(500);

}  // namespace

Conn::Conn(tcp::socket socket, asio::io_context& context, Census& census, std::string remote)
    : socket_(std::move(socket)),
      timer_(context),
      context_(context),
      census_(census),
      remote_(std::move(remote)) {
  census_.open.fetch_add(1, std::memory_order_relaxed);
}

Conn::~Conn() {
  census_.open.fetch_sub(1, std::memory_order_relaxed);
  if (census_.full.exchange(false)) census_.wakeAcceptor();
}

asio::awaitable<bool> Conn::ReadMore(size_t most) {
  auto space =
      buffer_.prepare(std::min(most, std::max<size_t>(4096, buffer_.capacity() - buffer_.size())));
  auto [ec, n] = co_await socket_.async_read_some(space, ownOp());
  if (ec) co_return false;
  buffer_.commit(n);
  co_return true;
}

// Most responses fit the socket's send buffer: one non-blocking write sends them at once,
// where an asynchronous one would queue its completion and cost the thread another turn of
// its event loop (and an epoll_wait) before the connection reads on.
asio::awaitable<bool> Conn::WriteAll(std::string_view head, std::string_view body) {
  std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(body)};
  error_code ec = asio::error::would_block;
  const size_t sent = socket_.non_blocking() ? socket_.write_some(buffers, ec) : 0;
  if (ec && ec != asio::error::would_block) co_return false;
  if (sent == head.size() + body.size()) co_return true;
  if (sent < head.size()) {
    buffers[0] = asio::buffer(head.substr(sent));
  } else {
    buffers[0] = asio::const_buffer();
    buffers[1] = asio::buffer(body.substr(sent - head.size()));
  }
  auto [ec2, n] = co_await asio::async_write(socket_, buffers, ownOp());
  co_return !ec2;
}

asio::awaitable<void> Conn::CloseGracefully() {
  error_code ec;
  buffer_.clear();
  buffer_.shrink_to_fit();  // a connection on its way out holds no more than a small buffer
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    Arm(Clock::now() + LingerTime);
    for (;;) {
      buffer_.clear();
      if (!co_await ReadMore(4096)) break;
    }
  }
  Disarm();
  socket_.close(ec);
}

void Conn::Arm(Clock::time_point when) {
  deadline_ = when;
  if (!timerPending_ || when < timerExpiry_) startTimer(when);
}

void Conn::Disarm() {
  ++generation_;
  timerPending_ = false;
  timer_.cancel();
}

void Conn::startTimer(Clock::time_point when) {
  const uint32_t mine = ++generation_;
  timerPending_ = true;
  timerExpiry_ = when;
  timer_.expires_at(when);
  timer_.async_wait([self = shared_from_this(), mine](const error_code& ec) {
    if (mine != self->generation_) return;  // replaced by a later arming
    self->timerPending_ = false;
    if (ec) return;
    if (Clock::now() < self->deadline_) {
      self->startTimer(self->deadline_);
      return;
    }
    self->Close();
    self->CancelHandler();
  });
}

void Conn::Close() {
  timedOut_ = true;
  error_code ignored;
  socket_.close(ignored);
}

void Conn::HandlerStarts() {
  inHandler_ = true;
  watch_.Start(*this);
}

void Conn::HandlerEnds() {
  inHandler_ = false;
  watch_.Stop();
}

void Conn::CancelHandler() {
  if (!inHandler_ || cancelled_) return;
  cancelled_ = true;
  cancel_.emit(asio::cancellation_type::terminal);
}

void Registry::Add(Conn& c, Clock::time_point now) {
  c.registry_ = this;
  c.waitingSince_ = now;
  c.prev_ = nullptr;
  c.next_ = head_;
  if (head_) {
    head_->prev_ = &c;
  } else {
    tail_ = &c;
  }
  head_ = &c;
  if (tail_ == &c) publishOldest();
}

void Registry::Remove(Conn& c) {
  if (c.registry_ != this) return;
  const bool wasOldest = tail_ == &c;
  if (c.prev_) {
    c.prev_->next_ = c.next_;
  } else {
    head_ = c.next_;
  }
  if (c.next_) {
    c.next_->prev_ = c.prev_;
  } else {
    tail_ = c.prev_;
  }
  c.registry_ = nullptr;
  c.prev_ = c.next_ = nullptr;
  if (wasOldest) publishOldest();
}

void Registry::CloseOldest() {
  if (tail_) tail_->Close();
}

void Registry::publishOldest() {
  const Clock::time_point oldest = tail_ ? tail_->waitingSince_ : Clock::time_point::max();
  oldest_.store(oldest.time_since_epoch().count(), std::memory_order_relaxed);
}

}  // namespace httpd
