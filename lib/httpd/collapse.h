// Requests for the same page while it is being made wait for that page and share it: a crowd
// of readers of one page costs one run of its handler (one statement, one rendering), and the
// page's memory is counted once, however many of them are still reading it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/asio/asio.h"
#include "lib/budget/budget.h"
#include "lib/httpd/httpd.h"

namespace httpd {

// Thread-safe: requests on any I/O thread may share a run. Must outlive every Serve call.
class Collapser {
 public:
  // A shared page is counted on `memory` (null: no budget) until its last reader is done.
  explicit Collapser(budget::Budget* memory = nullptr);
  ~Collapser();
  Collapser(const Collapser&) = delete;
  Collapser& operator=(const Collapser&) = delete;

  // Answers `w` as `make(r, w)` would. The first request of `key` runs `make`; requests of
  // the same key that arrive while it runs wait for its answer and get a copy of its status
  // and fields, with the body shared (ResponseWriter::shared). A run that ends without an
  // answer for the others (it threw, its client went away, or it failed with a 5xx status)
  // lets the waiting requests run again. A request still waiting at `deadline` gets 503 with
  // Retry-After.
  //
  // The key must name everything the answer depends on, such as the method and the path;
  // requests of one key must be answerable alike.
  asio::awaitable<void> Serve(const std::string& key,
                              std::chrono::steady_clock::time_point deadline, const Handler& make,
                              Request& r, ResponseWriter& w);

  // Runs under way, for tests.
  size_t Running() const;

 private:
  struct Flight;
  struct State;
  asio::awaitable<void> follow(std::shared_ptr<Flight> flight,
                               std::chrono::steady_clock::time_point deadline, ResponseWriter& w,
                               bool& again);
  void publish(const std::string& key, const std::shared_ptr<Flight>& flight, ResponseWriter* w);
  bool isDone(const Flight& flight) const;

  std::unique_ptr<State> state_;
};

}  // namespace httpd
