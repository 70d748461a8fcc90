// The three page handlers: the front page, the day pages and the article page.
#pragma once

#include "lib/asio/asio.h"
#include "lib/httpd/httpd.h"

namespace server {

// Today's articles (in the local zone), with links to yesterday and to "/".
asio::awaitable<void> rootHandler(httpd::Request& r, httpd::ResponseWriter& w);
// The articles of the day in the path variable "date" (YYYY-MM-DD), with links to the days
// around it; a date that cannot be read is a 404 with the reason.
asio::awaitable<void> dailyArticlesHandler(httpd::Request& r, httpd::ResponseWriter& w);
// The article of the path variables "id" and "slug", with links to its neighbours.
asio::awaitable<void> articleHandler(httpd::Request& r, httpd::ResponseWriter& w);

}  // namespace server
