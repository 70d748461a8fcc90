// render-template [--data FILE.json] NAME PATH...: parses the template files (a directory
// stands for its .html entries, as the site finds them), executes template NAME with the JSON
// data and prints the result. Any failure is one line on standard error and exit status 1.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/server/templates.h"
#include "lib/log/log.h"
#include "tools/render-template/json_values.h"

namespace {

int fail(const std::string& text) {
  logging::WriteWhole(STDERR_FILENO, "render-template: " + text + "\n");
  return 1;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dataFile;
  if (args.size() >= 2 && args[0] == "--data") {
    dataFile = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2) {
    logging::WriteWhole(STDERR_FILENO, "usage: render-template [--data FILE.json] NAME PATH...\n");
    return 2;
  }
  const std::string name = args[0];

  std::vector<std::string> files;
  for (size_t i = 1; i < args.size(); ++i) {
    if (isDirectory(args[i])) {
      for (std::string& f : server::templateFilesIn(args[i])) files.push_back(std::move(f));
    } else {
      files.push_back(args[i]);
    }
  }
  htmltemplate::Set set;
  base::Error err = server::parseTemplateFiles(files, set);
  if (!err.ok()) return fail(err.text());

  htmltemplate::Value data;
  if (!dataFile.empty()) {
    std::ifstream in(dataFile, std::ios::binary);
    if (!in.is_open()) return fail("cannot read data file " + dataFile);
    std::stringstream text;
    text << in.rdbuf();
    base::Result<htmltemplate::Value> r = rendertemplate::ValueFromJSON(text.str());
    if (!r.error.ok()) return fail(dataFile + ": " + r.error.text());
    data = std::move(r.value);
  }

  std::string out;
  err = set.Execute(name, data, out);
  if (!err.ok()) return fail(err.text());
  logging::WriteWhole(STDOUT_FILENO, out);
  return 0;
}
