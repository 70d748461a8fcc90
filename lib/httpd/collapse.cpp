#include "lib/httpd/collapse.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace httpd {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting request looks for its answer, should a wake-up be missed.
constexpr auto LookEvery = std::chrono::milliseconds(100);

// A body shared by the requests of one run, counted on the budget once while any holds it.
struct SharedPage {
  explicit SharedPage(budget::Budget* memory) : account(memory, Clock::now()) {}
  std::string body;
  budget::Account account;
};

}  // namespace

struct Collapser::Flight {
  size_t followers = 0;  // requests that joined, whether or not they wait yet
  bool done = false;
  bool answered = false;  // done with an answer; else the run ended without one
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> body;
  std::vector<std::shared_ptr<asio::steady_timer>> waiting;
};

struct Collapser::State {
  budget::Budget* memory;
  mutable std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
};

Collapser::Collapser(budget::Budget* memory) : state_(std::make_unique<State>()) {
  state_->memory = memory;
}

Collapser::~Collapser() = default;

size_t Collapser::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->flights.size();
}

// Ends the run of `flight`: with the answer in `w`, or (null) without one. Only a run that
// others joined shares its body; a lone request keeps its own.
void Collapser::publish(const std::string& key, const std::shared_ptr<Flight>& flight,
                        ResponseWriter* w) {
  size_t followers = 0;
  {
    std::lock_guard lock(state_->mu);
    state_->flights.erase(key);
    followers = flight->followers;
  }
  std::shared_ptr<const std::string> body;
  if (w && followers > 0) {
    if (!w->shared) {
      auto page = std::make_shared<SharedPage>(state_->memory);
      page->body = std::move(w->body);
      w->body = std::string();
      page->account.Force(page->body.capacity());
      w->shared = std::shared_ptr<const std::string>(page, &page->body);
    }
    body = w->shared;
  }
  std::vector<std::shared_ptr<asio::steady_timer>> waiting;
  {
    std::lock_guard lock(state_->mu);
    flight->done = true;
    if (w) {
      flight->answered = true;
      flight->status = w->status;
      flight->headers = w->headers();
      flight->body = std::move(body);
    }
    waiting.swap(flight->waiting);
  }
  for (const auto& timer : waiting) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

asio::awaitable<void> Collapser::follow(std::shared_ptr<Flight> flight, Clock::time_point deadline,
                                        ResponseWriter& w, bool& again) {
  const auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  bool done = false;
  {
    std::lock_guard lock(state_->mu);
    done = flight->done;
    if (!done) flight->waiting.push_back(timer);
  }
  // The locks here are in plain blocks: none is held across a suspension or a return.
  while (!done && Clock::now() < deadline) {
    timer->expires_at(std::min(deadline, Clock::now() + LookEvery));
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // The request's own cancellation (its client went away) ends the wait: nothing is sent.
    const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) break;
    done = isDone(*flight);
  }
  // A run's outcome does not change once it is done: it is read without the lock from here.
  bool late = false;
  {
    std::lock_guard lock(state_->mu);
    late = !flight->done;
    if (late) std::erase(flight->waiting, timer);
  }
  if (late) {
    Error(w, budget::UnavailableText, 503);
    w.SetHeader("Retry-After", std::to_string(budget::RetryAfterSeconds));
    co_return;
  }
  if (!flight->answered) {
    again = true;
    co_return;
  }
  w.status = flight->status;
  for (const auto& [name, value] : flight->headers) w.AddHeader(name, value);
  w.body.clear();
  w.shared = flight->body;
}

bool Collapser::isDone(const Flight& flight) const {
  std::lock_guard lock(state_->mu);
  return flight.done;
}

asio::awaitable<void> Collapser::Serve(const std::string& key, Clock::time_point deadline,
                                       const Handler& make, Request& r, ResponseWriter& w) {
  for (;;) {
    std::shared_ptr<Flight> flight;
    bool lead = false;
    {
      std::lock_guard lock(state_->mu);
      std::shared_ptr<Flight>& slot = state_->flights[key];
      if (!slot) {
        slot = std::make_shared<Flight>();
        lead = true;
      } else {
        ++slot->followers;
      }
      flight = slot;
    }
    if (lead) {
      // Whatever ends the run, those who wait for it are told.
      struct Ending {
        Collapser* self;
        const std::string& key;
        const std::shared_ptr<Flight>& flight;
        ResponseWriter* answer = nullptr;
        ~Ending() { self->publish(key, flight, answer); }
      } ending{this, key, flight};
      co_await make(r, w);
      // A run cut short because its own client went away (or ran out of time) answered only
      // that, and a failure is this request's alone: the others run again.
      const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
      if (cancel.cancelled() == asio::cancellation_type::none && w.status < 500) {
        ending.answer = &w;
      }
      co_return;
    }
    bool again = false;
    co_await follow(flight, deadline, w, again);
    if (!again) co_return;
  }
}

}  // namespace httpd
