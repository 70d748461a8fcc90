#include "lib/log/line_sink.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace logging {

std::unique_ptr<LineSink> LineSink::Start(int fd, Limits limits, NoticeFn notice,
                                          base::Error* err) {
  std::unique_ptr<LineSink> sink(new LineSink(fd, limits, std::move(notice)));
  try {
    sink->thread_ = std::thread([s = sink.get()] {
      // A reader that went away gives this thread EPIPE instead of killing the process.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      s->run();
    });
  } catch (const std::system_error& e) {
    *err = base::Error::Failure(std::string("cannot start the log writer: ") + e.what());
    return nullptr;
  }
  return sink;
}

LineSink::LineSink(int fd, Limits limits, NoticeFn notice)
    : fd_(fd),
      limits_(limits),
      notice_(std::move(notice)),
      slots_(std::bit_ceil(std::max<size_t>(limits.lines, 2))) {
  for (size_t i = 0; i < slots_.size(); ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
}

LineSink::~LineSink() {
  stop_.store(true, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool LineSink::Push(std::string line) {
  const size_t n = line.size();
  auto drop = [&] {
    bytes_.fetch_sub(n, std::memory_order_relaxed);
    dropped_.fetch_add(1, std::memory_order_release);
    // The writer may be asleep with nothing queued: it reports the loss without waiting for a
    // later line.
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_one();
    return false;
  };
  if (bytes_.fetch_add(n, std::memory_order_relaxed) + n > limits_.bytes) return drop();

  // A bounded multi-producer ring: a slot is free for position `pos` when its sequence is `pos`
  // and holds a line once its sequence is `pos + 1`.
  const uint64_t mask = slots_.size() - 1;
  uint64_t pos = tail_.load(std::memory_order_relaxed);
  Slot* slot;
  for (;;) {
    slot = &slots_[pos & mask];
    const uint64_t seq = slot->seq.load(std::memory_order_acquire);
    const int64_t diff = static_cast<int64_t>(seq - pos);
    if (diff == 0) {
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      return drop();
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
  slot->text = std::move(line);
  slot->dropsBefore = dropped_.load(std::memory_order_acquire);
  slot->seq.store(pos + 1, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
  return true;
}

bool LineSink::Flush(int waitMs) {
  const uint64_t target = tail_.load(std::memory_order_acquire);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (written_.load(std::memory_order_acquire) < target) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool LineSink::pop(std::string& text, uint64_t& dropsBefore) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  Slot& slot = slots_[head & (slots_.size() - 1)];
  if (slot.seq.load(std::memory_order_acquire) != head + 1) return false;
  text = std::move(slot.text);
  slot.text = std::string();
  dropsBefore = slot.dropsBefore;
  slot.seq.store(head + slots_.size(), std::memory_order_release);
  head_.store(head + 1, std::memory_order_relaxed);
  return true;
}

void LineSink::run() {
  uint64_t reported = 0;
  std::string text;
  uint64_t dropsBefore = 0;
  for (;;) {
    // Read before looking at the queue, so that a line pushed after the look wakes the wait.
    const uint32_t seen = wake_.load(std::memory_order_acquire);
    if (pop(text, dropsBefore)) {
      if (dropsBefore > reported) {
        writeAll(notice_(dropsBefore - reported));
        reported = dropsBefore;
      }
      writeAll(text);
      bytes_.fetch_sub(text.size(), std::memory_order_relaxed);
      written_.fetch_add(1, std::memory_order_release);
      continue;
    }
    const uint64_t dropped = dropped_.load(std::memory_order_acquire);
    if (dropped > reported) {
      writeAll(notice_(dropped - reported));
      reported = dropped;
      continue;
    }
    if (stop_.load(std::memory_order_acquire)) return;
    wake_.wait(seen, std::memory_order_acquire);
  }
}

void LineSink::writeAll(std::string_view text) {
  // Only this thread waits here; a descriptor someone made non-blocking is waited for as well,
  // so that no line is torn.
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return;  // the reader is gone; nowhere left to say so
  }
}

}  // namespace logging
