#include "lib/htmlread/comment.h"

#include <cstring>

namespace htmlread {

size_t ScanComment(std::string_view text, size_t from, uint8_t& state) {
  size_t i = from;
  while (i < text.size()) {
    if (state == CommentBody) {  // only a '-' can start an end
      const void* dash = std::memchr(text.data() + i, '-', text.size() - i);
      if (dash == nullptr) return std::string_view::npos;
      i = static_cast<size_t>(static_cast<const char*>(dash) - text.data());
    }
    const char ch = text[i++];
    switch (state) {
      case CommentStart:
      case CommentStartDash:
        if (ch == '>') return i;
        if (ch == '-') {
          state = state == CommentStart ? CommentStartDash : CommentEnd;
        } else {
          state = CommentBody;
        }
        break;
      case CommentBody:
        state = CommentEndDash;  // ch is '-'
        break;
      case CommentEndDash:
        state = ch == '-' ? CommentEnd : CommentBody;
        break;
      case CommentEnd:
        if (ch == '>') return i;
        if (ch == '!') state = CommentEndBang;
        if (ch != '-' && ch != '!') state = CommentBody;
        break;
      case CommentEndBang:
        if (ch == '>') return i;
        state = ch == '-' ? CommentEndDash : CommentBody;
        break;
    }
  }
  return std::string_view::npos;
}

}  // namespace htmlread
