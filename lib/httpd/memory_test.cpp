// The server's use of the process's memory budget: header bytes past the first buffer, and
// responses waiting for a slow reader.
#include <gtest/gtest.h>

#include "lib/budget/budget.h"
#include "lib/httpd/test_client.h"

namespace httpd::test {
namespace {

template <class F>
bool eventually(F f, std::chrono::milliseconds wait = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A header that would take more than the budget lets headers have is refused with 503, with
// Retry-After, and closed; other requests are served meanwhile, and its memory comes back.
TEST(MemoryTest, HeaderPastItsShareOfTheBudgetIsRefused) {
  budget::Budget memory(2 << 20);  // a quarter, 512 KiB, for header bytes
  Options o;
  o.memory = &memory;
  TestServer server(o);
  const int greedy = connectTo(server.port());
  ASSERT_GE(greedy, 0);
  sendAll(greedy, "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + repeat('a', 700 << 10));
  bool closed = false;
  const std::string got = readFor(greedy, 3000ms, &closed);
  EXPECT_EQ(got.substr(0, 32), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(header(got, "Retry-After"), "1");
  EXPECT_EQ(header(got, "Connection"), "close");
  EXPECT_TRUE(closed);
  close(greedy);

  const int ordinary = connectTo(server.port());
  std::string pending;
  expectAnswered(ordinary, pending, "/after");
  close(ordinary);
  EXPECT_TRUE(eventually([&] { return memory.used() == 0; })) << memory.used();
}

// A response stays counted while its reader does not take it, and is given back once sent.
TEST(MemoryTest, ResponseWaitingForASlowReaderStaysCounted) {
  budget::Budget memory(256 << 20);
  Options o;
  o.memory = &memory;
  TestServer server(o);
  const int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  const int lines = 1000000;  // about 6.9 MB, far more than the socket buffers
  sendAll(fd, "GET /big?" + std::to_string(lines) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(eventually([&] { return memory.used() >= (6 << 20); })) << memory.used();
  std::this_thread::sleep_for(200ms);
  EXPECT_GE(memory.used(), 6u << 20);  // still: nothing has been read
  std::string pending;
  Response r;
  ASSERT_TRUE(readResponse(fd, pending, false, &r));
  EXPECT_GT(r.body.size(), 6u << 20);
  EXPECT_TRUE(eventually([&] { return memory.used() == 0; })) << memory.used();
  close(fd);
}

}  // namespace
}  // namespace httpd::test
