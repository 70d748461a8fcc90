// A bounded, never-blocking path for whole lines to one file descriptor: callers hand lines to a
// queue, and one thread of the sink's own writes them, so a reader that stops reading stalls
// that thread and nobody else.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/error.h"

namespace logging {

class LineSink {
 public:
  // Builds the line that reports `dropped` lines lost since the last report (ending in "\n").
  using NoticeFn = std::function<std::string(uint64_t dropped)>;

  struct Limits {
    size_t lines = 4096;      // lines waiting at most (rounded up to a power of two)
    size_t bytes = 4u << 20;  // bytes waiting at most
  };

  // Starts the writer thread for `fd` (which the sink does not own or close). On failure (no
  // thread could be made) returns null and sets `*err`.
  static std::unique_ptr<LineSink> Start(int fd, Limits limits, NoticeFn notice, base::Error* err);

  // Stops the writer after it has written what is queued. Must not be called while `fd` may
  // block for good: the destructor waits for the writer.
  ~LineSink();

  // Queues `line` (which should end in "\n"); it is later written whole with one write(2) where
  // the kernel allows. Never blocks and takes no lock: when the queue is full the line is
  // dropped and counted, and false is returned.
  bool Push(std::string line);

  // Lines dropped so far because the queue was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Waits until every line queued before the call has been written or `waitMs` have passed;
  // true when they were written.
  bool Flush(int waitMs);

 private:
  struct Slot {
    std::atomic<uint64_t> seq{0};
    std::string text;
    uint64_t dropsBefore = 0;
  };

  LineSink(int fd, Limits limits, NoticeFn notice);
  void run();
  bool pop(std::string& text, uint64_t& dropsBefore);
  void writeAll(std::string_view text);

  const int fd_;
  const Limits limits_;
  const NoticeFn notice_;
  std::vector<Slot> slots_;
  alignas(64) std::atomic<uint64_t> tail_{0};     // next slot a producer claims
  alignas(64) std::atomic<uint64_t> head_{0};     // next slot the writer reads
  alignas(64) std::atomic<uint64_t> written_{0};  // slots fully written
  std::atomic<size_t> bytes_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint32_t> wake_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace logging
