// The built site binary on 127.0.0.1:8080, driven over real sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "lib/httpd/test_client.h"

namespace {

using namespace std::chrono_literals;
using namespace httpd::test;

const std::string MinimalHome = "{{define \"homeHTML\"}}<!DOCTYPE html>{{end}}";

// The binary started in a fresh working directory with a minimal template folder (or the
// given template text), its standard error in a file; with `passedSocket`, that descriptor is
// passed to it as systemd passes a listening socket. `beforeExec` runs in the child last.
class Site {
 public:
  explicit Site(std::string homeTemplate = MinimalHome, int passedSocket = -1,
                const std::function<void()>& beforeExec = {}) {
    dir_ = std::filesystem::temp_directory_path() / ("davnopis-web-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "web/tpl");
    std::ofstream(dir_ / "web/tpl/home.html") << homeTemplate;
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      if (passedSocket >= 0) {
        dup2(passedSocket, 3);
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        setenv("LISTEN_FDS", "1", 1);
      }
      if (beforeExec) beforeExec();
      execl(WEB_BINARY, "web", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Site() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  // Waits for the exit status, or -1 after `wait`.
  int ExitStatus(std::chrono::milliseconds wait) {
    for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
    }
    return -1;
  }
  pid_t pid() const { return pid_; }
  std::string Stderr() const {
    std::ifstream in(dir_ / "stderr.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

int connectWhenUp() {
  for (int i = 0; i < 250; ++i) {
    if (const int fd = connectTo(8080); fd >= 0) return fd;
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

TEST(WebTest, ServesTheRouteTableQuietly) {
  Site site;
  const int fd = connectWhenUp();
  ASSERT_GE(fd, 0);
  struct Case {
    std::string request;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"GET // HTTP/1.1\r\nHost: x\r\n\r\n", 301, "/"},
      {"DELETE /dan/./2022-03-05?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 301, "/dan/2022-03-05?x=1"},
      {"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", 404, "<none>"},
      // curl sends UTF-8 raw in a query (and nginx relays it as sent).
      {"GET //?q=\xC5\xBE"
       "ena HTTP/1.1\r\nHost: x\r\n\r\n",
       301,
       "/?q=\xC5\xBE"
       "ena"},
      {"GET /\xC4\x87?q=\xC5\xBE HTTP/1.1\r\nHost: x\r\n\r\n", 404, "<none>"},
      {"HEAD /dan/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, "<none>"},
  };
  std::string pending;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    sendAll(fd, c.request);
    Response r;
    ASSERT_TRUE(readResponse(fd, pending, c.request.starts_with("HEAD"), &r));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r.head, "Location"), c.location);
    if (c.status == 404) {
      EXPECT_EQ(header(r.head, "Content-Length"), "19");
      EXPECT_EQ(header(r.head, "X-Content-Type-Options"), "nosniff");
    }
  }
  close(fd);
  EXPECT_EQ(site.ExitStatus(0ms), -1);  // still serving
  EXPECT_EQ(site.Stderr(), "");         // nothing logged when listening starts
}

TEST(WebTest, TakenPortLogsOneLineAndExitsOne) {
  // Hold the port with a listening socket of our own.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // past earlier TIME_WAITs
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  Site site;
  EXPECT_EQ(site.ExitStatus(10s), 1);
  close(holder);
  // "2022/03/05 21:07:09 " and the message, one line.
  const std::string got = site.Stderr();
  const std::string message = "listen tcp 127.0.0.1:8080: bind: address already in use\n";
  ASSERT_EQ(got.size(), 20 + message.size()) << got;
  EXPECT_EQ(got.substr(20), message);
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  for (size_t i = 0; i < shape.size(); ++i) {
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(got[i])) != 0
                                : got[i] == shape[i])
        << got;
  }
}

TEST(WebTest, ServesThePassedSocketAndExitsOneWhenAcceptingFails) {
  // A listening socket on a port other than 8080, as systemd would pass it.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t size = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
  const uint16_t port = ntohs(a.sin_port);
  Site site(MinimalHome, listener);
  int fd = -1;
  for (int i = 0; i < 250 && fd < 0; ++i) {
    fd = connectTo(port);
    if (fd < 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(fd, 0);
  std::string pending;
  sendAll(fd, "GET /no/such/page HTTP/1.1\r\nHost: x\r\n\r\n");
  Response r;
  ASSERT_TRUE(readResponse(fd, pending, false, &r));
  EXPECT_EQ(r.status, 404);
  close(fd);
  EXPECT_EQ(connectTo(8080), -1);  // it bound nothing of its own

  // Accepting on a socket shut down under it fails for good: one line, exit status 1.
  ASSERT_EQ(shutdown(listener, SHUT_RD), 0);
  EXPECT_EQ(site.ExitStatus(10s), 1);
  close(listener);
  const std::string got = site.Stderr();
  const std::string message =
      "accept tcp 127.0.0.1:" + std::to_string(port) + ": accept: invalid argument\n";
  ASSERT_GE(got.size(), 20u) << got;
  EXPECT_EQ(got.substr(20), message);
}

TEST(WebTest, UnusableTemplateSetLogsOneLineAndExitsBeforeListening) {
  Site site("{{define \"homeHTML\"}}\n<p>{{.title}</p>{{end}}");
  EXPECT_EQ(site.ExitStatus(10s), 1);
  const std::string got = site.Stderr();
  ASSERT_GT(got.size(), 20u) << got;
  EXPECT_EQ(got.find('\n'), got.size() - 1) << got;  // one line
  EXPECT_NE(got.find("web/tpl/home.html:2"), std::string::npos) << got;
  EXPECT_LT(connectTo(8080), 0);  // nothing listened
}

// Sets the descriptor limit, soft and hard, so that the site cannot raise it.
std::function<void()> descriptorLimit(rlim_t n) {
  return [n] {
    const rlimit limit{n, n};
    setrlimit(RLIMIT_NOFILE, &limit);
  };
}

// Puts the child in a pids cgroup allowing `n` tasks (the cgroup v1 controller), or returns
// an empty function when this machine has none we may write.
std::function<void()> taskLimit(int n) {
  const std::filesystem::path group =
      "/sys/fs/cgroup/pids/davnopis-web-test-" + std::to_string(getpid()) + "-" + std::to_string(n);
  std::error_code ec;
  std::filesystem::create_directory(group, ec);
  if (ec || !(std::ofstream(group / "pids.max") << n)) return {};
  return [group] { std::ofstream(group / "cgroup.procs") << getpid(); };
}

TEST(WebTest, StartUpShortOfDescriptorsOrTasksLogsOneLineAndExitsOne) {
  struct Case {
    std::string name;
    std::function<void()> limit;
    std::string says;  // a part of the line
  };
  std::vector<Case> cases = {
      {"16 descriptors", descriptorLimit(16), "the descriptor limit (RLIMIT_NOFILE) of 16 "},
      {"32 descriptors", descriptorLimit(32), "the descriptor limit (RLIMIT_NOFILE) of 32 "},
      // Once enough to start, though only for a connection or two.
      {"100 descriptors", descriptorLimit(100), "the descriptor limit (RLIMIT_NOFILE) of 100 "},
  };
  // The site's tasks: itself, two log writers, the resolver, the threads for large pages (half
  // the cores), the signal thread and the server's threads (one per core beyond its own). One
  // short of each kind fails it.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int large = std::max(1, cores / 2);
  const int tasks[] = {2, 3, 4, 4 + large, 4 + large + cores - 1};
  for (int n : tasks) {
    if (auto limit = taskLimit(n)) {
      cases.push_back({std::to_string(n) + " tasks",
                       [limit] {
                         limit();
                         // LeakSanitizer needs a thread of its own at exit.
                         setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
                       },
                       "unavailable"});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(MinimalHome, -1, c.limit);
    EXPECT_EQ(site.ExitStatus(10s), 1);
    const std::string got = site.Stderr();
    EXPECT_EQ(got.find('\n'), got.size() - 1) << got;  // one line
    EXPECT_NE(got.find(c.says), std::string::npos) << got;
  }
  for (int n : tasks) {
    std::filesystem::remove("/sys/fs/cgroup/pids/davnopis-web-test-" + std::to_string(getpid()) +
                            "-" + std::to_string(n));
  }
}

// Where the site's descriptor `fd` points.
std::string descriptorTarget(pid_t pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd),
                                       ec)
      .string();
}

TEST(WebTest, ClosedStandardDescriptorsAreFilledWithDevNull) {
  Site site(MinimalHome, -1, [] {
    close(0);
    close(1);
    close(2);
  });
  const int fd = connectWhenUp();
  ASSERT_GE(fd, 0);
  std::string pending;
  sendAll(fd, "GET /no/such/page HTTP/1.1\r\nHost: x\r\n\r\n");
  Response r;
  ASSERT_TRUE(readResponse(fd, pending, false, &r));
  EXPECT_EQ(r.status, 404);
  close(fd);
  for (int i = 0; i <= 2; ++i) EXPECT_EQ(descriptorTarget(site.pid(), i), "/dev/null") << i;
}

TEST(WebTest, SignalsStopAsOperatorsExpect) {
  // HUP stops gracefully, as TERM and INT do.
  for (int signal : {SIGHUP, SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Site site;
    const int fd = connectWhenUp();
    ASSERT_GE(fd, 0);
    close(fd);
    kill(site.pid(), signal);
    EXPECT_EQ(site.ExitStatus(10s), 0);
    EXPECT_EQ(site.Stderr(), "");
  }

  // The user signals change nothing.
  {
    Site site;
    const int fd = connectWhenUp();
    ASSERT_GE(fd, 0);
    kill(site.pid(), SIGUSR1);
    kill(site.pid(), SIGUSR2);
    std::string pending;
    sendAll(fd, "GET /after/the/signals HTTP/1.1\r\nHost: x\r\n\r\n");
    Response r;
    ASSERT_TRUE(readResponse(fd, pending, false, &r));
    EXPECT_EQ(r.status, 404);
    close(fd);
    EXPECT_EQ(site.ExitStatus(0ms), -1);
  }

  // A second stop signal drops what is in flight: the stop was not clean, so the status says so.
  {
    Site site;
    const int fd = connectWhenUp();
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET / HTTP/1.1\r\n");  // a request under way keeps the graceful stop waiting
    kill(site.pid(), SIGTERM);
    // Stopping once the door is closed.
    for (int i = 0, probe; i < 250 && (probe = connectTo(8080)) >= 0; ++i) {
      close(probe);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(site.ExitStatus(0ms), -1) << "stopped before the second signal";
    kill(site.pid(), SIGTERM);
    EXPECT_EQ(site.ExitStatus(10s), 1);
    close(fd);
    const std::string got = site.Stderr();
    ASSERT_GT(got.size(), 20u) << got;
    EXPECT_EQ(got.substr(20), "stopped at once by a second signal: requests in flight dropped\n");
  }
}

TEST(WebTest, PassedSocketOnEveryAddressIsRefused) {
  // What a unit's "ListenStream=8080" passes.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t size = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
  Site site(MinimalHome, listener);
  EXPECT_EQ(site.ExitStatus(10s), 1);
  close(listener);
  const std::string got = site.Stderr();
  ASSERT_GT(got.size(), 20u) << got;
  EXPECT_EQ(got.substr(20), "listen: socket from systemd (fd 3) on 0.0.0.0:" +
                                std::to_string(ntohs(a.sin_port)) + ": not a loopback address\n");
}

}  // namespace
