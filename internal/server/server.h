// The site's route table and its page handlers.
#pragma once

#include "lib/asio/asio.h"
#include "lib/httpd/httpd.h"
#include "lib/router/router.h"

namespace server {

// The route table, in this order: "/dan/{date}" (day pages), "/{id:[0-9]+}/{slug}" (article
// pages), "/" (front page). Any method; the query string plays no part.
router::Router CreateRoutes();

}  // namespace server
