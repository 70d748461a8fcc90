#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "lib/httpd/httpd.h"
#include "lib/httpd/test_client.h"

namespace httpd::test {
namespace {

TEST(ServerTest, AcceptBacksOffWhenOutOfDescriptorsAndRecovers) {
  LogCapture log;
  TestServer server;
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  struct Restore {
    rlimit limit;
    std::vector<int> spare;
    ~Restore() {
      for (int fd : spare) close(fd);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  } restore{old, {}};
  // Use up every descriptor but one: the client's socket takes it, so the server's accept
  // finds none.
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = dup(0)) >= 0;) restore.spare.push_back(fd);
  ASSERT_FALSE(restore.spare.empty());
  close(restore.spare.back());
  restore.spare.pop_back();
  const int client = connectTo(server.port());
  ASSERT_GE(client, 0);
  const std::string logged = log.ReadUntil("retrying in 10ms", 3000ms);
  for (int fd : restore.spare) close(fd);
  restore.spare.clear();
  EXPECT_NE(logged.find("accept failed: too many open files; retrying in 5ms"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("retrying in 10ms"), std::string::npos) << logged;

  // Once descriptors are free again the waiting connection is served.
  std::string pending;
  expectAnswered(client, pending, "/late");
  close(client);
}

}  // namespace
}  // namespace httpd::test
