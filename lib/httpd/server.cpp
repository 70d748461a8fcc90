// The server's threads, each with its own context and connections, and the accept loop that
// hands connections to them in turn.
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/httpd/accept.h"
#include "lib/httpd/conn.h"
#include "lib/httpd/httpd.h"
#include "lib/httpd/listener.h"
#include "lib/httpd/serve.h"
#include "lib/httpd/stop.h"
#include "lib/log/log.h"

namespace httpd {

using asio::ip::tcp;
using boost::system::error_code;

// The accept loop is given this as its Spawner, so the sockets it accepts come back here to be
// spread over the contexts. Entry i of contexts and of registries belong together. Members are
// destroyed bottom up, so the accept loop and the listening socket go before the contexts they run
// on.
struct Server::State final : Spawner {
  Options options;
  Handler handler;
  Census census;
  std::vector<Registry> registries;  // outlive the contexts, whose destruction ends coroutines
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  listener::Listening listening;
  std::optional<AcceptLoop> acceptLoop;
  std::atomic<size_t> next{0};
  // Empty while nothing has failed. It needs no lock: the accept loop's completion runs on the
  // first context, which the thread in Serve runs, and Serve reads it on that same thread.
  std::string fatal;
  std::atomic<bool> stopped{false};

  asio::io_context& acceptContext() { return *contexts.front(); }

  // A stopped context returns from run() without its remaining handlers, and at once if run() is
  // called later. Suspended coroutines stay in it until it is destroyed.
  void StopAll() {
    for (auto& ctx : contexts) ctx->stop();
  }

  void Fail(std::string text) {
    fatal = std::move(text);
    StopAll();
  }

  // Must name the context that the next Start will choose, so it reads the counter without
  // advancing it. With 3 contexts and next at 7, both pick 7 % 3 = 1, and Start leaves 8 for the
  // following socket.
  asio::io_context& NextContext() override { return *contexts[next % contexts.size()]; }

  void Start(tcp::socket socket) override {
    const size_t i = next++ % contexts.size();
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);  // the first write of a response must not block
    auto remote = socket.remote_endpoint(ignored);
    std::string remoteText = ignored ? std::string("unknown") : listener::EndpointText(remote);
    auto conn =
        std::make_shared<Conn>(std::move(socket), *contexts[i], census, std::move(remoteText));
    // The coroutine runs on the connection's own context, not the accept loop's. The completion
    // handler holds conn, so the cancellation slot's owner lives until the coroutine has ended.
    asio::co_spawn(
        conn->socket().get_executor(), ServeConnection(conn, handler, options, registries[i]),
        asio::bind_cancellation_slot(conn->CancellationSlot(), [conn](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            // An exception ends only its own connection; let out of this handler, it would leave
            // run() on that thread.
            logging::Printf("connection failed: {}", x.what());
          } catch (...) {
          }
        }));
  }

  // An index of registries.size() stands for none found, and the strict comparison keeps the first
  // registry on a tie. True means that a close was posted, not that a connection has closed yet.
  bool CloseOldestWaiting() override {
    size_t oldest = registries.size();
    Clock::time_point since = Clock::time_point::max();
    for (size_t i = 0; i < registries.size(); ++i) {
      if (const Clock::time_point t = registries[i].OldestWaiting(); t < since) {
        since = t;
        oldest = i;
      }
    }
    if (oldest == registries.size()) return false;
    asio::post(*contexts[oldest], [registry = &registries[oldest]] { registry->CloseOldest(); });
    return true;
  }

  // After a graceful stop has closed the door: idle connections get their grace, busy ones end
  // after their response, and the threads end with the last of them.
  void FinishStop() {
    for (size_t i = 0; i < contexts.size(); ++i) {
      asio::post(*contexts[i], [registry = &registries[i]] { EndIdleConnections(*registry); });
    }
    for (auto& guard : guards) guard.reset();
  }
};

Server::Server(Options options, Handler handler) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  s.handler = std::move(handler);
  // hardware_concurrency() may return 0; with at least one thread, contexts.front() is valid after
  // Listen.
  if (s.options.threads == 0) s.options.threads = std::max(1u, std::thread::hardware_concurrency());
}

Server::~Server() = default;

