// Finding the next of one byte at any distance, for the reader's scanners.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace htmlread {

// The index of the first `c` in `s` at or after `from`, or npos. The next few bytes are tried
// one by one, where a call to memchr would cost more than it saves, then memchr takes over.
inline size_t FindByte(std::string_view s, size_t from, char c) {
  const size_t near = from + 16 < s.size() ? from + 16 : s.size();
  for (size_t i = from; i < near; ++i) {
    if (s[i] == c) return i;
  }
  if (near == s.size()) return std::string_view::npos;
  const void* p = std::memchr(s.data() + near, c, s.size() - near);
  return p == nullptr ? std::string_view::npos
                      : static_cast<size_t>(static_cast<const char*>(p) - s.data());
}

}  // namespace htmlread
