// A finished page's validator and cache policy: a strong entity tag from its bytes, a short
// life in shared caches, and the answer to a request whose If-None-Match names the page.
#pragma once

#include <string>
#include <string_view>

#include "lib/httpd/httpd.h"

namespace server {

// What a page allows caches: a browser asks again every time (cheaply, with the tag), a shared
// cache keeps the page for a second and then asks again. Error responses say "no-store".
inline constexpr std::string_view PageCacheControl = "max-age=0, s-maxage=1";

// The strong entity tag of `body`: a quoted hash of its bytes, the same in every process that
// serves the same bytes, e.g. "\"3f1c…\"" (32 hex digits).
std::string entityTag(std::string_view body);

// Whether an If-None-Match field value names `tag` (a quoted entity tag): "*" names any, and
// tags are compared weakly (W/"x" names "x"), as RFC 9110 §13.1.2 asks. A malformed list
// names what it named before the fault.
bool noneMatchNames(std::string_view fieldValue, std::string_view tag);

// Gives a page that went out as 200 its entity tag and cache policy; other statuses are left
// as they are.
void tagPage(httpd::ResponseWriter& w);

// When an If-None-Match of `r` names the entity tag of a tagged 200 page, a GET or HEAD gets 304
// with no body, any other method 412. The page has been made by then, so the request did the
// same work either way. Apart from the tag, requests for one page are answered alike, so a page
// made once for several of them is tagged once and answered here for each.
void answerConditional(const httpd::Request& r, httpd::ResponseWriter& w);

}  // namespace server
