// Any bytes as a day segment: the parser never crashes, accepts exactly what its own date text
// gives back, and refuses with one printable line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/server/dates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = server::parseDay(text);
  if (r.error.ok()) {
    if (base::DateText(r.value) != text || r.value.seconds % 86400 != 0) std::abort();
    return 0;
  }
  for (const char ch : r.error.text()) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  if (server::parseArticleID(text) < -1) std::abort();
  return 0;
}
