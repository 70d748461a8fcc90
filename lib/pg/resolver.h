// Name resolution on one thread made at start, so that no page needs a thread of its own.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "lib/asio/asio.h"

namespace pg::resolver {

using Results = asio::ip::tcp::resolver::results_type;

// The addresses a hosts file (its text) gives `host`, in the file's order: every line whose
// name or alias equals `host`, letters compared without case. Empty when no line names it.
std::vector<asio::ip::address> HostsFileAddresses(std::string_view hostsText,
                                                  std::string_view host);

// Whether the "hosts:" line of an nsswitch.conf text asks the hosts file before anything else
// (so too when there is no such line, as the C library then does).
bool HostsFileFirst(std::string_view nsswitchText);

// The addresses of `host` that need no network to find: the address itself when `host` is
// one, else what /etc/hosts says when the name service consults it first. Empty when only a
// lookup on the resolver's thread can tell. Reads a small local file; never waits on a peer.
std::vector<asio::ip::address> LocalAddresses(const std::string& host);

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
