#include "internal/server/server.h"

#include <gtest/gtest.h>

#include <string>

namespace server {
namespace {

TEST(CreateRoutesTest, SendsEachPathToItsPageOrAnError) {
  const router::Router routes = CreateRoutes();
  struct Case {
    std::string path;
    int status;
    std::string location;
  };
  // The page handlers are placeholders for now; they answer 500.
  const Case cases[] = {
      {"/", 500, ""},
      {"/dan/2022-03-05", 500, ""},
      {"/dan/not-a-date", 500, ""},
      {"/5/some-slug", 500, ""},
      {"//", 301, "/"},
      {"/dan//2022-03-05", 301, "/dan/2022-03-05"},
      {"/abc/../", 301, "/"},
      {"/dan", 404, ""},
      {"/dan/", 404, ""},
      {"/dan/2022-03-05/", 404, ""},
      {"/5/some-slug/", 404, ""},
      {"/5", 404, ""},
      {"/x5/some-slug", 404, ""},
      {"/index.html", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    asio::io_context ctx;
    httpd::Request req;
    req.target = req.rawPath = req.path = c.path;
    httpd::ResponseWriter w;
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
