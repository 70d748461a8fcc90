// The site's route table and its page handlers.
#pragma once

#include "lib/asio/asio.h"
#include "lib/httpd/httpd.h"
#include "lib/router/router.h"

namespace server {

// The route table, in this order: "/dan/{date}" (day pages), "/{id:[0-9]+}/{slug}" (article
// pages), "/" (front page). Any method; the query string plays no part.
router::Router CreateRoutes();

// The page handlers. They read nothing of the request but its path variables.
asio::awaitable<void> rootHandler(httpd::Request& r, httpd::ResponseWriter& w);
asio::awaitable<void> dailyArticlesHandler(httpd::Request& r, httpd::ResponseWriter& w);
asio::awaitable<void> articleHandler(httpd::Request& r, httpd::ResponseWriter& w);

}  // namespace server
