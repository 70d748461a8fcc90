/*
 * Checks the parser on accepted strings, on exact error texts, and on values that QuoteConnValue
 * has quoted, all without a server.
 */
#include "lib/pg/conninfo.h"

#include <gtest/gtest.h>

namespace pg {
namespace {

TEST(ConnInfoTest, ParsesKeywordsAndQuotedValues) {
  auto [p, err] = ParseConnString(
      "host=db.local port = 6543  user=ana password='it\\'s a \\\\ secret' dbname=news\\ room "
      "sslmode=disable connect_timeout=7 application_name=''");
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(p.host, "db.local");
  EXPECT_EQ(p.port, "6543");
  EXPECT_EQ(p.user, "ana");
  EXPECT_EQ(p.password, "it's a \\ secret");
  EXPECT_EQ(p.dbname, "news room");
  EXPECT_EQ(p.connectTimeout, std::chrono::seconds(7));
  EXPECT_EQ(p.applicationName, "");
}

TEST(ConnInfoTest, RejectsBadStringsWithoutShowingValues) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"host=a colour=blue", "invalid connection option \"colour\""},
      {"host=a pass word=x", "missing \"=\" after a keyword in connection info string"},
      {"password='open", "unterminated quoted string in connection info string"},
      {"port=99999", "invalid port number: \"99999\""},
      {"port=54x", "invalid port number: \"54x\""},
      {"sslmode=require", "sslmode value \"require\" needs TLS, which this client does not speak"},
      {"host=/run/postgresql", "host: unix-domain sockets are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [p, err] = ParseConnString(c.in);
    ASSERT_FALSE(err.ok());
    // Comparing the whole text also shows that nothing extra leaks: the "pass word=x" and
    // "password='open" cases must not echo their input.
    EXPECT_EQ(err.text(), c.want);
  }
}

TEST(ConnInfoTest, QuotedPasswordReadsBackUnchanged) {
  std::vector<std::string> passwords = {"", "'", "\\", "a b", "'\\'", "x'y\\z w", "\\'", "==;"};
  std::string every;
  // Every byte value but NUL, so quotes, backslashes, white space and bytes above 127 all make the
  // round trip.
  for (int c = 1; c < 256; ++c) every.push_back(char(c));
  passwords.push_back(every);
  for (const std::string& pw : passwords) {
    SCOPED_TRACE(pw);
    auto [p, err] = ParseConnString("user=u password=" + QuoteConnValue(pw) + " dbname=d");
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(p.password, pw);
    // A pair after the password shows that its closing quote was found in the right place.
    EXPECT_EQ(p.dbname, "d");
  }
  EXPECT_EQ(QuoteConnValue(""), "''");
  EXPECT_EQ(QuoteConnValue("a'b\\c"), "'a\\'b\\\\c'");
}

}  // namespace
}  // namespace pg
