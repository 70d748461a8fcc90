// One memory budget for the whole process, and each request's account on it: what grows with a
// request's data (rows, cleaned bodies, the page, header bytes) is taken from the budget as it
// grows, waited for in order when it is not free, and given back when the request ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/asio/asio.h"

namespace budget {

using Clock = std::chrono::steady_clock;
struct Waiter;

// What an account may hold and still count as small: a usual page with its rows. Small takes
// never queue behind large ones when there is room for them.
inline constexpr size_t SmallBytes = size_t{1} << 20;

// The bytes a process may spend on request data when its memory limit is `limit`: the limit less
// room for the rest of the process (code, thread stacks, idle connections, the allocator's
// slack, the work that cannot wait).
size_t BudgetFor(uint64_t limit);

// The memory limit of this process: the smallest of its cgroup's limits (cgroup v2 memory.max
// and memory.high of its group and every ancestor; cgroup v1 memory.limit_in_bytes or the
// hierarchical limit) and physical memory. `root` is where /proc and /sys are looked for
// (tests pass a scratch tree).
uint64_t ProcessLimit(std::string_view root = "/");

// The process budget, thread-safe. Accounts take from it in chunks, so that a request touches
// it a few times rather than per row. Must outlive every Account on it.
class Budget {
 public:
  explicit Budget(size_t bytes);
  ~Budget();
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  size_t total() const { return total_; }
  // Bytes taken now by every account and header, and the most ever taken at once.
  size_t used() const;
  size_t peak() const;
  // Requests that waited and were refused (deadline or deadlock), since the start.
  uint64_t refusals() const;

  // Header bytes past a connection's first buffer: taken only when free and within a quarter
  // of the budget, so that clients that never finish a header cannot starve the pages. Never
  // waits. Give back what was taken.
  bool TakeHeaderBytes(size_t n);
  void GiveHeaderBytes(size_t n);

 private:
  friend class Account;
  struct State;
  const size_t total_;
  std::unique_ptr<State> state_;
};

// One request's share of a Budget: what it holds grows as its data grows and goes back when the
// account is destroyed. Used from one coroutine at a time (the request's); the budget is shared.
//
// Takes of an account that would hold more than SmallBytes are large: the first such take
// reserves, at once, what a large request has lately needed, so that as many large requests run
// as the budget can finish, and the others wait (oldest deadline first) instead of each holding
// a little. Large takes leave an eighth of the budget to small ones. When every holder of memory
// waits, the youngest is refused, so that requests holding part of their need never wait on
// each other for good.
class Account {
 public:
  // `budget` null: no limit (everything is granted). `deadline`: when waiting ends in refusal.
  Account(Budget* budget, Clock::time_point deadline);
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Takes `n` more bytes if that can be done now; false (taking nothing) when it would have to
  // wait or the account was refused. Past the deadline, a take that needs the budget refuses
  // the account.
  bool TryTake(size_t n);
  // Takes `n` more bytes, waiting in order until the deadline. False when refused (deadline,
  // more than the budget could ever give, or to end a deadlock); the account is then refused
  // for good and gives back what it holds. Cancellation of the awaiting coroutine is a refusal.
  asio::awaitable<bool> Take(size_t n);
  // Counts `n` more bytes already in use that could not wait (past the budget if need be).
  void Force(size_t n);
  // Gives back `n` of the bytes held.
  void Give(size_t n);
  // Holds `n` bytes from now on, giving back the rest: once a handler has returned, only its
  // response is left to hold while a slow reader takes it.
  void Keep(size_t n);

  size_t held() const { return held_; }
  bool refused() const { return refused_; }
  Clock::time_point deadline() const { return deadline_; }

 private:
  friend class Budget;
  size_t chunkFor(size_t n) const;
  std::shared_ptr<Waiter> enqueue(const asio::any_io_executor& ex, size_t n);
  bool settled(Waiter& w) const;
  bool finish(Waiter& w, size_t n);
  void returnSlack();
  void refuse();

  Budget* budget_;
  Clock::time_point deadline_;
  size_t held_ = 0;      // bytes counted
  size_t reserved_ = 0;  // bytes taken from the budget, at least held_
  size_t peak_ = 0;
  uint64_t order_ = 0;  // place in line among equal deadlines
  bool refused_ = false;
  bool large_ = false;
};

// Where `account` counted `was` bytes for something that now takes `now`: gives back the
// difference, or counts it (Force) when it grew.
inline void Settle(Account& account, size_t was, size_t now) {
  if (now > was) {
    account.Force(now - was);
  } else {
    account.Give(was - now);
  }
}

// The Retry-After value, in seconds, of a reply refused for memory.
inline constexpr int RetryAfterSeconds = 1;

// The text of such a reply's body.
inline constexpr std::string_view UnavailableText =
    "503 service unavailable: too busy to build this page now, try again in a moment";

}  // namespace budget
