// Helpers for tests that talk to the test PostgreSQL: running a coroutine to its end, reading
// the test command's environment, and running SQL as the superuser.
#pragma once

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "lib/asio/asio.h"

namespace pg::testing {

// Runs `task` on this thread's io_context until it finishes and returns its value. The context
// lives as long as the thread, so handles made in a test may outlive the call.
inline asio::io_context& threadContext() {
  static thread_local asio::io_context io;
  return io;
}

template <typename T>
T Await(asio::awaitable<T> task) {
  asio::io_context& io = threadContext();
  io.restart();
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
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
