#include "lib/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

namespace logging {
namespace {

TEST(LogTest, FormatsLocalDateAndTimeWithTwoDigitFields) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2022-03-05 09:07:03 UTC
  EXPECT_EQ(FormatEntry(1646471223, "hello"), "2022/03/05 09:07:03 hello\n");
  EXPECT_EQ(FormatEntry(1646471223, "two\nlines\n"), "2022/03/05 09:07:03 two\nlines\n");
  setenv("TZ", "Europe/Sarajevo", 1);
  tzset();
  EXPECT_EQ(FormatEntry(1646471223, "x"), "2022/03/05 10:07:03 x\n");
  unsetenv("TZ");
  tzset();
}

TEST(LogTest, ConcurrentEntriesArriveWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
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
  SetOutputForTesting(old);
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::set<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = got.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = got.substr(start, end - start);
    ASSERT_GT(line.size(), 120u);
    ASSERT_TRUE(line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[19] == ' ') << line;
    ASSERT_EQ(line.substr(line.size() - 101), " " + std::string(100, 'x')) << line;
    lines.insert(line.substr(20));
  }
  EXPECT_EQ(start, got.size());
  EXPECT_EQ(lines.size(), static_cast<size_t>(Threads * PerThread));
}

}  // namespace
}  // namespace logging
