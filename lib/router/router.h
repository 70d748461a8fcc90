// A request router: lexical path cleaning with redirects, and route templates with path
// variables ("/dan/{date}", "/{id:[0-9]+}/{slug}") tried in registration order.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/asio/asio.h"
#include "lib/base/error.h"
#include "lib/httpd/httpd.h"

namespace router {

// The clean form of a path: "" becomes "/", a leading "/" is added, runs of "/" become one,
// "." segments go, ".." removes itself and the segment before it (at the root: itself only),
// and a trailing "/" of `path` is kept unless the result is "/".
//   Clean("/dan/./2022-03-05") == "/dan/2022-03-05";  Clean("/abc/../") == "/"
std::string Clean(std::string_view path);

// `path` percent-encoded for use as a URL path: bytes other than unreserved characters,
// sub-delims, ":", "@" and "/" become %XX.
std::string EscapePath(std::string_view path);

// The longest Location a redirect gets. Escaping can make it three times the request's path,
// so a longer one is refused instead of echoed; a proxy in front must buffer a response head
// of this size.
constexpr size_t MaxLocation = 64 << 10;

// A route table. Build it before serving; afterwards it is only read, from any thread.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a route after the ones already there. `pattern` matches a whole path: literal text
  // matches itself (case-sensitively), {name} one or more bytes other than "/", and
  // {name:regex} what the regular expression matches ("[0-9]+" is one or more ASCII digits).
  // Fails, adding nothing, on an unbalanced brace or a variable without a name.
  base::Error Handle(std::string_view pattern, httpd::Handler handler);

  // The first route whose template matches `path`, with its variables put in `vars`;
  // nullptr (and `vars` untouched) when none matches.
  const httpd::Handler* Match(std::string_view path,
                              std::map<std::string, std::string>* vars) const;

  // Answers `r`: a path that is not clean gets 301 to its clean form (query kept, no body),
  // or the error response 414 "414 URI Too Long" when that would exceed MaxLocation bytes;
  // a path that no route matches gets the error response 404 "404 page not found", and any
  // other runs the route's handler with r.vars filled.
  asio::awaitable<void> Serve(httpd::Request& r, httpd::ResponseWriter& w) const;

  // This router as the server's handler. The router must outlive the server.
  httpd::Handler AsHandler() const;

 private:
  struct Route;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace router
