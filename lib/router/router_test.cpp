/*
 * Tests the path functions on their own and the router both through Match and through complete
 * calls of Serve. The helper named makes handlers that write their own name, so a response body
 * tells which route ran; the helper serve drives the coroutine to its end on a private io_context,
 * with no network. Tables of cases cover matching, redirects with their length limit, and
 * refusals, and a last test feeds Handle malformed templates.
 */
#include "lib/router/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

namespace router {
namespace {

TEST(PathCleanTest, CleansLikeAFileSystemPath) {
  struct Case {
    std::string_view in, want;
  };
  // The ending of the input decides about the last slash: "/a/." ends in a dot and gives "/a",
  // while "/a/./" keeps its slash.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/dan//2022-03-05", "/dan/2022-03-05"},
      {"/dan/./2022-03-05", "/dan/2022-03-05"},
      {"/abc/../", "/"},
      {"/..", "/"},
      {"/../a/../../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/dan/2022-03-05/", "/dan/2022-03-05/"},
      {"/a/...", "/a/..."},
      {"/a/..b/", "/a/..b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
    EXPECT_EQ(Clean(Clean(c.in)), Clean(c.in));  // clean paths stay as they are
  }
}

TEST(PathCleanTest, EscapesWhatAUrlPathCannotHold) {
  EXPECT_EQ(EscapePath("/dan/2022-03-05"), "/dan/2022-03-05");
  EXPECT_EQ(EscapePath("/a b/%/?#/\xC4\x87"), "/a%20b/%25/%3F%23/%C4%87");
  EXPECT_EQ(EscapePath("/a:b@c;d=e,f+g!h$i&j'k(l)m*n~o"), "/a:b@c;d=e,f+g!h$i&j'k(l)m*n~o");
  // Every byte survives a round trip through escaping and decoding.
  for (int b = 0; b < 256; ++b) {
    const std::string raw(1, static_cast<char>(b));
    const std::string escaped = EscapePath(raw);
    std::string decoded;
    for (size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '%') {
        decoded.push_back(static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16)));
        // Together with the loop's own step this passes the whole "%XX".
        i += 2;
      } else {
        decoded.push_back(escaped[i]);
      }
    }
    EXPECT_EQ(decoded, raw) << b;
    // Left raw, these bytes would end the path or break the header line that the result is put in.
    EXPECT_EQ(escaped.find_first_of(" ?#\r\n"), std::string::npos) << b;
  }
}

httpd::Handler named(std::string name) {
  // The coroutine reads name through the closure object, which must therefore outlive it; here the
  // route inside the router owns the closure while ctx.run() works.
  return [name](httpd::Request&, httpd::ResponseWriter& w) -> asio::awaitable<void> {
    w.Write(name);
    co_return;
  };
}

// Serves one request through the router and returns the response.
httpd::ResponseWriter serve(const Router& r, std::string target, std::string path,
                            std::string query, std::map<std::string, std::string>* vars) {
  asio::io_context ctx;
  httpd::Request req;
  req.target = std::move(target);
  req.path = std::move(path);
  req.query = std::move(query);
  httpd::ResponseWriter w;
  // Serve takes req and w by reference; run() returns only after the coroutine has ended, so these
  // locals outlive it.
  asio::co_spawn(ctx, r.Serve(req, w), asio::detached);
  ctx.run();
  if (vars) *vars = req.vars;
  return w;
}

