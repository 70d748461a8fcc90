/*
 * Drives LineSink over real pipes, with each test deciding whether the read end is idle, busy,
 * slow or closed. Lines go in through Push, the sink's own thread writes them to the pipe, and the
 * helpers collect the bytes and split them so that order, wholeness and drop notices can be
 * compared. Each test declares its Pipe before its sink, so the sink is destroyed first, while the
 * descriptor its thread writes to still belongs to the pipe.
 */
#include "lib/log/line_sink.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace logging {
namespace {

// The stuck-reader test parses this text: it recognises the prefix and reads the number from
// offset 8, the length of "dropped ".
std::string notice(uint64_t n) { return "dropped " + std::to_string(n) + "\n"; }

// Reads what `fd` holds until it has been quiet for `quietMs`.
std::string drain(int fd, int quietMs = 200) {
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The quiet time starts afresh after each read, so steady output is collected to its end. A
    // timeout, a poll error and a closed write end all return what was gathered so far.
    if (poll(&p, 1, quietMs) <= 0) return got;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  // After the last newline `start` equals the size only if nothing follows it: "a\nb" leaves 2
  // against a size of 3 and fails.
  EXPECT_EQ(start, text.size()) << "a torn last line";
  return lines;
}

// Owns both ends of a pipe. A test that closes an end early must set it to -1, or the destructor
// would close that number a second time.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
};

std::unique_ptr<LineSink> start(int fd, LineSink::Limits limits) {
  base::Error err;
  auto sink = LineSink::Start(fd, limits, notice, &err);
  EXPECT_TRUE(sink) << err.text();
  return sink;
}

TEST(LineSinkTest, AStuckReaderCostsDroppedLinesNeverABlockedCaller) {
  Pipe p;
  // The pipe is full before the first line.
  ASSERT_EQ(fcntl(p.w, F_SETFL, O_NONBLOCK), 0);
  // Non-blocking mode lets the filling loop end with a failed write once the pipe is full.
  // Blocking mode is then restored, so that the sink's thread really gets stuck in its write.
  const std::string filler(4096, '.');
  size_t filled = 0;
  for (ssize_t n; (n = write(p.w, filler.data(), filler.size())) > 0;) filled += n;
  ASSERT_EQ(fcntl(p.w, F_SETFL, 0), 0);
  // The line limit is what drops here: a line has at most 52 bytes, so 64 of them stay far below
  // the 1 MiB budget.
  auto sink = start(p.w, {.lines = 64, .bytes = 1 << 20});
  constexpr int Total = 20000;
  auto pushes = std::async(std::launch::async, [&] {
    int accepted = 0;
    for (int i = 0; i < Total; ++i)
      accepted += sink->Push("line " + std::to_string(i) + " " + std::string(40, 'x') + "\n");
    return accepted;
  });
  // Nobody reads the pipe, yet every push returns.
  ASSERT_EQ(pushes.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const int accepted = pushes.get();
  EXPECT_LT(accepted, Total);
  EXPECT_EQ(sink->Dropped(), static_cast<uint64_t>(Total - accepted));
  // The pipe is still full, so the queued lines cannot have been written within 50 ms.
  EXPECT_FALSE(sink->Flush(50));

  // Once the reader reads again, the queued lines arrive whole and in order, with one notice
  // where lines went missing, even though no line came after the loss.
  std::string got = drain(p.r);
  ASSERT_EQ(got.substr(0, filled), std::string(filled, '.'));
  const std::vector<std::string> lines = linesOf(got.substr(filled));
  int written = 0, last = -1;
  uint64_t reportedDrops = 0;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    if (line.starts_with("dropped ")) {
      reportedDrops += std::stoull(line.substr(8));
      continue;
    }
    ASSERT_TRUE(line.starts_with("line ") && line.ends_with(" " + std::string(40, 'x')));
    const int n = std::stoi(line.substr(5));
    // Dropped lines leave gaps in the numbers, but a number that repeats or goes back means a
    // duplicate or a wrong order.
    EXPECT_GT(n, last);
    last = n;
    ++written;
  }
  // Together these account for all 20000 pushes: accepted lines arrive, and the notices add up to
  // the rest.
  EXPECT_EQ(written, accepted);
  EXPECT_EQ(reportedDrops, sink->Dropped());

  // And later lines flow again.
  EXPECT_TRUE(sink->Push("after\n"));
  EXPECT_TRUE(sink->Flush(5000));
  // The exact match also shows that losses already reported are not reported again.
  EXPECT_EQ(drain(p.r), "after\n");
}

