// An independent reader of the cleaner's output for its tests and fuzzer: it accepts only the
// narrow form the cleaner writes, so any markup that slips through shows up as a violation.
#pragma once

#include <string>
#include <string_view>

namespace htmlsanitize {

// Returns "" when `html` is safe, well-formed cleaner output: only kept tags, lower case, with
// only their allowed attributes double-quoted, rel on links with an href (and only there), no href
// or cite whose scheme is javascript, data or vbscript, images with a web source loaded lazily
// without a referrer, every element closed in order, text with no raw ">", no "&" outside a
// complete reference, no NUL, valid UTF-8. Otherwise describes the first fault.
std::string OutputFault(std::string_view html);

}  // namespace htmlsanitize
