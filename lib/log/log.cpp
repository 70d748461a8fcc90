#include "lib/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace logging {
namespace {

std::atomic<int> outputFd{STDERR_FILENO};

}  // namespace

std::string FormatEntry(std::time_t now, std::string_view message) {
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(message);
  if (out.back() != '\n') out.push_back('\n');
  return out;
}

void Print(std::string_view message) {
  WriteWhole(outputFd.load(std::memory_order_relaxed), FormatEntry(std::time(nullptr), message));
}

int SetOutputForTesting(int fd) { return outputFd.exchange(fd); }

void WriteWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace logging