TEST(LineSinkTest, ConcurrentLinesArriveWholeAndNoneIsLostWhileTheReaderKeepsUp) {
  Pipe p;
  // All 4000 lines, about 1.2 MB, fit in 16384 slots and 64 MiB at once, so no push may fail even
  // if the reader lags.
  auto sink = start(p.w, {.lines = 1 << 14, .bytes = 64 << 20});
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(p.r, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  constexpr int Threads = 8, PerThread = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < Threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < PerThread; ++i)
        EXPECT_TRUE(sink->Push(fmt::format("{} {} {}\n", t, i, std::string(300, 'y'))));
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_TRUE(sink->Flush(10000));
  // The sink goes before the descriptor, because its thread writes there. Closing the last write
  // end then gives the reader its end of file, and only after the join may `got` be read without a
  // lock.
  sink.reset();
  close(p.w);
  p.w = -1;
  reader.join();
  std::set<std::string> distinct;
  for (const std::string& line : linesOf(got)) {
    ASSERT_TRUE(line.ends_with(" " + std::string(300, 'y'))) << line;
    distinct.insert(line);
  }
  // Thread and entry number make each line unique, so a lost line lowers this count below 4000.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(Threads * PerThread));
}

TEST(LineSinkTest, LongLinesStayWholeOnANonBlockingDescriptor) {
  Pipe p;
  ASSERT_EQ(fcntl(p.w, F_SETFL, fcntl(p.w, F_GETFL) | O_NONBLOCK), 0);
  auto sink = start(p.w, {});
  const std::string big = std::string(300000, 'z') + "\n";  // several pipe buffers
  ASSERT_TRUE(sink->Push(big));
  ASSERT_TRUE(sink->Push("next\n"));
  // Read slowly, so that the writer meets a full pipe; a writer that stops ends the wait.
  std::string got;
  // The target is 300001 bytes plus the 5 of "next\n"; the deadline keeps a stalled writer from
  // looping here forever.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       got.size() < big.size() + 5 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    got += drain(p.r, 500);
  }
  EXPECT_EQ(got, big + "next\n");
}

TEST(LineSinkTest, LinesBeyondTheByteBudgetAreDropped) {
  Pipe p;
  auto sink = start(p.w, {.lines = 1024, .bytes = 1000});
  // These 2001 bytes exceed the whole budget of 1000, so the line is refused even by an empty
  // queue. Its notice must come before the next accepted line.
  EXPECT_FALSE(sink->Push(std::string(2000, 'a') + "\n"));
  EXPECT_EQ(sink->Dropped(), 1u);
  EXPECT_TRUE(sink->Push("fits\n"));
  EXPECT_TRUE(sink->Flush(5000));
  EXPECT_EQ(drain(p.r), "dropped 1\nfits\n");
}

TEST(LineSinkTest, AReaderThatWentAwayNeitherKillsNorStallsTheProcess) {
  Pipe p;
  close(p.r);
  p.r = -1;
  auto sink = start(p.w, {.lines = 16});
  // Results are ignored because 16 slots may fill up; what counts is that failed writes still let
  // Flush finish.
  for (int i = 0; i < 1000; ++i) sink->Push("gone\n");
  // Reaching here alive is the point: EPIPE, not SIGPIPE, on the writer's thread.
  EXPECT_TRUE(sink->Flush(5000));
}

}  // namespace
}  // namespace logging
