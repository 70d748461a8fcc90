// The HTML standard's named character references, generated into named_refs.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace htmlread {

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

// NamedRefFirst[c] is the index of the first name starting with byte c (NamedRefFirst[c + 1]
// the end of them), so a lookup searches only the names with its first letter.
extern const uint16_t NamedRefFirst[257];

// Indexes into NamedRefs of the legacy names, sorted by LegacyKey of the name, and those keys.
extern const uint16_t LegacyRefs[];
extern const uint64_t LegacyKeys[];
extern const size_t LegacyRefCount;

// A legacy name (at most 6 letters) packed into one integer: its bytes, then its length.
inline uint64_t LegacyKey(std::string_view name) {
  uint64_t k = 0;
  for (char c : name) k = k << 8 | static_cast<unsigned char>(c);
  return k << 8 | name.size();
}

}  // namespace htmlread
