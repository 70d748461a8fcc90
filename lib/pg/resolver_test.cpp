/*
 * Checks the hosts file and nsswitch.conf parsers on texts given inline, and LocalAddresses with
 * literal addresses only, so no result depends on the machine's own files.
 */
#include "lib/pg/resolver.h"

#include <gtest/gtest.h>

namespace pg::resolver {
namespace {

std::vector<std::string> texts(const std::vector<asio::ip::address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

// The last line has no newline, and localhost also stands on a line whose address does not parse,
// which must add nothing.
TEST(ResolverTest, ReadsTheHostsFileLikeTheCLibrary) {
  const std::string hosts =
      "# The loopback names\n"
      "127.0.0.1\tlocalhost   loopback # this machine\n"
      "::1 localhost ip6-localhost\n"
      "\n"
      "10.0.0.5 db.example.org DB # the database\n"
      "not-an-address localhost\n"
      "10.0.0.6\n"
      "#10.0.0.7 db.example.org\n"
      "10.0.0.8 db.example.org";
  struct Case {
    std::string host;
    std::vector<std::string> want;
  };
  // Words after a # are not names, so "this" finds nothing; the empty host finds nothing because
  // words() yields no empty word.
  const Case cases[] = {
      {"localhost", {"127.0.0.1", "::1"}},
      {"LocalHost", {"127.0.0.1", "::1"}},
      {"loopback", {"127.0.0.1"}},
      {"db", {"10.0.0.5"}},
      {"db.example.org", {"10.0.0.5", "10.0.0.8"}},
      {"example.org", {}},
      {"this", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(texts(HostsFileAddresses(hosts, c.host)), c.want);
  }
}

TEST(ResolverTest, AsksTheHostsFileFirstOnlyWhenTheNameServiceDoes) {
  struct Case {
    std::string nsswitch;
    bool want;
  };
  // Only the first service counts: files in second place gives false. A commented-out or absent
  // hosts: line gives true.
  const Case cases[] = {
      {"passwd: files\nhosts:          files dns\n", true},
      {"hosts: files mdns4_minimal [NOTFOUND=return] dns", true},
      {"hosts: dns files\n", false},
      {"hosts: myhostname files\n", false},
      {"# hosts: dns\npasswd: files\n", true},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nsswitch);
    EXPECT_EQ(HostsFileFirst(c.nsswitch), c.want);
  }
}

TEST(ResolverTest, AnAddressNeedsNoLookup) {
  EXPECT_EQ(texts(LocalAddresses("127.0.0.1")), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(texts(LocalAddresses("::1")), std::vector<std::string>{"::1"});
}

}  // namespace
}  // namespace pg::resolver
