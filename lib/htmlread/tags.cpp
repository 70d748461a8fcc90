/*
 * Finds the end tag of a text element by hopping from one "<" to the next and testing the name
 * behind it.
 */
#include "lib/htmlread/tags.h"

#include "lib/htmlread/find_byte.h"

namespace htmlread {

// `name` must not be empty, since its first letter is read to reject most candidates early.
EndTagSearch FindEndTag(std::string_view text, size_t from, std::string_view name) {
  EndTagSearch r;
  for (size_t lt = FindByte(text, from, '<'); lt != std::string_view::npos;
       lt = FindByte(text, lt + 1, '<')) {
    if (lt + 1 == text.size()) {
      r.cut = true;
      return r;
    }
    if (text[lt + 1] != '/') continue;
    if (lt + 2 < text.size() && base::ToLower(text[lt + 2]) != base::ToLower(name[0])) continue;
    const size_t after = lt + 2 + name.size();
    const std::string_view got = text.substr(lt + 2, name.size());
    // Near the end of the text `got` is shorter than the name, so a prefix is enough here: "a</xm"
    // gives "xm" and is then reported as cut.
    if (!base::StartsWithFold(name, got)) continue;
    if (after >= text.size()) {
      r.cut = true;
      return r;
    }
    if (!base::EqualFold(got, name)) continue;
    const char ch = text[after];
    if (base::IsHTMLSpace(ch) || ch == '/' || ch == '>') {
      r.at = lt;
      return r;
    }
  }
  return r;
}

}  // namespace htmlread
