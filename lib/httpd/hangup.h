// The hang-up watch: while a handler runs, the end of its connection (the client closing or
// resetting it) cancels the handler's work.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <cstdint>
#include <memory>

namespace httpd {

class Conn;

// Part of a Conn; used on its thread only.
class HangUpWatch {
 public:
  // Starts watching `c` once the handler has given its thread back: most pages never do, and
  // for them a wait started and cancelled would cost a sixth of the request. Bytes of a
  // pipelined request end the watch; the client going away calls c.CancelHandler().
  void Start(Conn& c);
  // Ends the watch, started or still to start.
  void Stop();

 private:
  void watch(std::shared_ptr<Conn> c, uint32_t mine);

  boost::asio::cancellation_signal stop_;
  uint32_t generation_ = 0;
  bool watching_ = false;
};

}  // namespace httpd
