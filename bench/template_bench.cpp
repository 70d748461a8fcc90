// Renders a front page of 300 articles with the template engine and with a hand-written loop
// that writes the same bytes through the same escapers, and prints how far apart they are.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>

#include "internal/model/model.h"
#include "internal/server/page_values.h"
#include "lib/htmltemplate/escape.h"
#include "lib/htmltemplate/funcs.h"
#include "lib/htmltemplate/htmltemplate.h"

namespace {

// Counts calls for the whole process, on whichever thread they happen. Relaxed order is enough,
// since no other data is published through the counter.
std::atomic<long> allocations{0};

}  // namespace

// Replaces the global operator, so it has to stand outside the unnamed namespace. The default
// array form calls it too; the forms for over-aligned types are not replaced and so not counted.
void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a request for nothing asks
  // for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both forms of delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using htmltemplate::Value;

constexpr int Articles = 300;

// handWritten repeats this text byte for byte, spaces and line feeds included. A change here needs
// the same change there, or main stops before it measures anything.
constexpr std::string_view FrontPage = R"(<!DOCTYPE html>
<html lang="bs">
<head><meta charset="utf-8"><title>{{.title}} - Davnopis</title></head>
<body>
<h1>{{.title}}</h1>
<nav><a rel="prev" href="{{.previous}}">Prethodni dan</a> <a rel="next" href="{{.next}}">Sljedeci dan</a></nav>
<ul>
{{range .articles}}<li><a href="/{{.ID}}/{{.Slug}}">{{.Title}}</a> <span class="source">{{.SourceName}}</span> <time datetime="{{.CreatedAt}}">{{.FormatedCreatedAt}}</time></li>
{{end}}</ul>
</body>
</html>
)";

std::vector<model::DisplayArticle> makeArticles() {
  std::vector<model::DisplayArticle> list;
  // A fixed moment instead of the clock, so that the display fields, and with them the page's
  // bytes, are the same on each run.
  const base::Instant now = base::FromCivil({2022, 3, 5, 21, 0, 0, 0}, 3600);
  for (int i = 0; i < Articles; ++i) {
    model::DisplayArticle a;
    a.ID = 100000 + i;
    // The quotes and the ampersand give the HTML escaper something to replace in each title.
    a.Title = "Vlada \"Federacije\" usvojila izmjene zakona o PDV-u & akcizama, broj " +
              std::to_string(i);
    a.Slug = "vlada-federacije-usvojila-izmjene-zakona-o-pdv-u-" + std::to_string(i);
    a.OriginalUrl = "https://www.klix.ba/vijesti/bih/" + a.Slug + "/220305" + std::to_string(i);
    a.SourceId = 1 + i % 5;
    // Times run backwards from 20:59:07 for the first article to 06:00:07 for the last (299 / 20
    // is 14, 299 % 60 is 59). The hour stays at zero or above only up to 420 articles.
    a.CreatedAt = base::FromCivil({2022, 3, 5, 20 - i / 20, 59 - i % 60, 7, 0}, 3600);
    model::FillDisplayFields(a, now);
    list.push_back(std::move(a));
  }
  return list;
}

// Members are initialized in the order declared, and each uses earlier ones: `pages` needs
// `articles`, and `data` needs `pages` and the three strings. Reordering them would read members
// not yet built.
struct Page {
  std::vector<model::DisplayArticle> articles = makeArticles();
  std::vector<server::PageArticle> pages = server::ForPage(articles);
  std::string title = "Pocetna", previous = "/dan/2022-03-04", next = "/";
  Value data = Value::MakeMap({{"title", Value::TextRef(title)},
                               {"articles", server::ArticleList(pages)},
                               {"previous", Value::TextRef(previous)},
                               {"next", Value::TextRef(next)}});
};

const Page& page() {
  static const Page p;
  return p;
}

const htmltemplate::Set& set() {
  // Parsed once and shared by the benchmarks; without a usable template there is nothing to
  // measure, hence the abort.
  static const htmltemplate::Set s = [] {
    htmltemplate::Set made;
    if (!made.Parse("home.html", FrontPage).ok()) std::abort();
    return made;
  }();
  return s;
}

// Turns a number or a time into text through the engine's own helper, then escapes it for its
// place: as part of a URL for the ID, as HTML for the datetime attribute.
void appendScalar(const Value& v, std::string& out, bool url) {
  htmltemplate::ScalarBuffer buf;
  std::string_view text;
  htmltemplate::ScalarText(v, buf, text);
  if (url) {
    htmltemplate::NormalizeURL(text, out);
  } else {
    htmltemplate::EscapeHTML(text, out);
  }
}