base::Error Server::Listen() {
  State& s = *state_;
  if (!s.contexts.empty()) return base::Error::Failure("listen: already listening");
  const std::string where = fmt::format("listen tcp {}:{}", s.options.address, s.options.port);
  s.census.cap = ConnectionCap(s.options);
  if (s.census.cap < MinConnections && s.options.maxConnections == 0) {
    return base::Error::Failure(fmt::format(
        "{}: the descriptor limit (RLIMIT_NOFILE) of {} leaves room for {} connection(s); "
        "{} threads need a limit of at least {}",
        where, DescriptorLimit(), s.census.cap, s.options.threads,
        DescriptorsFor(MinConnections, s.options.threads)));
  }
  const unsigned n = s.options.threads;
  try {
    for (unsigned i = 0; i < n; ++i) {
      s.contexts.push_back(std::make_unique<asio::io_context>(1));
      // Asio makes a context's reactor (an epoll and an eventfd) on first use; making it now
      // keeps a later shortage of descriptors from throwing out of the accept loop.
      tcp::socket socket(*s.contexts.back());
      asio::steady_timer timer(*s.contexts.back());
    }
  } catch (const boost::system::system_error& e) {
    s.contexts.clear();
    return base::Error::Failure(
        fmt::format("{}: event loop: {}", where, listener::ErrorText(e.code())));
  }
  // Sized once, before the first connection: posted tasks and running connections refer to the
  // elements, and a later resize would move them.
  s.registries = std::vector<Registry>(n);
  s.acceptLoop.emplace(s.acceptContext(), s.listening, s.census, s);
  // A connection may end on another I/O thread, so the wake-up is posted to the accept loop's own.
  s.census.wakeAcceptor = [&s] { asio::post(s.acceptContext(), [&s] { s.acceptLoop->Wake(); }); };
  if (std::string err = listener::Open(s.options, s.acceptContext(), &s.listening); !err.empty()) {
    return base::Error::Failure(std::move(err));
  }
  return {};
}

uint16_t Server::port() const {
  error_code ec;
  const auto& acceptor = state_->listening.acceptor;
  return acceptor && acceptor->is_open() ? acceptor->local_endpoint(ec).port() : 0;
}

base::Error Server::Serve() {
  State& s = *state_;
  if (!s.listening.acceptor) return base::Error::Failure("serve: not listening");
  // Must come before run(): a context without connections has no work, and its thread would end at
  // once.
  for (auto& ctx : s.contexts) s.guards.push_back(asio::make_work_guard(*ctx));
  asio::co_spawn(s.acceptContext(), s.acceptLoop->Run(),
                 [&s](std::exception_ptr e, std::string fatal) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       fatal = fmt::format("accept tcp {}: {}", s.listening.where, x.what());
                     } catch (...) {
                       fatal = fmt::format("accept tcp {}: unknown exception", s.listening.where);
                     }
                   }
                   // There are three ends. A failure stops all threads, a graceful stop lets the
                   // connections finish, and after Stop the contexts are stopped already, so
                   // nothing is left to do.
                   if (!fatal.empty()) {
                     s.Fail(std::move(fatal));
                   } else if (!s.stopped) {
                     s.FinishStop();
                   }
                 });
  std::vector<std::thread> threads;
  try {
    // Context 0 is left to the calling thread, so the first thread made here is number 2. With 4
    // contexts, a failure on the second new one finds threads.size() at 1 and reports thread 3 of
    // 4.
    for (size_t i = 1; i < s.contexts.size(); ++i) {
      threads.emplace_back([ctx = s.contexts[i].get()] { ctx->run(); });
    }
  } catch (const std::system_error& e) {
    // Short of tasks: nothing has been accepted yet, so nothing is dropped.
    s.Fail(fmt::format("serve: thread {} of {}: {}", threads.size() + 2, s.contexts.size(),
                       listener::ErrorText(boost::system::error_code(
                           e.code().value(), boost::system::system_category()))));
  }
  if (s.fatal.empty()) s.contexts.front()->run();
  // Also needed after a failed start, since destroying a joinable std::thread terminates the
  // process.
  for (auto& t : threads) t.join();
  s.census.full = false;  // connections destroyed from here on have no accept loop to wake
  if (!s.fatal.empty()) return base::Error::Failure(s.fatal);
  return {};
}

void Server::Shutdown() {
  State& s = *state_;
  // Only the first call posts, and the flag is set even when there is no context to post to.
  if (s.census.stopping.exchange(true) || s.contexts.empty()) return;
  asio::post(s.acceptContext(), [&s] { s.acceptLoop->Interrupt(); });
}

void Server::Stop() {
  State& s = *state_;
  s.stopped = true;
  if (s.acceptLoop) s.acceptLoop->Abandon();
  s.StopAll();
}

base::Error ListenAndServe(Options options, Handler handler) {
  Server server(std::move(options), std::move(handler));
  if (base::Error err = server.Listen(); !err.ok()) return err;
  return server.Serve();
}

}  // namespace httpd
