#include "lib/htmlread/script_data.h"

#include "lib/base/ascii.h"
#include "lib/htmlread/find_byte.h"

namespace htmlread {
namespace {

bool isDelimiter(char c) { return base::IsHTMLSpace(c) || c == '/' || c == '>'; }

// How far a tag name read in a script matches "script".
struct NameMatch {
  size_t matched = 0;
  bool mismatch = false;

  void Add(char c) {
    const char l = base::ToLower(c);
    if (matched < 6 && l == "script"[matched]) {
      ++matched;
    } else {
      mismatch = true;
    }
  }
  bool IsScript() const { return !mismatch && matched == 6; }
};

// One step of the scanner: the next state, whether the character was used up (else it is read
// again in the next state), and whether it ended the element.
struct Step {
  uint8_t next;
  bool consumed = true;
  bool ends = false;
};

Step again(uint8_t next) { return {next, false, false}; }

// ScriptData and the states that may leave it: "<", "</name", "<!", "<!-".
Step plain(uint8_t s, char c, NameMatch& name) {
  switch (s) {
    case ScriptData:
      return {c == '<' ? LessThan : ScriptData};
    case LessThan:
      if (c == '/') return {EndTagOpen};
      if (c == '!') return {EscapeStart};
      return again(ScriptData);
    case EndTagOpen:
      name = {};
      return again(base::IsAlpha(c) ? EndTagName : ScriptData);
    case EndTagName:
      if (base::IsAlpha(c)) {
        name.Add(c);
        return {EndTagName};
      }
      if (isDelimiter(c) && name.IsScript()) return {ScriptData, false, true};
      return again(ScriptData);
    case EscapeStart:
      return c == '-' ? Step{EscapeStartDash} : again(ScriptData);
    default:  // EscapeStartDash
      return c == '-' ? Step{EscapedDashDash} : again(ScriptData);
  }
}

// Inside "<!--": its dashes, its end "-->", "</script" and the "<script" that escapes again.
Step escaped(uint8_t s, char c, NameMatch& name) {
  switch (s) {
    case Escaped:
    case EscapedDash:
    case EscapedDashDash:
      if (c == '<') return {EscapedLessThan};
      if (c == '-') return {s == Escaped ? EscapedDash : EscapedDashDash};
      if (c == '>' && s == EscapedDashDash) return {ScriptData};
      return {Escaped};
    case EscapedLessThan:
      if (c == '/') return {EscapedEndTagOpen};
      name = {};
      return again(base::IsAlpha(c) ? DoubleEscapeStart : Escaped);
    case EscapedEndTagOpen:
      name = {};
      return again(base::IsAlpha(c) ? EscapedEndTagName : Escaped);
    default:  // EscapedEndTagName
      if (base::IsAlpha(c)) {
        name.Add(c);
        return {EscapedEndTagName};
      }
      if (isDelimiter(c) && name.IsScript()) return {ScriptData, false, true};
      return again(Escaped);
  }
}

// After "<!--<script": only "</script" (back to Escaped) or "-->" leave it, and neither ends the
// element.
Step doubleEscaped(uint8_t s, char c, NameMatch& name) {
  switch (s) {
    case DoubleEscapeStart:
    case DoubleEscapeEnd:
      if (base::IsAlpha(c)) {
        name.Add(c);
        return {s};
      }
      if (isDelimiter(c)) {
        const bool toDouble = (s == DoubleEscapeStart) == name.IsScript();
        return {toDouble ? DoubleEscaped : Escaped};
      }
      return again(s == DoubleEscapeStart ? Escaped : DoubleEscaped);
    case DoubleEscapedLessThan:
      if (c != '/') return again(DoubleEscaped);
      name = {};
      return {DoubleEscapeEnd};
    default:  // DoubleEscaped, DoubleEscapedDash, DoubleEscapedDashDash
      if (c == '<') return {DoubleEscapedLessThan};
      if (c == '-') return {s == DoubleEscaped ? DoubleEscapedDash : DoubleEscapedDashDash};
      if (c == '>' && s == DoubleEscapedDashDash) return {ScriptData};
      return {DoubleEscaped};
  }
}

Step step(uint8_t s, char c, NameMatch& name) {
  switch (s) {
    case ScriptData:
    case LessThan:
    case EndTagOpen:
    case EndTagName:
    case EscapeStart:
    case EscapeStartDash:
      return plain(s, c, name);
    case Escaped:
    case EscapedDash:
    case EscapedDashDash:
    case EscapedLessThan:
    case EscapedEndTagOpen:
    case EscapedEndTagName:
      return escaped(s, c, name);
    default:
      return doubleEscaped(s, c, name);
  }
}

}  // namespace

size_t ScanScript(std::string_view text, size_t from, uint8_t& state) {
  NameMatch name;
  size_t i = from;
  while (i < text.size()) {
    // Most script text changes no state: skip to the next byte that may, and past a "<" that
    // starts neither an end tag of a script nor "<!--".
    if (state == ScriptData) {
      i = FindByte(text, i, '<');
      if (i == std::string_view::npos) break;
      if (i + 8 < text.size() && text[i + 1] != '!' &&
          (text[i + 1] != '/' || !base::EqualFold(text.substr(i + 2, 6), "script"))) {
        ++i;
        continue;
      }
    } else if (state == Escaped || state == DoubleEscaped) {
      i = text.find_first_of("<-", i);
      if (i == std::string_view::npos) break;
    }
    const Step st = step(state, text[i], name);
    state = st.next;
    if (st.ends) return i;
    if (st.consumed) ++i;
  }
  return std::string_view::npos;
}

bool InScriptEndTag(uint8_t state) {
  return state == LessThan || state == EndTagOpen || state == EndTagName ||
         state == EscapedLessThan || state == EscapedEndTagOpen || state == EscapedEndTagName;
}

}  // namespace htmlread
