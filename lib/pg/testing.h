// Helpers for tests that talk to the test PostgreSQL: running a coroutine to its end, reading
// the test command's environment, and running SQL as the superuser.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "lib/asio/asio.h"

namespace pg::testing {

// This thread's io_context. It lives as long as the thread, so handles made in a test may
// outlive a call of Await.
inline asio::io_context& threadContext() {
  static thread_local asio::io_context io;
  return io;
}

// Runs `task` on threadContext() until it finishes and returns its value. A task still running
// after `deadline` ends the test process with a message saying so, rather than hanging it.
template <typename T>
T Await(asio::awaitable<T> task, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  asio::io_context& io = threadContext();
  io.restart();
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    done = true;
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run_for(deadline);
  if (!done) {
    std::fprintf(stderr, "Await: the task did not finish within %lld s\n",
                 static_cast<long long>(deadline.count()));
    std::abort();
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// The environment variable `name`, or "" when unset.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs `sql` through the superuser psql of the test command; true on success.
bool Psql(const std::string& sql);
// The one-value output of `sql` through the superuser psql, trimmed.
std::string PsqlValue(const std::string& sql);

}  // namespace pg::testing
