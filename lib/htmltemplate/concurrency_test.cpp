/*
 * Runs eight threads against one shared Set and checks that each gets the same output and the same
 * error text. The threads only record what they saw, and the main thread asserts after joining
 * them.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lib/htmltemplate/htmltemplate.h"

namespace htmltemplate {
namespace {

// Many threads make the first executions of one set at once: escaping is worked out once,
// every thread sees the same output, and a template that cannot be escaped fails alike.
TEST(ConcurrencyTest, ManyThreadsExecuteOneSet) {
  Set set;
  ASSERT_TRUE(set.Parse("page.html",
                        "{{define \"item\"}}<li><a href=\"{{.}}\">{{.}}</a></li>{{end}}"
                        "<ul>{{range .}}{{template \"item\" .}}{{end}}</ul>")
                  .ok());
  // Parsing accepts this template; the failure appears only when it is executed.
  ASSERT_TRUE(set.Parse("bad.html", "<script>{{.}}</script>").ok());
  // A path with a query, a scheme that is refused and a character outside ASCII: the link text
  // keeps each readable, while the href percent-encodes the first and last and replaces the second
  // whole.
  const Value data = Value::MakeList(
      {Value::TextRef("/a?b=<c>"), Value::TextRef("javascript:x"), Value::TextRef("č")});
  const std::string want =
      "<ul><li><a href=\"/a?b=%3Cc%3E\">/a?b=&lt;c&gt;</a></li>"
      "<li><a href=\"#ZgotmplZ\">javascript:x</a></li>"
      "<li><a href=\"%C4%8D\">č</a></li></ul>";

  constexpr int Threads = 8;
  // Sized before the threads start, so that each thread writes its own element without a lock.
  std::vector<std::string> outputs(Threads);
  std::vector<std::string> errors(Threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    // `t` is copied because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string out;
        base::Error err = set.Execute("page.html", data, out);
        if (!err.ok() || out != want) outputs[t] = out + err.text();
        std::string bad;
        err = set.Execute("bad.html", data, bad);
        if (i == 0) errors[t] = err.text();
        if (!bad.empty()) outputs[t] = "output from a failing template";
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < Threads; ++t) {
    EXPECT_EQ(outputs[t], "") << "thread " << t;
    EXPECT_EQ(errors[t], errors[0]);
  }
  EXPECT_NE(errors[0].find("cannot escape {{.}} in a script"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace htmltemplate
