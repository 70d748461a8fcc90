/*
 * Finds the end of an HTML comment with a small state machine whose state the caller keeps, so
 * that an end split between two pieces of text is still recognised.
 */
#include "lib/htmlread/comment.h"

namespace htmlread {

size_t ScanComment(std::string_view text, size_t from, uint8_t& state) {
  size_t i = from;
  while (i < text.size()) {
    if (state == CommentBody) {  // only "--" can start an end: look for it as a pair
      size_t j = i;
      while (j + 1 < text.size() && !(text[j] == '-' && text[j + 1] == '-')) ++j;
      if (j + 1 >= text.size()) {
        // A lone '-' closing this piece may be the first half of "--", so "a -" followed by "->"
        // still ends the comment.
        if (j < text.size() && text[j] == '-') state = CommentEndDash;
        return std::string_view::npos;
      }
      i = j + 2;
      state = CommentEnd;
      continue;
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
      case CommentEndDash:
        state = ch == '-' ? CommentEnd : CommentBody;
        break;
      case CommentEnd:
        if (ch == '>') return i;
        if (ch == '!') state = CommentEndBang;
        // A further '-' stays in CommentEnd, so "--->" ends too.
        if (ch != '-' && ch != '!') state = CommentBody;
        break;
      case CommentEndBang:
        if (ch == '>') return i;
        // After "--!", a '-' starts a new end: "--!-->" closes at its last character.
        state = ch == '-' ? CommentEndDash : CommentBody;
        break;
    }
  }
  return std::string_view::npos;
}

}  // namespace htmlread
