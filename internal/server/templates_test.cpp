/*
 * Runs template loading against real files in a temporary working directory, because templateDirs
 * holds relative paths. The fixture enters a new directory for each test and offers helpers to
 * write files, load them with the announcements captured, and execute a template by name. The
 * tests cover which files are found and in what order, the error texts, and the set kept for the
 * process. Path cleaning needs no files and is tested without the fixture.
 */
#include "internal/server/templates.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace server {
namespace {

namespace fs = std::filesystem;

// A temporary working directory for the site, entered for the test and removed after it.
class TemplateDirTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/davnopis-tpl.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    old_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    // The old directory is entered again first, so that the process is not left in a directory
    // that has been removed.
    fs::current_path(old_);
    fs::remove_all(root_);
  }

  // Makes the parent directories too, so writing "web/data/dir.html/x" is a way to get a directory
  // named "dir.html".
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // getTemplates() for templateDirs, with what it announced.
  static base::Result<htmltemplate::Set> load(std::string& announced) {
    // The listing writes to a descriptor, so a temporary file collects it; it is rewound before it
    // is read back through the same stream.
    FILE* out = tmpfile();
    base::Result<htmltemplate::Set> r = getTemplates(templateDirs, fileno(out));
    rewind(out);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out)) > 0) announced.append(buf, n);
    fclose(out);
    return r;
  }

  // Returns the error text in place of the output, so that a failed comparison shows why execution
  // failed.
  static std::string run(const htmltemplate::Set& set, std::string_view name) {
    std::string out;
    base::Error err = set.Execute(name, htmltemplate::Value(), out);
    return err.ok() ? out : err.text();
  }

  fs::path root_, old_;
};

// "x.HTML" is left out because the suffix is compared with its case, and web/data is never created
// here.
TEST_F(TemplateDirTest, ListsHtmlFilesByNameAndSkipsAMissingDirectory) {
  write("web/tpl/b.html", "B");
  write("web/tpl/a.html", "A");
  write("web/tpl/notes.txt", "N");
  write("web/tpl/x.HTML", "X");
  std::string announced;
  base::Result<htmltemplate::Set> r = load(announced);
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(announced, "Template found:  web/tpl/a.html\nTemplate found:  web/tpl/b.html\n");
  EXPECT_EQ(r.value.Names(), (std::vector<std::string>{"a.html", "b.html"}));
}

// Byte order puts '.' before 'B' before 'h', and ".hidden.html" before ".html" because 'i' sorts
// before 't'. The name "html" has four bytes and is skipped. "homeHTML" comes from web/data, read
// last; "nav" comes from web/tpl/home.html, read after B.html, hence "data N".
TEST_F(TemplateDirTest, ReadsBothDirectoriesInOrderAndLaterFilesWin) {
  write("web/tpl/home.html", "{{define \"homeHTML\"}}tpl{{end}}{{define \"nav\"}}N{{end}}");
  write("web/tpl/B.html", "{{define \"nav\"}}first{{end}}");
  write("web/tpl/.html", "dot");
  write("web/tpl/.hidden.html", "hidden");
  write("web/tpl/html", "too short");
  write("web/data/home.html", "{{define \"homeHTML\"}}data {{template \"nav\"}}{{end}}");
  std::string announced;
  base::Result<htmltemplate::Set> r = load(announced);
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(announced,
            "Template found:  web/tpl/.hidden.html\nTemplate found:  web/tpl/.html\n"
            "Template found:  web/tpl/B.html\nTemplate found:  web/tpl/home.html\n"
            "Template found:  web/data/home.html\n");
  EXPECT_EQ(run(r.value, "homeHTML"), "data N");
  EXPECT_EQ(run(r.value, ".html"), "dot");
}

TEST_F(TemplateDirTest, UnusableSetsAreErrorsNamingTheFile) {
  struct Case {
    std::string_view file, text, want;
  };
  const Case cases[] = {
      {"", "", "no template files (*.html) found in ./web/tpl or ./web/data"},
      {"web/tpl/home.html", "ok\n{{end}}", "template: web/tpl/home.html:2: unexpected {{end}}"},
      {"web/data/dir.html/x", "", "cannot read template web/data/dir.html: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Clears the files of the case before, so that each case sees only its own. The first case
    // writes none and so has neither directory.
    fs::remove_all("web");
    if (!c.file.empty()) write(c.file, c.text);
    std::string announced;
    base::Result<htmltemplate::Set> r = load(announced);
    EXPECT_EQ(r.error.text(), c.want);
    EXPECT_TRUE(r.value.Names().empty());
  }
}

TEST_F(TemplateDirTest, LoadTemplatesKeepsTheSet) {
  write("web/tpl/home.html", "{{define \"homeHTML\"}}<p>{{.}}</p>{{end}}");
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  // LoadTemplates announces on standard output, so that descriptor points at /dev/null during the
  // call and is restored before any assertion can end the test.
  dup2(null, STDOUT_FILENO);
  base::Error err = LoadTemplates();
  dup2(saved, STDOUT_FILENO);
  close(null);
  close(saved);
  ASSERT_TRUE(err.ok()) << err.text();
  std::string out;
  // Executing through templates() shows that the loaded set was kept; the "<" comes out as "&lt;"
  // because the value is escaped for HTML.
  ASSERT_TRUE(templates().Execute("homeHTML", htmltemplate::Value::TextRef("<"), out).ok());
  EXPECT_EQ(out, "<p>&lt;</p>");
}

TEST(CleanPathTest, CleansLexically) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"./web/tpl/home.html", "web/tpl/home.html"},
      {"web//tpl///a.html", "web/tpl/a.html"},
      {"a/./b/../c.html", "a/c.html"},
      {"/../x", "/x"},
      {"../a/b/..", "../a"},
      {"./", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace server
