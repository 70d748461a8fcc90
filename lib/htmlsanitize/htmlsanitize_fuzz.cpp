// Cleans arbitrary bytes and checks that the result is safe, well-formed and stable, and that
// adding line breaks to the text first changes nothing but the breaks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/htmlsanitize/htmlsanitize.h"
#include "lib/htmlsanitize/output_check.h"

namespace {

std::string withoutBreaks(std::string s) {
  for (size_t at; (at = s.find("<br>")) != std::string::npos;) s.erase(at, 4);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string once = htmlsanitize::Sanitize(in);
  if (std::string fault = htmlsanitize::OutputFault(once); !fault.empty()) {
    std::fprintf(stderr, "unsafe output (%s): %s\n", fault.c_str(), once.c_str());
    std::abort();
  }
  if (htmlsanitize::Sanitize(once) != once) {
    std::fprintf(stderr, "not stable: %s\n", once.c_str());
    std::abort();
  }
  std::string broken = htmlsanitize::Sanitize(htmlsanitize::BreakTextLines(in));
  if (withoutBreaks(broken) != withoutBreaks(once)) {
    std::fprintf(stderr, "a line break changed the markup: %s\n", broken.c_str());
    std::abort();
  }
  if (std::string fault = htmlsanitize::OutputFault(broken); !fault.empty()) {
    std::fprintf(stderr, "unsafe output with line breaks (%s): %s\n", fault.c_str(),
                 broken.c_str());
    std::abort();
  }
  return 0;
}