// The limit: what the template does, written out by hand.
void handWritten(const Page& p, std::string& out) {
  using htmltemplate::EscapeHTML;
  using htmltemplate::NormalizeURL;
  // For values that begin a URL and so could choose its scheme. The article links start with a
  // literal "/", so their ID and slug need only normalizing.
  auto urlStart = [&out](std::string_view url) {
    NormalizeURL(htmltemplate::SchemeAllowed(url) ? url : "#ZgotmplZ", out);
  };
  out.append("<!DOCTYPE html>\n<html lang=\"bs\">\n<head><meta charset=\"utf-8\"><title>");
  EscapeHTML(p.title, out);
  out.append(" - Davnopis</title></head>\n<body>\n<h1>");
  EscapeHTML(p.title, out);
  out.append("</h1>\n<nav><a rel=\"prev\" href=\"");
  urlStart(p.previous);
  out.append("\">Prethodni dan</a> <a rel=\"next\" href=\"");
  urlStart(p.next);
  out.append("\">Sljedeci dan</a></nav>\n<ul>\n");
  for (const model::DisplayArticle& a : p.articles) {
    out.append("<li><a href=\"/");
    appendScalar(Value::Int(a.ID), out, true);
    out.append("/");
    NormalizeURL(a.Slug, out);
    out.append("\">");
    EscapeHTML(a.Title, out);
    out.append("</a> <span class=\"source\">");
    EscapeHTML(a.SourceName, out);
    out.append("</span> <time datetime=\"");
    appendScalar(Value::Time(a.CreatedAt), out, false);
    out.append("\">");
    EscapeHTML(a.FormatedCreatedAt, out);
    // The line feed stands inside the template's range, so it is written once per article, and
    // "</ul>" follows the last one directly.
    out.append("</time></li>\n");
  }
  out.append("</ul>\n</body>\n</html>\n");
}

