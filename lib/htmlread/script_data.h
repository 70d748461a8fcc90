// The HTML tokenizer's script-data states: where the text of a <script> element ends, with the
// "<!--" escapes that browsers still honour for legacy script hiding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace htmlread {

// The states that may stand between two pieces of text; the ones where a tag name or "<!--" is
// half read (all above LastWhole) exist only inside one piece.
enum ScriptState : uint8_t {
  ScriptData,
  Escaped,
  EscapedDash,
  EscapedDashDash,
  DoubleEscaped,
  DoubleEscapedDash,
  DoubleEscapedDashDash,
  LastWhole = DoubleEscapedDashDash,
  LessThan,
  EndTagOpen,
  EndTagName,
  EscapeStart,
  EscapeStartDash,
  EscapedLessThan,
  EscapedEndTagOpen,
  EscapedEndTagName,
  DoubleEscapeStart,
  DoubleEscapedLessThan,
  DoubleEscapeEnd,
};

// Reads script text from `from` in `state`. Returns the index of the character after
// "</script" that ends the element (white space, '/' or '>'), or npos when `text` ends first,
// with `state` the state it ends in.
//   uint8_t s = ScriptData;  ScanScript("a<!--<script></script>--></script>", 0, s);  // 33
size_t ScanScript(std::string_view text, size_t from, uint8_t& state);

// Whether `state`, where a piece of text ended, is in the middle of an end tag's name.
bool InScriptEndTag(uint8_t state);

}  // namespace htmlread
