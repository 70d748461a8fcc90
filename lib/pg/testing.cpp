/*
 * Runs SQL for tests by building a shell command around the psql command line from the
 * environment; Psql reports success by exit status, PsqlValue returns the output.
 */
#include "lib/pg/testing.h"

#include <sys/wait.h>

#include <cstdio>

namespace pg::testing {
namespace {

// Closes and reopens the quotes around each single quote: it's becomes 'it'\''s'.
std::string quoteShell(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

}  // namespace

bool Psql(const std::string& sql) {
  const std::string cmd = Env("DAVNOPIS_TEST_PSQL") + " -c " + quoteShell(sql) + " >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

std::string PsqlValue(const std::string& sql) {
  // -At drops headers and alignment, leaving the bare value.
  const std::string cmd = Env("DAVNOPIS_TEST_PSQL") + " -At -c " + quoteShell(sql);
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace pg::testing
