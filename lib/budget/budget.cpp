#include "lib/budget/budget.h"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace budget {
namespace {

// The first chunk of a small account; later ones double up to SmallBytes.
constexpr size_t FirstChunk = 64 << 10;
// What an account may hold and still draw on the lane kept for small pages: an article with its
// rows. Accounts on their way to a large page take from the rest, so that a burst of them cannot
// fill the lane before they turn large.
constexpr size_t LaneBytes = 4 * FirstChunk;
// How long waiting holders let the budget stand still before the youngest gives way, and how
// often a waiter looks.
constexpr auto StallTime = std::chrono::milliseconds(500);
constexpr auto LookEvery = std::chrono::milliseconds(250);

}  // namespace

// One waiting Take. Shared with the budget's queue, which grants or refuses it from any thread
// and wakes it on its own executor.
struct Waiter {
  Waiter(asio::any_io_executor ex, Account* a, size_t bytes, bool isLarge)
      : timer(std::move(ex)), account(a), amount(bytes), large(isLarge) {}
  asio::steady_timer timer;
  Account* account;
  size_t amount;  // bytes to reserve
  bool large;
  int rank = 1;         // its account's place class in line (State::rank)
  bool holder = false;  // its account held memory when it began to wait
  bool granted = false;
  bool refused = false;
};

struct Budget::State {
  explicit State(size_t total) : lane(total / 8), pool(total - total / 8), headerShare(total / 4) {
    largeEstimate = std::clamp(pool / 8, 2 * SmallBytes, std::max(2 * SmallBytes, pool / 4));
  }

  const size_t lane;         // kept for small takes
  const size_t pool;         // what large takes may fill
  const size_t headerShare;  // what header bytes may fill
  std::mutex mu;
  size_t used = 0;
  size_t peak = 0;
  size_t headerUsed = 0;
  uint64_t refusals = 0;
  uint64_t nextOrder = 1;
  size_t holders = 0;                          // accounts holding reserved bytes
  size_t waitingHolders = 0;                   // of those, the ones waiting
  size_t largeEstimate;                        // what a large request has lately needed at its peak
  Clock::time_point progress = Clock::now();   // when memory last came back or was granted
  std::vector<std::shared_ptr<Waiter>> queue;  // by deadline, then order

  // What `used` may reach for a take that leaves its account holding `after` bytes.
  size_t limitFor(bool large, size_t after, size_t total) const {
    return large || after > LaneBytes ? pool : total;
  }

  void add(size_t n) {
    used += n;
    peak = std::max(peak, used);
  }

  // The order of the line: requests already admitted as large (finishing what was started
  // frees memory soonest), then the others; each by deadline, then by arrival.
  static int rank(const Account& a) { return a.large_ ? 0 : 1; }
  static bool before(int rankA, const Account& a, int rankB, const Account& b) {
    if (rankA != rankB) return rankA < rankB;
    return a.deadline_ < b.deadline_ || (a.deadline_ == b.deadline_ && a.order_ < b.order_);
  }

  // Whether a large take of `a` would pass a large take ahead of it in line.
  bool largeWaitingAhead(const Account& a) const {
    for (const auto& w : queue) {
      if (!before(w->rank, *w->account, rank(a), a)) return false;
      if (w->large) return true;
    }
    return false;
  }

  void reserve(Account& a, size_t n) {
    if (a.reserved_ == 0 && n > 0) ++holders;
    a.reserved_ += n;
    add(n);
  }

  void release(Account& a, size_t n) {
    a.reserved_ -= n;
    used -= n;
    if (a.reserved_ == 0 && n > 0) --holders;
    if (n > 0) progress = Clock::now();
  }

  void dequeue(Waiter& w) {
    if (w.holder) --waitingHolders;
    w.holder = false;
    queue.erase(std::find_if(queue.begin(), queue.end(),
                             [&w](const std::shared_ptr<Waiter>& x) { return x.get() == &w; }));
  }

  static void wake(const std::shared_ptr<Waiter>& w) {
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }

  // Whether `w` should give up what it holds for the others: it is the youngest waiting holder,
  // a request admitted as large waits for more, and nothing has come back for a while (some
  // holder that does not wait is not giving back either).
  bool shouldYield(const Waiter& w) const {
    // Only a request admitted as large that waits can be waiting on the others for good.
    if (!w.holder || queue.empty() || queue.front()->rank != 0) return false;
    if (Clock::now() - progress < StallTime) return false;
    const auto youngest = std::find_if(queue.rbegin(), queue.rend(),
                                       [](const std::shared_ptr<Waiter>& x) { return x->holder; });
    return youngest != queue.rend() && youngest->get() == &w;
  }

