#include "lib/budget/budget.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace budget {
namespace {

using namespace std::chrono_literals;
constexpr size_t MiB = size_t{1} << 20;

Clock::time_point in(Clock::duration d) { return Clock::now() + d; }

// Runs `body` as a coroutine on `ctx` and records what it returned, in order of completion.
struct Outcomes {
  std::vector<std::string> order;
  void spawn(asio::io_context& ctx, std::string name, std::function<asio::awaitable<bool>()> body) {
    asio::co_spawn(
        ctx,
        [this, name, body]() -> asio::awaitable<void> {
          const bool ok = co_await body();
          order.push_back(name + (ok ? ":ok" : ":refused"));
        },
        asio::detached);
  }
};

asio::awaitable<void> after(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(BudgetTest, SmallTakesAreImmediateAndComeBack) {
  Budget b(64 * MiB);
  {
    Account a(&b, in(1s));
    EXPECT_TRUE(a.TryTake(1000));
    EXPECT_TRUE(a.TryTake(200 << 10));
    EXPECT_EQ(a.held(), 1000u + (200 << 10));
    EXPECT_GE(b.used(), a.held());
    a.Keep(100);
    EXPECT_EQ(a.held(), 100u);
    EXPECT_LT(b.used(), 200u << 10);
  }
  EXPECT_EQ(b.used(), 0u);
  // Without a budget everything is granted.
  Account free(nullptr, in(1s));
  EXPECT_TRUE(free.TryTake(size_t{1} << 40));
}

// Large requests are admitted as a whole while the budget can finish them; the rest wait in
// deadline order, and a small page passes them when there is room for it.
TEST(BudgetTest, LargeRequestsWaitInOrderAndSmallOnesPass) {
  Budget b(64 * MiB);  // 56 MiB for large takes
  asio::io_context ctx;
  Outcomes out;
  auto large = [&](std::string name, Clock::duration deadline, Clock::duration hold) {
    out.spawn(ctx, name, [&b, deadline, hold]() -> asio::awaitable<bool> {
      Account a(&b, in(deadline));
      for (int i = 0; i < 20; ++i) {
        if (!co_await a.Take(MiB)) co_return false;
      }
      co_await after(hold);
      co_return true;
    });
  };
  large("first", 2s, 100ms);
  large("second", 2s + 1ms, 100ms);
  large("third", 2s + 2ms, 10ms);  // does not fit beside the first two (20 MiB each)
  out.spawn(ctx, "small", [&b]() -> asio::awaitable<bool> {
    co_await after(20ms);
    Account a(&b, in(2s));
    const bool got = co_await a.Take(256 << 10);  // a usual page with its rows
    EXPECT_LT(a.deadline() - Clock::now(), 2s);
    co_return got;
  });
  ctx.run();
  const std::vector<std::string> want = {"small:ok", "first:ok", "second:ok", "third:ok"};
  EXPECT_EQ(out.order, want);
  EXPECT_EQ(b.used(), 0u);
  EXPECT_LE(b.peak(), b.total());
}

TEST(BudgetTest, RefusesAtTheDeadlineAndWhatCanNeverFit) {
  Budget b(16 * MiB);
  asio::io_context ctx;
  Outcomes out;
  Account holder(&b, in(10s));
  ASSERT_TRUE(holder.TryTake(12 * MiB));
  out.spawn(ctx, "late", [&b]() -> asio::awaitable<bool> {
    Account a(&b, in(50ms));
    const bool got = co_await a.Take(10 * MiB);
    EXPECT_TRUE(a.refused());
    EXPECT_FALSE(a.TryTake(1));  // refused for good
    co_return got;
  });
  out.spawn(ctx, "huge", [&b]() -> asio::awaitable<bool> {
    Account a(&b, in(10s));
    co_return co_await a.Take(20 * MiB);
  });
  const auto started = Clock::now();
  ctx.run();
  EXPECT_LT(Clock::now() - started, 1s);
  const std::vector<std::string> want = {"huge:refused", "late:refused"};
  EXPECT_EQ(out.order, want);
  EXPECT_EQ(b.refusals(), 2u);
}

// Two requests that each hold part of what they need and wait for the rest: the younger is
// refused at once (not at its deadline), and the older then gets its page.
TEST(BudgetTest, HoldersWaitingOnEachOtherEndWithTheYoungerRefused) {
  Budget b(40 * MiB);  // 35 MiB for large takes
  asio::io_context ctx;
  Outcomes out;
  auto grower = [&](std::string name, Clock::duration deadline) {
    out.spawn(ctx, name, [&b, deadline]() -> asio::awaitable<bool> {
      Account a(&b, in(deadline));
      // Both are past their first large take before either needs more.
      if (!co_await a.Take(3 * MiB)) co_return false;
      co_await after(10ms);
      for (int i = 0; i < 30; ++i) {
        if (!co_await a.Take(MiB)) co_return false;
      }
      co_return true;
    });
  };
  grower("older", 10s);
  grower("younger", 10s + 1ms);
  const auto started = Clock::now();
  ctx.run();
  EXPECT_LT(Clock::now() - started, 2s);
  const std::vector<std::string> want = {"younger:refused", "older:ok"};
  EXPECT_EQ(out.order, want);
  EXPECT_EQ(b.used(), 0u);
}

TEST(BudgetTest, HeaderBytesGetAQuarterAtMost) {
  Budget b(64 * MiB);
  EXPECT_TRUE(b.TakeHeaderBytes(15 * MiB));
  EXPECT_FALSE(b.TakeHeaderBytes(2 * MiB));
  EXPECT_TRUE(b.TakeHeaderBytes(MiB));
  // Pages still have the rest.
  Account a(&b, in(1s));
  EXPECT_TRUE(a.TryTake(MiB));
  b.GiveHeaderBytes(16 * MiB);
  EXPECT_EQ(b.used(), MiB);
}

// Many threads taking, waiting and giving back: the sum never passes the budget and all of it
// comes back.
TEST(BudgetTest, ManyThreadsStayWithinTheBudget) {
  Budget b(48 * MiB);
  std::vector<std::thread> threads;
  std::atomic<int> served{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&b, &served, t] {
      asio::io_context ctx;
      for (int r = 0; r < 30; ++r) {
        asio::co_spawn(
            ctx,
            [&b, &served, big = (r + t) % 5 == 0]() -> asio::awaitable<void> {
              Account a(&b, in(5s));
              const int steps = big ? 12 : 2;
              for (int i = 0; i < steps; ++i) {
                if (!co_await a.Take(big ? MiB : 100 << 10)) co_return;
                co_await after(1ms);
              }
              ++served;
            },
            asio::detached);
      }
      ctx.run();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(b.used(), 0u);
  EXPECT_LE(b.peak(), b.total());
  EXPECT_GT(served.load(), 8 * 30 / 2);
}

TEST(BudgetForTest, LeavesRoomForTheRestOfTheProcess) {
  struct Case {
    uint64_t limit;
    size_t want;
  };
  const Case cases[] = {
      {uint64_t{1} << 30, 768 * MiB},
      {uint64_t{24} << 30, size_t{18} << 30},
      {256 * MiB, 160 * MiB},
      {64 * MiB, 32 * MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(BudgetFor(c.limit), c.want);
  }
}

class ProcessLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("budget-test-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_);
    put("proc/meminfo", "MemTotal:       24000000 kB\nMemFree: 1 kB\n");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void put(const std::string& file, const std::string& text) {
    std::filesystem::create_directories((root_ / file).parent_path());
    std::ofstream(root_ / file) << text;
  }
  std::filesystem::path root_;
};

TEST_F(ProcessLimitTest, PhysicalMemoryWithoutAGroup) {
  EXPECT_EQ(ProcessLimit(root_.string()), uint64_t{24000000} * 1024);
}

TEST_F(ProcessLimitTest, TheTightestLimitOfTheV2GroupAndItsAncestors) {
  put("proc/self/cgroup", "0::/system.slice/davnopis.service\n");
  put("proc/self/mountinfo",
      "30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n");
  put("sys/fs/cgroup/system.slice/davnopis.service/memory.max", "max\n");
  put("sys/fs/cgroup/system.slice/davnopis.service/memory.high", "max\n");
  put("sys/fs/cgroup/system.slice/memory.max", "2147483648\n");
  EXPECT_EQ(ProcessLimit(root_.string()), uint64_t{2} << 30);
  put("sys/fs/cgroup/system.slice/davnopis.service/memory.max", "1073741824\n");
  EXPECT_EQ(ProcessLimit(root_.string()), uint64_t{1} << 30);
  put("sys/fs/cgroup/system.slice/davnopis.service/memory.high", "943718400\n");
  EXPECT_EQ(ProcessLimit(root_.string()), uint64_t{900} << 20);
}

TEST_F(ProcessLimitTest, V1LimitAndItsHierarchy) {
  put("proc/self/cgroup", "5:memory:/docker/abc\n4:pids:/docker/abc\n");
  put("proc/self/mountinfo", "40 30 0:35 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n");
  put("sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "9223372036854771712\n");
  EXPECT_EQ(ProcessLimit(root_.string()), uint64_t{24000000} * 1024);
  put("sys/fs/cgroup/memory/docker/abc/memory.stat",
      "cache 0\nhierarchical_memory_limit 536870912\n");
  EXPECT_EQ(ProcessLimit(root_.string()), uint64_t{512} << 20);
}

}  // namespace
}  // namespace budget
