/*
 * Formats log entries and routes them either to a per-stream LineSink or straight to a descriptor.
 * Until StartWriters has published a sink, Print and PrintOut write on the calling thread through
 * WriteWhole; afterwards they only push. The sink pointers are shared atomics, stored with release
 * and loaded with acquire, so a thread that sees one also sees the finished object.
 */
#include "lib/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "lib/log/line_sink.h"

namespace logging {
namespace {

std::atomic<int> outputFd{STDERR_FILENO};

// Standard output, then the log. Made once and never freed: a writer may sit in write(2) on a
// stuck reader until the process ends.
std::atomic<LineSink*> sinks[2];

// For 1 this gives "1 line dropped: ...", for 2 "2 lines dropped: ...". It has no line end, which
// the callers add.
std::string droppedText(uint64_t n, std::string_view stream) {
  return fmt::format("{} line{} dropped: {} was not being read", n, n == 1 ? "" : "s", stream);
}

// The streams are flushed in turn, each for up to one second, so a stuck standard output does not
// use up the log's time.
void flushAtExit() {
  for (auto& s : sinks) {
    if (LineSink* sink = s.load(std::memory_order_acquire)) sink->Flush(1000);
  }
}

}  // namespace

std::string FormatEntry(std::time_t now, std::string_view message) {
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(message);
  // The date prefix keeps `out` from being empty, so back() is valid even for an empty message.
  if (out.back() != '\n') out.push_back('\n');
  return out;
}

base::Error StartWriters() {
  const LineSink::NoticeFn notices[2] = {
      [](uint64_t n) { return droppedText(n, "standard output") + "\n"; },
      [](uint64_t n) { return FormatEntry(std::time(nullptr), droppedText(n, "standard error")); },
  };
  const int fds[2] = {STDOUT_FILENO, STDERR_FILENO};
  for (int i = 0; i < 2; ++i) {
    // A stream that already has its sink is skipped, so a repeated call starts no second writer on
    // it.
    if (sinks[i].load(std::memory_order_acquire)) continue;
    base::Error err;
    std::unique_ptr<LineSink> sink = LineSink::Start(fds[i], {}, notices[i], &err);
    if (!sink) return err;
    sinks[i].store(sink.release(), std::memory_order_release);
  }
  // The static initialiser runs once, which keeps repeated calls from registering the handler
  // again.
  static const bool registered = std::atexit(flushAtExit) == 0;
  (void)registered;
  return {};
}

void Print(std::string_view message) {
  std::string entry = FormatEntry(std::time(nullptr), message);
  const int fd = outputFd.load(std::memory_order_relaxed);
  LineSink* sink = sinks[1].load(std::memory_order_acquire);
  // The sink is tied to standard error, so an entry redirected by SetOutputForTesting has to
  // bypass it.
  if (sink && fd == STDERR_FILENO) {
    sink->Push(std::move(entry));
    return;
  }
  WriteWhole(fd, entry);
}

void PrintOut(std::string line) {
  if (LineSink* sink = sinks[0].load(std::memory_order_acquire)) {
    sink->Push(std::move(line));
    return;
  }
  WriteWhole(STDOUT_FILENO, line);
}

uint64_t DroppedLines(int stream) {
  LineSink* sink = sinks[stream == 0 ? 0 : 1].load(std::memory_order_acquire);
  return sink ? sink->Dropped() : 0;
}

int SetOutputForTesting(int fd) { return outputFd.exchange(fd); }

void WriteWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    // After a short write only the rest is sent: 10 of 25 bytes written leaves 15 for the next
    // round.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace logging
