// Cleans arbitrary bytes and checks that the result is safe, well-formed and stable.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/htmlsanitize/htmlsanitize.h"
#include "lib/htmlsanitize/output_check.h"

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
  return 0;
}