// Renders the page with `render` as often as the benchmark asks, into one reused buffer.
template <typename Render>
void measure(benchmark::State& state, Render render) {
  std::string out;
  // Room for 128 KiB is taken before the loop, and clearing keeps it, so growth of the output
  // buffer stays out of the allocation count.
  out.reserve(1 << 17);
  long allocs = 0;
  for (auto _ : state) {
    out.clear();
    // The counter is read right before and after `render`, so what the library allocates elsewhere
    // is left out.
    const long before = allocations.load(std::memory_order_relaxed);
    render(out);
    allocs += allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(out.data());
  }
  // `out` still holds the last page here; its size stands for all of them because each iteration
  // renders the same data.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["bytes/page"] = static_cast<double>(out.size());
  state.counters["allocs/page"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

void BM_Engine(benchmark::State& state) {
  measure(state, [&state](std::string& out) {
    base::Error err = set().Execute("home.html", page().data, out);
    if (!err.ok()) state.SkipWithError(err.text().c_str());
  });
}
BENCHMARK(BM_Engine);

void BM_HandWritten(benchmark::State& state) {
  measure(state, [](std::string& out) { handWritten(page(), out); });
}
BENCHMARK(BM_HandWritten);

// Both renderings in turn, each timed on its own, so that load on the machine falls on both
// alike; the counters are the fastest page of each and their ratio.
void BM_Interleaved(benchmark::State& state) {
  std::string out;
  out.reserve(1 << 17);
  // 1e18 ns is over thirty years, so the first measured page replaces it.
  double bestEngine = 1e18, bestHand = 1e18;
  for (auto _ : state) {
    for (int which = 0; which < 2; ++which) {
      out.clear();
      const auto start = std::chrono::steady_clock::now();
      if (which == 0) {
        (void)set().Execute("home.html", page().data, out);
      } else {
        handWritten(page(), out);
      }
      benchmark::DoNotOptimize(out.data());
      const double ns =
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
              .count();
      // The reference picks which minimum this pass may lower: the engine's on pass 0, the
      // hand-written loop's on pass 1.
      double& best = which == 0 ? bestEngine : bestHand;
      if (ns < best) best = ns;
    }
  }
  state.counters["engine_ns/article"] = bestEngine / Articles;
  state.counters["hand_ns/article"] = bestHand / Articles;
  // With best pages of 60000 ns and 40000 ns the ratio is 1.5, and the engine's time per article
  // is 200 ns.
  state.counters["ratio"] = bestEngine / bestHand;
}
BENCHMARK(BM_Interleaved);

// Building the page's values, as a handler does for every request: bodies cleaned, then the map.
void BM_PageData(benchmark::State& state) {
  const Page& p = page();
  for (auto _ : state) {
    // Declared before `data`, so it is destroyed after it and the value built from it does not
    // outlive its articles.
    const std::vector<server::PageArticle> pages = server::ForPage(p.articles);
    Value data = Value::MakeMap({{"title", Value::TextRef(p.title)},
                                 {"articles", server::ArticleList(pages)},
                                 {"previous", Value::TextRef(p.previous)},
                                 {"next", Value::TextRef(p.next)}});
    benchmark::DoNotOptimize(&data);
  }
}
BENCHMARK(BM_PageData);

// The first execution of a set whose page calls N templates, each in its own context: the time
// per call stays flat as N grows when escaping a set is linear in its instances.
void BM_FirstEscape(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string text;
  for (int i = 0; i < n; ++i) {
    // Each template is defined and called right away: for n = 2 the text is t0's definition, its
    // call, t1's definition, its call.
    text += "{{define \"t" + std::to_string(i) + "\"}}<p>{{.}}</p>{{end}}";
    text += "{{template \"t" + std::to_string(i) + "\" .}}";
  }
  for (auto _ : state) {
    // Each iteration needs a set that has not been executed yet; parsing it is kept off the clock.
    state.PauseTiming();
    htmltemplate::Set s;
    if (!s.Parse("calls.html", text).ok()) std::abort();
    std::string out;
    state.ResumeTiming();
    if (!s.Execute("calls.html", Value::Int(1), out).ok()) std::abort();
    state.PauseTiming();
    // Drops the parsed templates while the clock is stopped. Left to the end of the iteration,
    // their destruction would be timed as well.
    s = htmltemplate::Set();
    state.ResumeTiming();
  }
  // An inverted rate is seconds divided by calls: 5 iterations of 10,000 calls in 0.5 s give 10
  // microseconds per call.
  state.counters["time/call"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FirstEscape)->Arg(10'000)->Arg(40'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Keeps the best real time per iteration of each benchmark for the closing ratio; run with
// --benchmark_repetitions=N on a busy machine.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Repetitions also produce summary rows such as mean and median; only measured runs may set
      // a minimum.
      if (r.run_type != Run::RT_Iteration) continue;
      // The fastest repetition: other work on the machine only ever adds time.
      const std::string name = r.run_name.function_name;
      // The time is in the benchmark's own unit. That is nanoseconds for the benchmarks that set
      // "bytes/page"; BM_FirstEscape reports milliseconds, but Finalize skips it for want of that
      // counter.
      const double t = r.GetAdjustedRealTime();
      if (nanos_.count(name) == 0 || t < nanos_[name]) nanos_[name] = t;
      auto ratio = r.counters.find("ratio");
      if (ratio != r.counters.end()) {
        // Zero means that no ratio has been seen yet; after that the lowest one is kept.
        if (interleaved_ == 0 || ratio->second.value < interleaved_) {
          interleaved_ = ratio->second.value;
        }
      }
      auto bytes = r.counters.find("bytes/page");
      if (bytes != r.counters.end()) bytes_[name] = bytes->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, nanos] : nanos_) {
      if (bytes_.count(name) == 0) continue;
      // One byte per nanosecond is 1000 MB/s, hence the factor: 90,000 bytes in 60,000 ns print as
      // 200 ns per article and 1500 MB/s.
      std::printf("%-15s %7.1f ns/article %8.1f MB/s\n", name.c_str(), nanos / Articles,
                  bytes_[name] / nanos * 1e3);
    }
    if (interleaved_ > 0) {
      std::printf("interleaved, fastest page of each: engine / hand-written = %.2f\n",
                  interleaved_);
    }
    // A filter on the command line may leave one of the two out. The check also keeps operator[]
    // from adding a zero to divide by.
    if (nanos_.count("BM_Engine") && nanos_.count("BM_HandWritten")) {
      std::printf("engine / hand-written = %.2f (goal: at most 2)\n",
                  nanos_["BM_Engine"] / nanos_["BM_HandWritten"]);
    }
  }

 private:
  std::map<std::string, double> nanos_;
  std::map<std::string, double> bytes_;
  double interleaved_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string engine, hand;
  // Comparing times makes sense only if both ways write the same bytes, so this is checked first.
  // It also builds the shared page and set and runs the template's first execution before any
  // timing.
  if (!set().Execute("home.html", page().data, engine).ok()) return 1;
  handWritten(page(), hand);
  if (engine != hand) {
    std::fprintf(stderr, "the engine and the hand-written loop differ:\n%s\n---\n%s\n",
                 engine.c_str(), hand.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
