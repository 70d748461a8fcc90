/*
 * Checks the logger's entry format, its direct writes from many threads, and its behaviour with
 * and without writer threads. The first two tests run in this process and restore the time zone or
 * output they change. The other two call StartWriters in a child process, since its sinks stay for
 * the life of a process, and judge the child by exit code and standard error.
 */
#include "lib/log/log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace logging {
namespace {

TEST(LogTest, FormatsLocalDateAndTimeWithTwoDigitFields) {
  setenv("TZ", "UTC", 1);
  // tzset is needed after each change of TZ, because localtime_r need not read the variable again
  // by itself.
  tzset();
  // 2022-03-05 09:07:03 UTC
  EXPECT_EQ(FormatEntry(1646471223, "hello"), "2022/03/05 09:07:03 hello\n");
  EXPECT_EQ(FormatEntry(1646471223, "two\nlines\n"), "2022/03/05 09:07:03 two\nlines\n");
  setenv("TZ", "Europe/Sarajevo", 1);
  tzset();
  // Sarajevo is one hour ahead of UTC in early March, so 09:07:03 becomes 10:07:03.
  EXPECT_EQ(FormatEntry(1646471223, "x"), "2022/03/05 10:07:03 x\n");
  unsetenv("TZ");
  tzset();
}

TEST(LogTest, ConcurrentEntriesArriveWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Redirected entries are written by the calling threads themselves, so this tests the single
  // write of WriteWhole, not the queue.
  const int old = SetOutputForTesting(fds[1]);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  constexpr int Threads = 8, PerThread = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < Threads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < PerThread; ++i)
        Printf("thread {} entry {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& w : writers) w.join();
  // The old output is restored before the pipe closes, so no later entry goes to a closed
  // descriptor. The close then ends the reader's loop.
  SetOutputForTesting(old);
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::set<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = got.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = got.substr(start, end - start);
    // The shortest entry has 137 characters: 20 of date and time, 17 of "thread 0 entry 0 " and
    // 100 of filler.
    ASSERT_GT(line.size(), 120u);
    ASSERT_TRUE(line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[19] == ' ') << line;
    ASSERT_EQ(line.substr(line.size() - 101), " " + std::string(100, 'x')) << line;
    // Without the 20-character date, thread and entry number alone tell lines apart, giving 1600
    // distinct ones.
    lines.insert(line.substr(20));
  }
  EXPECT_EQ(start, got.size());
  EXPECT_EQ(lines.size(), static_cast<size_t>(Threads * PerThread));
}

// The death tests re-run the binary for each case: the child starts with no thread of an earlier
// test, and none of their cached stacks.
TEST(LogTest, EntriesQueuedBeforeExitAreWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The 1001 entries fit in the queue of 4096, so none may be dropped. std::exit runs the flush
  // handler, whereas std::_Exit skips it and marks a failed start with code 2.
  EXPECT_EXIT(
      {
        if (!StartWriters().ok()) std::_Exit(2);
        for (int i = 0; i < 1000; ++i) Printf("entry {}", i);
        Print("last words");
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), " entry 999\n[0-9/: ]+ last words\n$");
}

TEST(LogTest, WithoutWriterThreadsEntriesAreWrittenDirectly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's address space cannot be capped";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The cap leaves 1 MiB above the current size, too little for a usual thread stack. Code 2 means
  // the writers started after all; otherwise both entries must arrive by direct writes.
  EXPECT_EXIT(
      {
        // No room left for a thread's stack.
        std::ifstream statm("/proc/self/statm");
        size_t pages = 0;
        statm >> pages;
        rlimit cap{};
        cap.rlim_cur = cap.rlim_max = pages * sysconf(_SC_PAGESIZE) + (1 << 20);
        setrlimit(RLIMIT_AS, &cap);
        const base::Error err = StartWriters();
        if (err.ok()) std::_Exit(2);
        Print(err.text());
        Print("still written");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "cannot start the log writer.*\n[0-9/: ]+ still written\n$");
#endif
}

}  // namespace
}  // namespace logging