TEST(RouterTest, MatchesWholePathsInRegistrationOrder) {
  Router r;
  ASSERT_TRUE(r.Handle("/dan/{date}", named("day")).ok());
  ASSERT_TRUE(r.Handle("/{id:[0-9]+}/{slug}", named("article")).ok());
  ASSERT_TRUE(r.Handle("/{a}-{b}", named("pair")).ok());
  ASSERT_TRUE(r.Handle("/y/{year:[0-9]{4}}", named("year")).ok());
  ASSERT_TRUE(r.Handle("/", named("root")).ok());
  struct Case {
    std::string path, want;
    std::map<std::string, std::string> vars;
  };
  // "/12a/slug" fails because the digits stop at "a" where the route wants "/", and "/dan/"
  // because a variable needs at least one byte. An empty want means that no route may match.
  const Case cases[] = {
      {"/", "root", {}},
      {"/dan/2022-03-05", "day", {{"date", "2022-03-05"}}},
      {"/dan/x y", "day", {{"date", "x y"}}},
      {"/dan/5", "day", {{"date", "5"}}},  // first registered wins over the article route
      {"/5/some-slug", "article", {{"id", "5"}, {"slug", "some-slug"}}},
      {"/12a/slug", "", {}},
      {"/a-b-c", "pair", {{"a", "a-b"}, {"b", "c"}}},
      {"/y/2022", "year", {{"year", "2022"}}},
      {"/y/202", "", {}},
      {"/dan", "", {}},
      {"/dan/", "", {}},
      {"/dan/2022-03-05/", "", {}},
      {"/5/some-slug/", "", {}},
      {"/index.html", "", {}},
      {"/DAN/2022-03-05", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::map<std::string, std::string> vars;
    const httpd::Handler* h = r.Match(c.path, &vars);
    if (c.want.empty()) {
      EXPECT_EQ(h, nullptr);
      continue;
    }
    ASSERT_NE(h, nullptr);
    // The paths are clean already, so Serve goes straight to the handler instead of redirecting.
    const httpd::ResponseWriter w = serve(r, c.path, c.path, "", &vars);
    EXPECT_EQ(w.body, c.want);
    EXPECT_EQ(vars, c.vars);
  }
}

TEST(RouterTest, RedirectsUncleanPathsAndRefusesUnknownOnes) {
  Router r;
  ASSERT_TRUE(r.Handle("/dan/{date}", named("day")).ok());
  ASSERT_TRUE(r.Handle("/", named("root")).ok());
  struct Case {
    std::string target, path, query;
    int status;
    std::string location, body;
  };
  // The limit is exact: "/" and 65535 letters make 65536 bytes and pass, one letter more is
  // refused. The query counts too: "/", "?" and 65536 letters are 65538 bytes. For quotes, 65536 /
  // 3 + 1 is 21846, which escape to 65538 bytes plus the slash.
  const Case cases[] = {
      {"//", "//", "", 301, "/", ""},
      {"/dan//2022-03-05", "/dan//2022-03-05", "", 301, "/dan/2022-03-05", ""},
      {"/dan/./2022-03-05?x=1", "/dan/./2022-03-05", "x=1", 301, "/dan/2022-03-05?x=1", ""},
      {"/abc/../", "/abc/../", "", 301, "/", ""},
      {"/a%20b//c", "/a b//c", "", 301, "/a%20b/c", ""},
      {"http://h:8080//x?q", "//x", "q", 301, "http://h:8080/x?q", ""},
      {"/?page=2", "/", "page=2", 200, "", "root"},
      {"/dan%2F2022-03-05", "/dan/2022-03-05", "", 200, "", "day"},
      {"/index.html", "/index.html", "", 404, "", "404 page not found\n"},
      {"//" + std::string(MaxLocation - 1, 'a'), "//" + std::string(MaxLocation - 1, 'a'), "", 301,
       "/" + std::string(MaxLocation - 1, 'a'), ""},
      {"//" + std::string(MaxLocation, 'a'), "//" + std::string(MaxLocation, 'a'), "", 414, "",
       "414 URI Too Long\n"},
      {"//?" + std::string(MaxLocation, 'q'), "//", std::string(MaxLocation, 'q'), 414, "",
       "414 URI Too Long\n"},
      // Each quote grows to "%22": a third of the limit is enough.
      {"//" + std::string(MaxLocation / 3 + 1, '"'), "//" + std::string(MaxLocation / 3 + 1, '"'),
       "", 414, "", "414 URI Too Long\n"},
  };
  for (const Case& c : cases) {
    // Some targets are tens of thousands of bytes long, so a failure prints only their start.
    SCOPED_TRACE(c.target.substr(0, 40));
    const httpd::ResponseWriter w = serve(r, c.target, c.path, c.query, nullptr);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.Header("Location"), c.location);
    EXPECT_EQ(w.body, c.body);
    if (c.status >= 400) {
      EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(RouterTest, RefusesMalformedTemplates) {
  Router r;
  // An open brace, a stray one, two variables without a name, and a regex "[" whose braces
  // balance, so that only std::regex rejects it.
  for (const char* bad : {"/{", "/}", "/{}", "/{:[0-9]+}", "/{x:[}"}) {
    EXPECT_FALSE(r.Handle(bad, named("x")).ok()) << bad;
  }
  // Null is allowed here because vars is written only when a route matches, and none was added.
  EXPECT_EQ(r.Match("/{", nullptr), nullptr);
}

}  // namespace
}  // namespace router
