// The tokenizer's comment states: where a comment that "<!--" opened ends, as browsers end it
// ("-->", "--!>", and at once for "<!-->" and "<!--->").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace htmlread {

// The states that may stand between two pieces of comment text: how much of an end is read.
enum CommentState : uint8_t {
  CommentStart,      // right after "<!--"
  CommentStartDash,  // after "<!---"
  CommentBody,
  CommentEndDash,  // after one '-'
  CommentEnd,      // after "--"
  CommentEndBang,  // after "--!"
};

// Reads comment text from `from` in `state`. Returns the index after the '>' that ends the
// comment, or npos when `text` ends first, with `state` the state it ends in. Linear.
//   uint8_t s = CommentStart;  ScanComment("a --!>b", 0, s);  // 6
size_t ScanComment(std::string_view text, size_t from, uint8_t& state);

}  // namespace htmlread
