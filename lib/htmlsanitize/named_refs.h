// The HTML standard's named character references, generated into named_refs.cpp.
#pragma once

#include <cstddef>
#include <string_view>

namespace htmlsanitize {

// A name as written after "&" (with its ";" when the entry has one) and the characters it
// stands for, in UTF-8.
struct NamedRef {
  std::string_view name;
  std::string_view value;
};

// Every entry of the standard's table, sorted by name in byte order. The names without ";"
// are the legacy ones that browsers also accept without it.
extern const NamedRef NamedRefs[];
extern const size_t NamedRefCount;

}  // namespace htmlsanitize
