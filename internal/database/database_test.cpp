/*
 * Checks the connection string, the reading of the password setting and the failure of Connect,
 * with real environment variables and temporary files. LoadPasswordSetting and Connect keep their
 * first outcome for the whole process, so the last test must be the first code to call either. The
 * tests before it use PsqlInfo and ReadPasswordSetting, which keep nothing.
 */
#include "internal/database/database.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "lib/pg/conninfo.h"

namespace database {
namespace {

TEST(DatabaseTest, PsqlInfoQuotesThePasswordSoItReadsBack) {
  EXPECT_EQ(
      PsqlInfo(""),
      "host=localhost port=5432 user=novarium password='' dbname=zorevovazez sslmode=disable");
  EXPECT_EQ(PsqlInfo("it's a \\ pw"),
            "host=localhost port=5432 user=novarium password='it\\'s a \\\\ pw' dbname=zorevovazez "
            "sslmode=disable");
  // Quotes, backslashes and text that looks like further settings: a slip in the quoting would
  // show as a parse error or a changed password, user or dbname.
  for (std::string pw : {"", "'", "\\", "a b", "\\'x'\\", "dbname=evil", "' user=root"}) {
    SCOPED_TRACE(pw);
    auto [p, err] = pg::ParseConnString(PsqlInfo(pw));
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(p.password, pw);
    EXPECT_EQ(p.user, "novarium");
    EXPECT_EQ(p.dbname, "zorevovazez");
  }
}

TEST(DatabaseTest, ReadsThePasswordSetting) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("davnopis-pw-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, std::string_view content) {
    // Binary mode keeps "\r\n" as given, and the temporary stream closes at the end of this
    // statement, before the path is returned.
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  };
  struct Case {
    std::string file;   // DAVNOPIS_DB_PASSWORD_FILE, "" for unset
    const char* value;  // DAVNOPIS_DB_PASSWORD, nullptr for unset
    std::string want, wantError;
  };
  const std::string missing = (dir / "missing").string();
  // A named file that can't be read is an error even when the other variable holds a value. The
  // directory can be opened and fails only at read, which covers the second error path.
  const Case cases[] = {
      {"", nullptr, "", ""},
      {"", "from env", "from env", ""},
      {write("plain", "s3cret\n"), "ignored", "s3cret", ""},
      {write("crlf", "s3cret\r\n"), nullptr, "s3cret", ""},
      {write("two", "s3cret\n\n"), nullptr, "s3cret\n", ""},
      {write("bare", "s3 cret'"), nullptr, "s3 cret'", ""},
      {missing, "ignored", "", "database password file " + missing + ": No such file or directory"},
      {dir.string(), nullptr, "", "database password file " + dir.string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Both variables are set or cleared for each row, so none inherits a value from the row
    // before.
    if (c.file.empty())
      unsetenv("DAVNOPIS_DB_PASSWORD_FILE");
    else
      setenv("DAVNOPIS_DB_PASSWORD_FILE", c.file.c_str(), 1);
    if (c.value)
      setenv("DAVNOPIS_DB_PASSWORD", c.value, 1);
    else
      unsetenv("DAVNOPIS_DB_PASSWORD");
    auto [pw, err] = ReadPasswordSetting();
    EXPECT_EQ(pw, c.want);
    EXPECT_EQ(err.text(), c.wantError);
  }
  std::filesystem::remove_all(dir);
}

TEST(DatabaseTest, ConnectFailsOnlyWithoutAPasswordSetting) {
  setenv("DAVNOPIS_DB_PASSWORD_FILE", "/nonexistent/davnopis-password", 1);
  base::Error err = LoadPasswordSetting();
  EXPECT_EQ(err.text(),
            "database password file /nonexistent/davnopis-password: No such file or directory");
  auto [conn, cerr] = Connect();
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(cerr.text(), err.text());
}

}  // namespace
}  // namespace database
