// The article-body cleaner on hostile shapes beside plain text and a realistic article, each at
// 64 KiB, 1 MiB and 4 MiB. Every shape should cost about the same per byte at every size (no
// shape may grow faster than its input) and stay within a small factor of plain text.
//   build/release/bench/htmlsanitize_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/htmlsanitize/htmlsanitize.h"

namespace {

// Fills a body of `size` bytes by repeating `unit`, after `head` and before `tail` if given.
std::string repeat(size_t size, std::string_view unit, std::string_view head = "",
                   std::string_view tail = "") {
  // The loop adds whole units while the tail still fits, so a body can fall short of `size` by
  // less than one unit. It runs over only if `head` and `tail` alone are longer. For 65536 bytes,
  // a 4-byte head and a 10-byte unit it stops after 6553 units, at 65534. `unit` must not be
  // empty, since its length is all that moves the loop towards its end.
  std::string s(head);
  while (s.size() + unit.size() + tail.size() <= size) s += unit;
  s += tail;
  return s;
}

// The two halves of a body: `first` repeated over the first half, `second` over the rest.
std::string halves(size_t size, std::string_view first, std::string_view second) {
  // The second part gets whatever the first left over, so rounding in the first half is not lost.
  // The halves match in bytes, not in tag count: at 65536 bytes "<b>" fits 10922 times and "</i>"
  // 8192 times, and "<span>" outnumbers "</span>" in the same way.
  std::string s = repeat(size / 2, first);
  s += repeat(size - s.size(), second);
  return s;
}

// Holds no '<' and no '&', so the plain-text shape gives the cost of text without tags or
// references, the yardstick for the other shapes.
constexpr std::string_view Prose =
    "Sastanak je odrzan u cetvrtak u prepunoj sali, a rasprava je trajala do kasno u noc. "
    "Kako su naveli, prvi radovi trebali bi poceti vec na proljece, ako vrijeme dozvoli.\n";

// Both tag builders below walk this list, so a name added here changes two shapes at once.
// Elements without content, such as br, hr and img, are in it too.
const char* const KeptNames[] = {
    "p",     "br",    "b",          "strong", "i",      "em",         "u",      "s",  "small",
    "sub",   "sup",   "blockquote", "q",      "cite",   "abbr",       "ul",     "ol", "li",
    "dl",    "dt",    "dd",         "h1",     "h2",     "h3",         "h4",     "h5", "h6",
    "pre",   "code",  "span",       "div",    "figure", "figcaption", "hr",     "a",  "img",
    "table", "thead", "tbody",      "tr",     "th",     "td",         "caption"};

// There is no start tag anywhere in this body, so each end tag arrives with nothing open to match
// it.
std::string everyEndTag(size_t size) {
  std::string unit;
  for (const char* n : KeptNames) unit += std::string("</") + n + ">";
  return repeat(size, unit);
}

// Nothing is closed here, and the "x" after each tag puts text at each level that the tags open.
std::string everyStartTag(size_t size) {
  std::string unit;
  for (const char* n : KeptNames) unit += std::string("<") + n + ">x";
  return repeat(size, unit);
}

std::string manyAttributes(size_t size) {
  std::string s = "<p";
  // A single start tag fills nearly the whole body. The data-a names are all different while title
  // repeats, so both distinct and duplicate names pile up in one tag. The margin of 40 covers the
  // longest pair, 36 bytes once the number has six digits; the closing text may then take the body
  // a few bytes past `size`.
  for (int i = 0; s.size() + 40 < size; ++i) {
    s += " data-a" + std::to_string(i) + "=\"v&amp;" + std::to_string(i) + "\" title=x";
  }
  return s + ">text</p>";
}

// One unit mixes many cases: references with and without a semicolon, a bare "AT&T", two-byte
// UTF-8 letters, an event handler attribute, a '<' inside a script and an unquoted src.
std::string article(size_t size) {
  return repeat(size,
                "<p>Vijesti iz <b>Sarajeva</b> &mdash; <a href=\"https://a.example/x?y=1&amp;z=2\" "
                "onclick=\"x()\">link</a><br>\nDrugi red s \xC4\x8D\xC4\x87 i AT&T &copy 2024.</p>"
                "<figure><img src=\"https://slike.example/a.jpg\" alt=\"Most\" width=\"1200\" "
                "height=\"800\"><figcaption>Stari most</figcaption></figure>"
                "<script>var a = 1 < 2;</script><div class=\"x\"><img src=x>tekst</div>\n");
}

// `make` takes the wanted size in bytes, and `name` becomes the part of the benchmark's name after
// "Sanitize/".
struct Shape {
  const char* name;
  std::function<std::string(size_t)> make;
};

const std::vector<Shape>& shapes() {
  // A local static is built on the first call, which comes from the initializer of `registered`
  // before main. A shape's position in the list is its identity for the cache and for the
  // registered benchmarks.
  static const std::vector<Shape> all = {
      {"plain_text", [](size_t n) { return repeat(n, Prose); }},
      {"article", article},
      {"open_b_then_close_i", [](size_t n) { return halves(n, "<b>", "</i>"); }},
      {"nested_div", [](size_t n) { return repeat(n, "<div>"); }},
      {"nested_b_i", [](size_t n) { return repeat(n, "<b><i>x"); }},
      {"open_then_close", [](size_t n) { return halves(n, "<span>", "</span>"); }},
      {"every_end_tag", everyEndTag},
      {"every_start_tag", everyStartTag},
      {"many_attributes", manyAttributes},
      {"many_tags_with_attributes",
       [](size_t n) { return repeat(n, "<a href=\"/x\" title=\"t\" onclick=\"y\" rel=z>l</a>"); }},
      {"refs_named", [](size_t n) { return repeat(n, "&amp;&copy;&nbsp;&hellip;"); }},
      {"refs_without_semicolon", [](size_t n) { return repeat(n, "&copy&notit&amp"); }},
      {"refs_numeric", [](size_t n) { return repeat(n, "&#x41;&#66;&#1114112;&#x80"); }},
      {"refs_unknown", [](size_t n) { return repeat(n, "&zzzzzzzzzzzzzzzzzzzz;&&"); }},
      {"ref_long_name", [](size_t n) { return repeat(n, "a", "&"); }},
      {"refs_in_attributes",
       [](size_t n) { return repeat(n, "<p title=\"&amp;&copy&notit;&#x41;&zz;\">x</p>"); }},
      {"unclosed_comment", [](size_t n) { return repeat(n, "<!-- x -- ", "<!--"); }},
      {"comment_starts", [](size_t n) { return repeat(n, "<!--"); }},
      {"declaration_starts", [](size_t n) { return repeat(n, "<!x<?y</ "); }},
      {"unclosed_script", [](size_t n) { return repeat(n, "x</scrip ", "<script>"); }},
      {"script_starts", [](size_t n) { return repeat(n, "<script>"); }},
      {"unclosed_textarea", [](size_t n) { return repeat(n, "<p>x</textare", "<textarea>"); }},
      {"nested_object", [](size_t n) { return repeat(n, "<object><script>"); }},
      {"unclosed_attribute", [](size_t n) { return repeat(n, "x>", "<p title=\""); }},
      {"nested_tables", [](size_t n) { return repeat(n, "<table><tr><td>x"); }},
      {"table_cells", [](size_t n) { return repeat(n, "<td>x<th>y<tr>", "<table>"); }},
      {"nested_lists", [](size_t n) { return repeat(n, "<ul><li>x"); }},
      {"list_items", [](size_t n) { return repeat(n, "<li>x<dt>y<dd>z", "<ul>"); }},
      {"p_soup", [](size_t n) { return repeat(n, "<p>a<div><p>b</div></p><b><p>c</b>"); }},
      {"nested_links", [](size_t n) { return repeat(n, "<a href=/x><b>"); }},
      {"images",
       [](size_t n) {
         return repeat(n, "<img src=\"https://s.example/a.jpg\" alt=\"a\" width=10 height=20>");
       }},
      {"media",
       [](size_t n) {
         // Each unit closes what it opens, so the nesting stays level however long the body gets.
         return repeat(n,
                       "<video><source src=\"https://s.example/v.mp4\"></video>"
                       "<iframe src=\"https://s.example/e\"></iframe>");
       }},
      {"line_feeds_in_tags",
       [](size_t n) { return repeat(n, "<a\nhref=\"/x\"\ntitle=\"y\">l</a>\n"); }},
  };
  return all;
}

const std::string& input(size_t shape, size_t size) {
  static std::map<std::pair<size_t, size_t>, std::string> cache;
  // The library may call a benchmark function several times while it looks for an iteration count;
  // a body is built on the first request only. Later inserts into a std::map leave references to
  // its elements valid, so the returned reference holds until the process ends.
  auto [it, added] = cache.try_emplace({shape, size});
  if (added) it->second = shapes()[shape].make(size);
  return it->second;
}

void clean(benchmark::State& state, size_t shape) {
  const std::string& in = input(shape, static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the buffer's memory, so after the first iterations the timing is not about
    // growing the output string.
    out.clear();
    htmlsanitize::SanitizeTo(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts input bytes, not output, so shapes that leave little text behind still
  // compare per byte. The body's real length is used because it can differ slightly from the size
  // asked for.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["MiB"] = static_cast<double>(in.size()) / (1 << 20);
}

// Initializing this constant registers the benchmarks before main runs them. The lambda takes `i`
// by value because it is called long after this loop has ended.
const bool registered = [] {
  for (size_t i = 0; i < shapes().size(); ++i) {
    benchmark::RegisterBenchmark((std::string("Sanitize/") + shapes()[i].name).c_str(),
                                 [i](benchmark::State& s) { clean(s, i); })
        ->Arg(64 << 10)
        ->Arg(1 << 20)
        ->Arg(4 << 20)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
