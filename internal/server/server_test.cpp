/*
 * Drives the site's route table as a caller would, from a table of paths in each test. One test
 * asks Match which variables a path yields; the other runs Serve to its end and reads the status,
 * Location header and body left in the writer.
 */
#include "internal/server/server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <string>

namespace server {
namespace {

TEST(CreateRoutesTest, SendsEachPageToItsRouteWithItsVariables) {
  const router::Router routes = CreateRoutes();
  using Vars = std::map<std::string, std::string>;
  struct Case {
    std::string path;
    Vars vars;
  };
  const Case cases[] = {
      {"/", {}},
      {"/dan/2022-03-05", {{"date", "2022-03-05"}}},
      {"/dan/not-a-date", {{"date", "not-a-date"}}},
      {"/5/some-slug", {{"id", "5"}, {"slug", "some-slug"}}},
      {"/042/a b", {{"id", "042"}, {"slug", "a b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Vars vars;
    // Matching runs no handler, so "not-a-date" still matches: the {date} variable takes the
    // segment as it stands, and judging it is left to the page.
    EXPECT_NE(routes.Match(c.path, &vars), nullptr);
    EXPECT_EQ(vars, c.vars);
  }
}

TEST(CreateRoutesTest, RedirectsUncleanPathsAndRefusesOthers) {
  const router::Router routes = CreateRoutes();
  struct Case {
    std::string path;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"//", 301, "/"},           {"/dan//2022-03-05", 301, "/dan/2022-03-05"},
      {"/abc/../", 301, "/"},     {"/dan", 404, ""},
      {"/dan/", 404, ""},         {"/dan/2022-03-05/", 404, ""},
      {"/5/some-slug/", 404, ""}, {"/5", 404, ""},
      {"/x5/some-slug", 404, ""}, {"/index.html", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    asio::io_context ctx;
    httpd::Request req;
    // The request is built by hand, so each form of its path is filled in here.
    req.target = req.rawPath = req.path = c.path;
    httpd::ResponseWriter w;
    // Serve is a coroutine: it makes progress only inside ctx.run(), which returns when no work is
    // left. `req` and `w` must live until then.
    asio::co_spawn(ctx, routes.Serve(req, w), asio::detached);
    ctx.run();
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.Header("Location"), c.location);
    if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n");
    }
  }
}

}  // namespace
}  // namespace server