  // Grants what fits, in order: large takes strictly in turn, small ones whenever there is room.
  // Then, when every holder of memory waits and a take is still blocked, refuses the youngest
  // waiting holder, whose memory will free the others.
  void pump(size_t total) {
    for (;;) {
      bool largeBlocked = false;
      bool anyBlocked = false;
      for (size_t i = 0; i < queue.size();) {
        const std::shared_ptr<Waiter> w = queue[i];
        if ((!w->large || !largeBlocked) &&
            used + w->amount <= limitFor(w->large, w->account->reserved_ + w->amount, total)) {
          w->granted = true;
          progress = Clock::now();
          dequeue(*w);
          reserve(*w->account, w->amount);
          wake(w);
          continue;
        }
        anyBlocked = true;
        if (w->large) largeBlocked = true;
        ++i;
      }
      if (!anyBlocked || waitingHolders == 0 || waitingHolders < holders) return;
      const auto youngest = std::find_if(
          queue.rbegin(), queue.rend(), [](const std::shared_ptr<Waiter>& w) { return w->holder; });
      const std::shared_ptr<Waiter> w = *youngest;
      w->refused = true;
      ++refusals;
      dequeue(*w);
      wake(w);
      // Its memory comes back when it has unwound (Account's destructor pumps again); it no
      // longer waits, so nothing more is refused until then.
      return;
    }
  }
};

size_t BudgetFor(uint64_t limit) {
  // Room for the rest: a quarter of the limit, at least 96 MiB (code, stacks, the template
  // set, many idle connections, the allocator's slack and freed pages not yet returned).
  const uint64_t room = std::max<uint64_t>(limit / 4, 96 << 20);
  if (limit <= room + (32 << 20)) return 32 << 20;
  return static_cast<size_t>(limit - room);
}

Budget::Budget(size_t bytes) : total_(bytes), state_(std::make_unique<State>(bytes)) {}

Budget::~Budget() = default;

size_t Budget::used() const {
  std::lock_guard lock(state_->mu);
  return state_->used;
}

size_t Budget::peak() const {
  std::lock_guard lock(state_->mu);
  return state_->peak;
}

uint64_t Budget::refusals() const {
  std::lock_guard lock(state_->mu);
  return state_->refusals;
}

bool Budget::TakeHeaderBytes(size_t n) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  if (s.headerUsed + n > s.headerShare || s.used + n > total_) return false;
  s.headerUsed += n;
  s.add(n);
  return true;
}

void Budget::GiveHeaderBytes(size_t n) {
  std::lock_guard lock(state_->mu);
  state_->headerUsed -= n;
  state_->used -= n;
  state_->pump(total_);
}

Account::Account(Budget* budget, Clock::time_point deadline)
    : budget_(budget), deadline_(deadline) {}

Account::~Account() {
  if (!budget_ || (reserved_ == 0 && !large_)) return;
  Budget::State& s = *budget_->state_;
  std::lock_guard lock(s.mu);
  if (large_ && !refused_) {
    // Up at once to a larger need, down slowly from one that was not seen again.
    const size_t est = s.largeEstimate;
    s.largeEstimate = peak_ >= est ? peak_ : est - (est - peak_) / 2;
    s.largeEstimate =
        std::clamp(s.largeEstimate, 2 * SmallBytes, std::max(2 * SmallBytes, s.pool / 4));
  }
  s.release(*this, reserved_);
  s.pump(budget_->total_);
}

size_t Account::chunkFor(size_t n) const {
  const size_t short_ = held_ + n - reserved_;
  if (reserved_ + short_ <= SmallBytes) {
    const size_t grow = std::max(FirstChunk, reserved_);
    return std::max(short_, std::min(grow, SmallBytes - reserved_));
  }
  if (!large_) {
    const size_t est = budget_->state_->largeEstimate;
    return std::max(short_, est > reserved_ ? est - reserved_ : 0);
  }
  return std::max(short_, reserved_ / 4);
}

bool Account::TryTake(size_t n) {
  if (refused_) return false;
  if (held_ + n <= reserved_ || !budget_) {
    held_ += n;
    if (!budget_) reserved_ = std::max(reserved_, held_);
    peak_ = std::max(peak_, held_);
    return true;
  }
  // Past its deadline a request gets nothing more: it is to answer now, with what it has or
  // with the refusal.
  if (Clock::now() >= deadline_) {
    refuse();
    return false;
  }
  Budget::State& s = *budget_->state_;
  std::lock_guard lock(s.mu);
  if (order_ == 0) order_ = s.nextOrder++;
  const size_t short_ = held_ + n - reserved_;
  const size_t chunk = chunkFor(n);
  const bool large = reserved_ + chunk > SmallBytes;
  if (large && s.largeWaitingAhead(*this)) return false;
  size_t take = 0;
  if (s.used + chunk <= s.limitFor(large, reserved_ + chunk, budget_->total_)) {
    take = chunk;
  } else if ((large_ || !large) &&
             s.used + short_ <= s.limitFor(large, reserved_ + short_, budget_->total_)) {
    // The whole chunk does not fit but the need does; a first large take must get its estimate.
    take = short_;
  } else {
    return false;
  }
  if (large) large_ = true;
  s.reserve(*this, take);
  held_ += n;
  peak_ = std::max(peak_, held_);
  return true;
}

