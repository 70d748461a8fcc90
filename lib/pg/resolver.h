// Name resolution on one thread made at start, so that no page needs a thread of its own.
#pragma once

#include <string>

#include "lib/asio/asio.h"

namespace pg::resolver {

using Results = asio::ip::tcp::resolver::results_type;

// The context whose thread resolves names, or null before pg::StartResolver.
asio::io_context* Context();

// Resolves `host` and `port` with a blocking lookup on `on`'s thread and completes on the
// caller's executor.
template <typename Token>
auto AsyncResolve(asio::io_context& on, std::string host, std::string port, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, Results)>(
      [&on](auto handler, std::string host, std::string port) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(on, [&on, handler = std::move(handler), work = std::move(work),
                        host = std::move(host), port = std::move(port)]() mutable {
          boost::system::error_code ec;
          asio::ip::tcp::resolver resolver(on);
          Results results = resolver.resolve(host, port, ec);
          auto executor = work.get_executor();
          asio::post(executor,
                     [handler = std::move(handler), ec, results = std::move(results)]() mutable {
                       std::move(handler)(ec, std::move(results));
                     });
        });
      },
      token, std::move(host), std::move(port));
}

}  // namespace pg::resolver
