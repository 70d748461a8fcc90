// The site's route table and its page handlers.
#pragma once

#include "internal/server/articles.h"
#include "lib/router/router.h"

namespace server {

// The route table, in this order: "/dan/{date}" (day pages), "/{id:[0-9]+}/{slug}" (article
// pages), "/" (front page), each handler using `pages`. Any method; the query string plays no
// part.
router::Router CreateRoutes(Pages pages);

// CreateRoutes(SitePages()): the site's own template set, database, clock and zone.
router::Router CreateRoutes();

}  // namespace server
