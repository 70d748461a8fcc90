/*
 * Exercises the template previewer from two sides: as a built program run through the shell, and
 * through direct calls to its JSON and time parsers. The fixture gives each program test a fresh
 * temporary directory holding templates and data, and render() runs the binary there and collects
 * exit status, stdout and stderr for comparison. The parser tests need no files and pin the exact
 * nesting limit and the timestamp conversion.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/render-template/json_values.h"

namespace rendertemplate {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the built previewer in `dir` with the shell words `args`.
Outcome render(const fs::path& dir, const std::string& args) {
  // The cd lets args use names relative to dir, so a relative RENDER_TEMPLATE path would also
  // resolve from there. That macro must be a string literal, since it is joined to its neighbours.
  const std::string cmd =
      "cd '" + dir.string() + "' && '" RENDER_TEMPLATE "' " + args + " >stdout.txt 2>stderr.txt";
  Outcome r;
  const int rc = std::system(cmd.c_str());
  // A crash cannot pass for a clean failure: a signal shows up as -1 or as the shell's
  // 128-plus-signal status, never as 1.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = slurp(dir / "stdout.txt");
  r.err = slurp(dir / "stderr.txt");
  return r;
}

class RenderTemplateTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/davnopis-render.XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array. A failed
    // assertion here skips the test body.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "tpl");
    write("tpl/b.html",
          "{{define \"homeHTML\"}}<h1>{{.title}}</h1>{{range .articles}}"
          "<a href=\"{{.url}}\">{{.n}}</a>{{.content}}<time datetime=\"{{.at}}\">"
          "{{end}}{{.ratio}}{{end}}");
    // Both files define homeHTML and b.html must win, although it is written first. notes.txt
    // holds a stray {{end}} that would be an error if it were parsed as a template.
    write("tpl/a.html", "{{define \"homeHTML\"}}overridden by b.html{{end}}");
    write("tpl/notes.txt", "{{end}}");
    write("data.json",
          R"({"title": "Pocetna <1>", "ratio": 0.5, "articles": [{"url": "ftp://x",
              "n": 3, "content": {"$html": "<p>x</p>"},
              "at": {"$time": "2022-03-05T14:07:09+01:00"}}]})");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the content is on disk before
  // render() starts the program.
  void write(const std::string& name, std::string_view text) { std::ofstream(dir_ / name) << text; }

  fs::path dir_;
};

TEST_F(RenderTemplateTest, RendersADirectoryWithJSONData) {
  const Outcome r = render(dir_, "--data data.json homeHTML tpl");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Plain strings are escaped (<1> becomes &lt;1&gt;, + becomes &#43;) and the ftp URL is replaced
  // by #ZgotmplZ, while the $html value passes through untouched.
  EXPECT_EQ(r.out,
            "<h1>Pocetna &lt;1&gt;</h1><a href=\"#ZgotmplZ\">3</a><p>x</p>"
            "<time datetime=\"2022-03-05T14:07:09&#43;01:00\">0.5");
}

TEST_F(RenderTemplateTest, FailuresAreOneLineAndExitOne) {
  write("bad.html", "x\n{{end}}");
  write("script.html", "<script>{{.}}</script>");
  write("broken.json", "{\"a\": ");
  write("badtime.json", "{\"$time\": \"yesterday\"}");
  // Nesting that would exhaust the stack of a recursive reader.
  write("deep.json", std::string(30000, '[') + std::string(30000, ']'));
  // One level past the limit, where deep.json is far past it.
  write("deep101.json", std::string(101, '[') + std::string(101, ']'));
  std::string ifs;
  for (int i = 0; i < 50000; ++i) ifs += "{{if 1}}";
  for (int i = 0; i < 50000; ++i) ifs += "{{end}}";
  write("ifs.html", ifs);
  write("parens.html", "{{" + std::string(100000, '(') + "1" + std::string(100000, ')') + "}}");
  struct Case {
    std::string args, want;
  };
  const Case cases[] = {
      {"bad.html bad.html", "template: bad.html:2: unexpected {{end}}"},
      {"script.html script.html", "cannot escape {{.}} in a script"},
      {"nope tpl", "template: \"nope\" is undefined"},
      {"--data broken.json homeHTML tpl", "not valid JSON"},
      {"--data badtime.json homeHTML tpl", "bad $time"},
      {"--data deep.json homeHTML tpl", "data: the JSON nests more than 100 levels deep"},
      {"--data deep101.json homeHTML tpl", "data: the JSON nests more than 100 levels deep"},
      {"ifs.html ifs.html", "template: ifs.html:1: actions nest more than 100 levels deep"},
      {"parens.html parens.html",
       "template: parens.html:1: actions nest more than 100 levels deep"},
      {"--data missing.json homeHTML tpl", "cannot read data file missing.json"},
      {"x missing.html", "cannot read template missing.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome r = render(dir_, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    // The first newline must also be the last character, which makes the message exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

TEST(JSONValuesTest, NestingUpTo100LevelsIsData) {
  // Arrays and objects count alike: 99 brackets around an object make 100 levels and parse, while
  // 100 around it make 101 and fail.
  const std::string deepest = std::string(100, '[') + "{\"a\": 1}" + std::string(99, ']');
  EXPECT_TRUE(ValueFromJSON(std::string(99, '[') + "[1]" + std::string(99, ']')).error.ok());
  EXPECT_FALSE(ValueFromJSON(deepest + "]").error.ok());
  EXPECT_TRUE(ValueFromJSON(std::string(99, '[') + "{\"a\": 1}" + std::string(99, ']')).error.ok());
}

TEST(JSONValuesTest, Times) {
  struct Case {
    std::string_view text;
    int64_t seconds;
    int32_t nanos, offset;
    bool ok;
  };
  // The three valid texts name the same instant, 13:07:09 UTC, so seconds agree and only nanos and
  // offset differ; -05:30 gives -(5*3600 + 30*60) = -19800. The rejected ones have an impossible
  // day, a space instead of T, and an offset without a colon.
  const Case cases[] = {
      {"2022-03-05T14:07:09+01:00", 1646485629, 0, 3600, true},
      {"2022-03-05T13:07:09.25Z", 1646485629, 250'000'000, 0, true},
      {"2022-03-05T07:37:09-05:30", 1646485629, 0, -19800, true},
      {"2022-02-30T00:00:00Z", 0, 0, 0, false},
      {"2022-03-05 14:07:09", 0, 0, 0, false},
      {"2022-03-05T14:07:09+0100", 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<base::Instant> r = ParseRFC3339(c.text);
    EXPECT_EQ(r.error.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.value.seconds, c.seconds);
    EXPECT_EQ(r.value.nanos, c.nanos);
    EXPECT_EQ(r.value.offset, c.offset);
  }
}

}  // namespace
}  // namespace rendertemplate
