// Large work handed to the offload threads runs there while the caller's I/O thread goes on,
// and the caller resumes on its own thread; small work, and any before Start, runs in place.
#include "lib/offload/offload.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace offload {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::thread::id worker, resumed;
  bool threw = false;
};

asio::awaitable<void> handOver(Seen& seen, size_t bytes, std::chrono::milliseconds takes,
                               bool fail) {
  const std::function<void()> work = [&seen, takes, fail] {
    seen.worker = std::this_thread::get_id();
    std::this_thread::sleep_for(takes);
    if (fail) throw std::runtime_error("failed");
  };
  co_await Run(bytes, work);
  seen.resumed = std::this_thread::get_id();
}

void start(asio::io_context& ctx, Seen& seen, std::chrono::milliseconds takes, bool fail = false,
           size_t bytes = WorthBytes) {
  asio::co_spawn(ctx, handOver(seen, bytes, takes, fail),
                 [&seen](std::exception_ptr e) { seen.threw = e != nullptr; });
}

TEST(OffloadTest, BeforeStartWorkRunsInPlace) {
  asio::io_context ctx;
  Seen seen;
  start(ctx, seen, 0ms);
  ctx.run();
  EXPECT_EQ(seen.worker, std::this_thread::get_id());
  EXPECT_EQ(seen.resumed, std::this_thread::get_id());
}

// A timer of the same one-thread context fires on time while the work runs elsewhere.
TEST(OffloadTest, TheCallersThreadGoesOnWhileTheWorkRuns) {
  ASSERT_TRUE(Start().ok());
  asio::io_context ctx;
  Seen seen, failing, small;
  start(ctx, seen, 400ms);
  start(ctx, failing, 0ms, true);
  start(ctx, small, 0ms, false, WorthBytes - 1);
  const auto begun = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration tick{};
  asio::steady_timer timer(ctx, 50ms);
  timer.async_wait([&](auto) { tick = std::chrono::steady_clock::now() - begun; });
  ctx.run();
  EXPECT_LT(tick, 300ms);  // not behind the 400 ms of work
  EXPECT_NE(seen.worker, std::this_thread::get_id());
  EXPECT_EQ(seen.resumed, std::this_thread::get_id());
  EXPECT_FALSE(seen.threw);
  EXPECT_TRUE(failing.threw);
  EXPECT_EQ(small.worker, std::this_thread::get_id());
}

}  // namespace
}  // namespace offload
