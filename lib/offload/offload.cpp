#include "lib/offload/offload.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace offload {
namespace {

// Set once, never freed: work may be handed over until the very end of the process.
std::atomic<asio::io_context*> context{nullptr};

asio::awaitable<void> runHere(const std::function<void()>& work) {
  work();
  co_return;
}

}  // namespace

base::Error Start() {
  if (context.load(std::memory_order_acquire)) return {};
  // Half the cores: the I/O threads, and PostgreSQL when it is local, keep the rest.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  asio::io_context* io = nullptr;
  try {
    io = new asio::io_context(static_cast<int>(threads));
    for (unsigned i = 0; i < threads; ++i) {
      std::thread([io] {
        auto guard = asio::make_work_guard(*io);
        io->run();
      }).detach();
    }
  } catch (const std::exception& e) {
    // Threads already made wait on a context that lives on; they cost a stack each.
    return base::Error::Failure(std::string("start the threads for large pages: ") + e.what());
  }
  context.store(io, std::memory_order_release);
  return {};
}

asio::awaitable<void> Run(size_t bytes, const std::function<void()>& work) {
  asio::io_context* io = context.load(std::memory_order_acquire);
  if (!io || !Worth(bytes)) {
    work();
    co_return;
  }
  co_await asio::co_spawn(io->get_executor(), runHere(work), asio::use_awaitable);
}

}  // namespace offload
