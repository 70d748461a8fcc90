/*
 * Waits for readability on the socket of a suspended handler and peeks one byte to tell a closed
 * connection from pipelined data; the generation number turns callbacks left from an earlier Start
 * into no-ops.
 */
#include "lib/httpd/hangup.h"

#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>

#include "lib/httpd/conn.h"

namespace httpd {

void HangUpWatch::Start(Conn& c) {
  const uint32_t mine = ++generation_;
  asio::post(c.context(), [this, self = c.shared_from_this(), mine] {
    if (mine == generation_ && self->inHandler()) watch(self, mine);
  });
}

void HangUpWatch::Stop() {
  // Comes before the emit, which cannot recall a wait already completed with its callback queued.
  ++generation_;
  if (!watching_) return;
  watching_ = false;
  stop_.emit(asio::cancellation_type::terminal);
}

void HangUpWatch::watch(std::shared_ptr<Conn> c, uint32_t mine) {
  watching_ = true;
  asio::ip::tcp::socket& socket = c->socket();
  socket.async_wait(
      asio::ip::tcp::socket::wait_read,
      asio::bind_cancellation_slot(stop_.slot(), [this, self = std::move(c),
                                                  mine](const boost::system::error_code& ec) {
        if (mine != generation_) return;  // stopped
        watching_ = false;
        if (!ec) {
          char byte;
          const ssize_t n = recv(self->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          // The peeked byte stays for ReadMore; waiting again would complete at once, over and
          // over.
          if (n > 0) return;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            watch(self, mine);
            return;
          }
        }
        // Reached when the wait failed, recv returned 0 (end of stream) or a hard error.
        self->CancelHandler();
      }));
}

}  // namespace httpd
