#include "lib/pg/resolver.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "lib/pg/pg.h"

namespace pg {
namespace {

std::atomic<asio::io_context*> context{nullptr};

}  // namespace

asio::io_context* resolver::Context() { return context.load(std::memory_order_acquire); }

base::Error StartResolver() {
  if (context.load(std::memory_order_acquire)) return {};
  // Lives as long as the process: handles on any thread may resolve until the very end.
  asio::io_context* io = nullptr;
  try {
    io = new asio::io_context(1);
    asio::ip::tcp::resolver warm(*io);  // makes the resolver service now, not at a first page
    std::thread([io] {
      auto guard = asio::make_work_guard(*io);
      io->run();
    }).detach();
  } catch (const std::exception& e) {
    delete io;
    return base::Error::Failure(std::string("start the database name resolver: ") + e.what());
  }
  context.store(io, std::memory_order_release);
  return {};
}

}  // namespace pg
