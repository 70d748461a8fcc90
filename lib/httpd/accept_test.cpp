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
  // UBSan checks the object of a virtual call once per type, probing memory with a pipe that it
  // cannot make once descriptors run out: serving is checked now, while it can, on a connection
  // that stays open until descriptors are back, since closing it checks more.
  const int warm = connectTo(server.port());
  std::string warmPending;
  expectAnswered(warm, warmPending, "/warm");
  {
    // The error path's calls too, on a category the compiler cannot see through.
    const boost::system::error_category* category = &asio::error::get_system_category();
    asm volatile("" : "+r"(category));
    const boost::system::error_code error(EMFILE, *category);
    EXPECT_TRUE(error.failed()) << error.message();
  }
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
  close(warm);
}

}  // namespace
}  // namespace httpd::test
