// Arbitrary bytes as a connection's input: parse each request, check it, route it and
// serialise the answer, as the server does, until the bytes run out or one is refused.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/httpd/httpd.h"
#include "lib/httpd/wire.h"
#include "lib/router/router.h"

namespace {

// Echoes the matched variables, so the captured values are read as well as stored.
asio::awaitable<void> page(httpd::Request& r, httpd::ResponseWriter& w) {
  for (const auto& [name, value] : r.vars) w.Write(name + "=" + value + "\n");
  co_return;
}

const router::Router& routes() {
  // Built on the first call and never deleted, so all inputs share one table and no destructor
  // runs at exit.
  static const router::Router* r = [] {
    auto* table = new router::Router;
    (void)table->Handle("/dan/{date}", page);
    (void)table->Handle("/{id:[0-9]+}/{slug}", page);
    (void)table->Handle("/x/{a}-{b}.{c:[a-z]+}", page);
    (void)table->Handle("/", page);
    return table;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int requests = 0; requests < 8 && !input.empty(); ++requests) {
    httpd::Options limits;
    limits.headerLimit = 4096;
    // Each request gets a fresh parser; bytes that Put did not take stay in input for the next
    // step.
    httpd::wire::RequestParser parser(limits);
    boost::system::error_code ec;
    input.remove_prefix(parser.Put(input, ec));
    if (ec) {
      (void)httpd::wire::Refusal(parser.RefusalStatus(ec), parser.request.method);
      return 0;
    }
    if (!parser.is_header_done()) return 0;
    if (httpd::wire::CheckHeader(parser).kind != httpd::wire::Verdict::handle) return 0;
    httpd::ResponseWriter w;
    asio::io_context ctx;
    asio::co_spawn(ctx, routes().Serve(parser.request, w), asio::detached);
    // Returns once the handler has finished, so w is complete before its head is built.
    ctx.run();
    const std::string head = httpd::wire::ResponseHead(w, parser.request.version, true);
    // The first CR LF CR LF must be the last four bytes; one copied into a header value would be
    // found earlier and trap.
    if (head.find("\r\n\r\n") != head.size() - 4) __builtin_trap();  // one header block only
    // Takes the rest of this request's body, so that the next round starts at a new request.
    while (!parser.is_done() && !input.empty()) {
      input.remove_prefix(parser.Put(input, ec));
      if (ec) return 0;
    }
  }
  return 0;
}
