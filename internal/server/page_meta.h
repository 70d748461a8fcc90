// What search engines and link previews read from a page besides its text: the canonical path,
// the description, the preview image, and the first image of a body loaded before the rest.
// Each works on a body already cleaned by htmlsanitize, whose markup it relies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace server {

// The article's one address: "/", the id in plain decimal, "/", the slug percent-encoded as a
// path segment (so a slug holding "?", "#", "%" or a space still names this path). Never holds
// a host: a page is the same for every client and every cache.
//   canonicalArticlePath(42, "a b?") == "/42/a%20b%3F"
std::string canonicalArticlePath(int64_t id, std::string_view slug);

// The text of a cleaned body for a description: tags dropped (a block's edge is a space, an
// inline element's is not), character references decoded, white space runs made one space.
// When it is longer than `maxChars` code points it is cut at the last space that leaves at
// most that many, with "…" in place of the rest. "" for a body without text.
//   bodyDescription("<p>Jedan &amp; dva</p><p>tri</p>", 155) == "Jedan & dva tri"
std::string bodyDescription(std::string_view cleaned, size_t maxChars = 155);

// The src of the first image of a cleaned body, decoded, with "https:" put before an address
// that starts with "//"; "" when the body has no image.
std::string firstImage(std::string_view cleaned);

// Makes the first image of a cleaned body load at once and first (loading="eager"
// fetchpriority="high"); the others stay lazy. A body without images is left as it is.
void loadFirstImageEagerly(std::string& cleaned);

// Puts each table of a cleaned body in a box that scrolls sideways when the table is wider than
// the column (<div class="table-scroll" ...>), so that a wide table never widens the page. The
// box is a named region that takes keyboard focus, so it can be scrolled without a pointer.
void boxTables(std::string& cleaned);

}  // namespace server
