// The day listing as the site runs it: a fresh handle per call (so a fresh connection and a
// SCRAM login), ArticlesForDay on it, the handle closed. Prints calls per second.
//   store_bench PORT DAY CALLERS SECONDS   (password in DAVNOPIS_DB_PASSWORD)
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/articles.h"
#include "internal/database/database.h"
#include "lib/pg/auth.h"

namespace {

std::atomic<uint64_t> calls{0};
std::atomic<uint64_t> failures{0};
std::atomic<uint64_t> rows{0};
std::atomic<bool> stop{false};

asio::awaitable<void> caller(std::string psqlInfo, base::Instant day) {
  while (!stop.load(std::memory_order_relaxed)) {
    pg::Conn conn(psqlInfo);
    auto [list, err] = co_await database::ArticlesForDay(conn, day);
    if (!err.ok()) {
      if (failures.fetch_add(1) == 0)
        std::fprintf(stderr, "first failure: %s\n", err.text().c_str());
      continue;
    }
    rows.fetch_add(list.size(), std::memory_order_relaxed);
    calls.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: store_bench PORT YYYY-MM-DD CALLERS SECONDS\n");
    return 2;
  }
  auto [password, perr] = database::ReadPasswordSetting();
  if (!perr.ok()) {
    std::fprintf(stderr, "%s\n", perr.text().c_str());
    return 1;
  }
  // The site's own connection string, pointed at the benchmark's server.
  std::string psqlInfo = database::PsqlInfo(password);
  psqlInfo.replace(psqlInfo.find("port=5432"), 9, std::string("port=") + argv[1]);
  base::CivilTime c;
  if (std::sscanf(argv[2], "%lld-%d-%d", reinterpret_cast<long long*>(&c.year), &c.month, &c.day) !=
      3) {
    std::fprintf(stderr, "bad day %s\n", argv[2]);
    return 2;
  }
  const base::Instant day = base::FromCivil(c, 0);
  // As the site starts it.
  if (base::Error err = pg::StartResolver(); !err.ok()) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  const int callers = std::atoi(argv[3]);
  const int seconds = std::atoi(argv[4]);

  // One io_context per thread, callers dealt round-robin, as the site's server does.
  const int threads = std::max(1, std::min<int>(callers, int(std::thread::hardware_concurrency())));
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  for (int i = 0; i < callers; ++i) {
    asio::co_spawn(*contexts[size_t(i % threads)], caller(psqlInfo, day), asio::detached);
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (auto& ctx : contexts) pool.emplace_back([&ctx] { ctx->run(); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t n = calls.load();
  std::printf(
      "callers %d threads %d: %llu listings in %.1f s = %.0f/s, %.0f rows each, %llu failures\n",
      callers, threads, static_cast<unsigned long long>(n), elapsed, double(n) / elapsed,
      n ? double(rows.load()) / double(n) : 0.0, static_cast<unsigned long long>(failures.load()));
  std::printf("PBKDF2 runs: %llu\n", static_cast<unsigned long long>(pg::auth::Derivations()));
  return failures.load() == 0 ? 0 : 1;
}