std::shared_ptr<Waiter> Account::enqueue(const asio::any_io_executor& ex, size_t n) {
  Budget::State& s = *budget_->state_;
  std::lock_guard lock(s.mu);
  const size_t chunk = chunkFor(n);
  const bool large = reserved_ + chunk > SmallBytes;
  // Only a first large take waits for its whole estimate; others wait for what they lack.
  const size_t amount = large && !large_ ? chunk : held_ + n - reserved_;
  if (reserved_ + amount > s.limitFor(large, reserved_ + amount, budget_->total_)) {
    // More than the budget could ever give this request.
    ++s.refusals;
    refused_ = true;
    return nullptr;
  }
  auto w = std::make_shared<Waiter>(ex, this, amount, large);
  w->rank = Budget::State::rank(*this);
  w->holder = reserved_ > 0;
  if (w->holder) ++s.waitingHolders;
  const auto at =
      std::upper_bound(s.queue.begin(), s.queue.end(), w,
                       [](const std::shared_ptr<Waiter>& a, const std::shared_ptr<Waiter>& b) {
                         return Budget::State::before(a->rank, *a->account, b->rank, *b->account);
                       });
  s.queue.insert(at, w);
  s.pump(budget_->total_);
  return w;
}

bool Account::settled(Waiter& w) const {
  Budget::State& s = *budget_->state_;
  std::lock_guard lock(s.mu);
  if (!w.granted && !w.refused && s.shouldYield(w)) {
    w.refused = true;
    ++s.refusals;
    s.dequeue(w);
    s.progress = Clock::now();
  }
  return w.granted || w.refused;
}

bool Account::finish(Waiter& w, size_t n) {
  Budget::State& s = *budget_->state_;
  std::lock_guard lock(s.mu);
  if (!w.granted && !w.refused) {
    // The deadline passed, or the request was cancelled.
    w.refused = true;
    ++s.refusals;
    s.dequeue(w);
    s.pump(budget_->total_);
  }
  if (!w.granted) {
    refused_ = true;
    return false;
  }
  if (w.large) large_ = true;
  held_ += n;
  peak_ = std::max(peak_, held_);
  return true;
}

// The locking is in plain functions: no lock is held across a suspension, nor where a
// coroutine returns.
asio::awaitable<bool> Account::Take(size_t n) {
  if (TryTake(n)) co_return true;
  if (refused_) co_return false;
  if (Clock::now() >= deadline_) {
    refuse();
    co_return false;
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const std::shared_ptr<Waiter> w = enqueue(ex, n);
  if (!w) co_return false;
  while (!settled(*w) && Clock::now() < deadline_) {
    w->timer.expires_at(std::min(deadline_, Clock::now() + LookEvery));
    const auto [ec] = co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelled for the grant, or the request's own cancellation: either ends the wait.
    if (ec == asio::error::operation_aborted) break;
  }
  co_return finish(*w, n);
}

void Account::Force(size_t n) {
  held_ += n;
  peak_ = std::max(peak_, held_);
  if (held_ <= reserved_) return;
  if (!budget_) {
    reserved_ = held_;
    return;
  }
  Budget::State& s = *budget_->state_;
  std::lock_guard lock(s.mu);
  s.reserve(*this, held_ - reserved_);
}

void Account::Give(size_t n) {
  held_ -= std::min(n, held_);
  returnSlack();
}

void Account::Keep(size_t n) {
  if (n > held_) {
    Force(n - held_);
    return;
  }
  held_ = n;
  returnSlack();
}

// Gives back reserved bytes far beyond what is held, keeping some for the next growth.
void Account::returnSlack() {
  const size_t keep = held_ + std::min(held_ / 4 + FirstChunk, SmallBytes);
  if (reserved_ <= keep) return;
  if (!budget_) {
    reserved_ = keep;
    return;
  }
  Budget::State& s = *budget_->state_;
  std::lock_guard lock(s.mu);
  s.release(*this, reserved_ - keep);
  s.pump(budget_->total_);
}

void Account::refuse() {
  refused_ = true;
  if (!budget_) return;
  std::lock_guard lock(budget_->state_->mu);
  ++budget_->state_->refusals;
}

}  // namespace budget
