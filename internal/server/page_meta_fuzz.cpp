// Any bytes as a stored body, cleaned as a page cleans it: the first image, the table boxes and
// the description never crash, keep every tag the cleaner wrote, and stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/server/page_meta.h"
#include "lib/htmlsanitize/htmlsanitize.h"

namespace {

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

size_t codePoints(std::string_view text) {
  size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string body = htmlsanitize::Sanitize(raw);
  const std::string cleaned = body;
  const std::string image = server::firstImage(body);
  if (image.empty() != (body.find("<img ") == std::string::npos)) std::abort();

  server::loadFirstImageEagerly(body);
  // Text may hold the attribute's words, but never a "<": count what the call added.
  constexpr std::string_view high = " fetchpriority=\"high\"";
  if (count(body, high) - count(cleaned, high) != (image.empty() ? 0 : 1)) std::abort();
  if (count(body, "<img ") != count(cleaned, "<img ")) std::abort();

  const size_t tables = count(body, "<table");
  server::boxTables(body);
  if (count(body, "<table") != tables || count(body, "<div class=\"table-scroll\"") != tables ||
      count(body, "</table></div>") != count(cleaned, "</table>")) {
    std::abort();
  }
  // The boxes change no text.
  if (server::bodyDescription(body, 1 << 20) != server::bodyDescription(cleaned, 1 << 20)) {
    std::abort();
  }
  for (const size_t max : {size_t{1}, size_t{20}, size_t{155}}) {
    const std::string d = server::bodyDescription(body, max);
    if (codePoints(d) > max || d.starts_with(' ') || d.ends_with(' ')) std::abort();
  }
  // Bytes that never went through the cleaner are read without harm too.
  std::string unclean(raw);
  server::loadFirstImageEagerly(unclean);
  server::boxTables(unclean);
  (void)server::bodyDescription(raw);
  (void)server::firstImage(raw);
  return 0;
}
