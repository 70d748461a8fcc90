// Requests for one page while it is being made share that run: one run for the crowd, the body
// shared and counted once, and a run that ends without an answer leaves the others to run.
#include "lib/httpd/collapse.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <vector>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace httpd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A page that takes `takes` to make, counting its runs; the first `failing` runs throw.
struct SlowPage {
  std::chrono::milliseconds takes = 100ms;
  int runs = 0;
  int failing = 0;  // runs that throw
  int broken = 0;   // runs, after those, that answer 500
  size_t bytes = 100000;

  Handler handler() {
    return [this](Request& r, ResponseWriter& w) { return make(r, w); };
  }
  asio::awaitable<void> make(Request& r, ResponseWriter& w) {
    const int run = ++runs;
    asio::steady_timer timer(co_await asio::this_coro::executor, takes);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (run <= failing) throw std::runtime_error("the page failed");
    if (run <= failing + broken) {
      Error(w, "the database is away", 500);
      co_return;
    }
    w.SetHeader("X-Run", std::to_string(run));
    w.body.reserve(bytes + r.path.size());
    w.body.assign(bytes, 'p');
    w.body += r.path;
  }
};

struct Reader {
  Request request;
  ResponseWriter w;
  bool done = false;
  bool threw = false;
};

// Starts `reader` on `ctx` for `key` after `after`.
void start(asio::io_context& ctx, Collapser& c, SlowPage& page, Reader& reader, std::string key,
           std::chrono::milliseconds after = 0ms, std::chrono::milliseconds patience = 5s,
           asio::cancellation_slot slot = {}) {
  reader.request.path = key;
  const Handler h = page.handler();
  auto run = [&c, &reader, h, key, after, patience]() -> asio::awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor, after);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await c.Serve(key, Clock::now() + patience, h, reader.request, reader.w);
  };
  asio::co_spawn(ctx, run, asio::bind_cancellation_slot(slot, [&reader](std::exception_ptr e) {
                   reader.done = true;
                   reader.threw = e != nullptr;
                 }));
}

TEST(CollapserTest, ReadersOfOnePageShareItsOneRun) {
  asio::io_context ctx;
  budget::Budget memory(64 << 20);
  Collapser c(&memory);
  SlowPage page;
  std::vector<Reader> readers(20);
  for (size_t i = 0; i < readers.size(); ++i) {
    start(ctx, c, page, readers[i], "/dan/2022-03-05", std::chrono::milliseconds(i * 3));
  }
  Reader other;
  start(ctx, c, page, other, "/17/vijest");
  ctx.run_for(50ms);
  EXPECT_EQ(c.Running(), 2u);
  ctx.run();

  EXPECT_EQ(page.runs, 2);  // one for each path
  EXPECT_EQ(c.Running(), 0u);
  ASSERT_TRUE(readers[0].w.shared);
  for (const Reader& r : readers) {
    ASSERT_TRUE(r.done && !r.threw);
    EXPECT_EQ(r.w.status, 200);
    EXPECT_EQ(r.w.Header("X-Run"), readers[0].w.Header("X-Run"));
    EXPECT_EQ(r.w.shared, readers[0].w.shared);  // one body, not twenty
    EXPECT_TRUE(r.w.Body().ends_with("/dan/2022-03-05"));
  }
  // A request alone keeps its own body.
  EXPECT_FALSE(other.w.shared);
  EXPECT_TRUE(other.w.Body().ends_with("/17/vijest"));

  // The shared body is counted once while any response holds it.
  EXPECT_GE(memory.used(), page.bytes);
  EXPECT_LT(memory.used(), 2 * page.bytes);
  for (Reader& r : readers) r.w.shared.reset();
  EXPECT_EQ(memory.used(), 0u);
}

// A request for a page whose run has ended starts a run of its own.
TEST(CollapserTest, ARunSharesOnlyWhileItRuns) {
  asio::io_context ctx;
  Collapser c;
  SlowPage page;
  Reader first, later;
  start(ctx, c, page, first, "/");
  start(ctx, c, page, later, "/", 300ms);
  ctx.run();
  EXPECT_EQ(page.runs, 2);
  EXPECT_EQ(first.w.Header("X-Run"), "1");
  EXPECT_EQ(later.w.Header("X-Run"), "2");
}

// When the run fails or its client goes away, the waiting requests make the page again, once.
TEST(CollapserTest, ARunEndedWithoutAnAnswerLeavesTheOthersToRun) {
  enum Ending { Threw, Failed, WentAway };
  for (const Ending ending : {Threw, Failed, WentAway}) {
    const bool cancelled = ending == WentAway;
    SCOPED_TRACE(ending == Threw ? "threw" : ending == Failed ? "answered 500" : "went away");
    asio::io_context ctx;
    Collapser c;
    SlowPage page;
    page.failing = ending == Threw ? 1 : 0;
    page.broken = ending == Failed ? 1 : 0;
    asio::cancellation_signal hangUp;
    std::vector<Reader> readers(5);
    start(ctx, c, page, readers[0], "/", 0ms, 5s, hangUp.slot());
    for (size_t i = 1; i < readers.size(); ++i) start(ctx, c, page, readers[i], "/", 10ms);
    asio::steady_timer goAway(ctx, 50ms);
    if (cancelled) {
      goAway.async_wait([&hangUp](auto) { hangUp.emit(asio::cancellation_type::terminal); });
    }
    ctx.run();
    EXPECT_EQ(page.runs, 2);
    EXPECT_EQ(readers[0].threw, ending == Threw);
    if (ending == Failed) {
      EXPECT_EQ(readers[0].w.status, 500);
    }
    for (size_t i = 1; i < readers.size(); ++i) {
      ASSERT_TRUE(readers[i].done && !readers[i].threw) << i;
      EXPECT_EQ(readers[i].w.status, 200);
      EXPECT_EQ(readers[i].w.Header("X-Run"), "2");
    }
  }
}

// A request that cannot wait as long as the run takes gets 503 with Retry-After at its deadline;
// the run goes on for the others.
TEST(CollapserTest, AReaderWaitsNoLongerThanItsDeadline) {
  asio::io_context ctx;
  Collapser c;
  SlowPage page;
  page.takes = 600ms;
  Reader first, hurried;
  start(ctx, c, page, first, "/");
  start(ctx, c, page, hurried, "/", 10ms, 200ms);
  ctx.run_for(450ms);
  EXPECT_TRUE(hurried.done);
  EXPECT_EQ(hurried.w.status, 503);
  EXPECT_EQ(hurried.w.Header("Retry-After"), std::to_string(budget::RetryAfterSeconds));
  ctx.run();
  EXPECT_EQ(first.w.status, 200);
  EXPECT_EQ(page.runs, 1);
}

}  // namespace
}  // namespace httpd
