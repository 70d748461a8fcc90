// Reading HTML as browsers read it, in one place for the escaper (lib/htmltemplate) and the
// cleaner (lib/htmlsanitize), so that a quirk mended here holds for both:
//   charref.h      character references in text and attribute values, and UTF-8
//   tags.h         tags and attributes, and where raw text ends at its end tag
//   comment.h      where a comment ends
//   script_data.h  where a script ends, with its "<!--" escapes
//   elements.h     what elements do to the reading: raw text, svg and MathML's ways in and out
// parse5.test.mjs holds each of them up against parse5.
#pragma once

#include "lib/htmlread/charref.h"
#include "lib/htmlread/comment.h"
#include "lib/htmlread/elements.h"
#include "lib/htmlread/script_data.h"
#include "lib/htmlread/tags.h"
