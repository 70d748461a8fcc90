/*
 * Finds addresses for a host name from local sources, and starts the one thread for the lookups
 * these cannot answer. LocalAddresses tries the name as a literal address, then checks the order
 * in nsswitch.conf, then scans /etc/hosts; an empty result leaves the name to AsyncResolve on
 * Context(). The two parsers take text rather than paths, so they run without touching the disk.
 * StartResolver must succeed before Context() gives anything but null.
 */
#include "lib/pg/resolver.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "lib/base/ascii.h"
#include "lib/pg/pg.h"

namespace pg {
namespace {

// Set by StartResolver. The release store pairs with the acquire loads, so a thread that sees the
// pointer also sees a finished io_context.
std::atomic<asio::io_context*> context{nullptr};

// The blank-separated words of one line, up to a "#".
std::vector<std::string_view> words(std::string_view line) {
  if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && base::IsBlank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !base::IsBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename F>
void eachLine(std::string_view text, F f) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    f(text.substr(0, end));
    // Needed for a last line without a newline: end + 1 would wrap to 0, remove nothing and loop
    // forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// A small file's text, or "" when it cannot be read.
std::string readSmallFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > (1u << 20)) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::vector<asio::ip::address> resolver::HostsFileAddresses(std::string_view hostsText,
                                                            std::string_view host) {
  std::vector<asio::ip::address> out;
  eachLine(hostsText, [&](std::string_view line) {
    const std::vector<std::string_view> w = words(line);
    if (w.size() < 2) return;
    bool named = false;
    for (size_t i = 1; i < w.size() && !named; ++i) named = base::EqualFold(w[i], host);
    if (!named) return;
    boost::system::error_code ec;
    // The error_code overload makes a malformed address skip its line instead of throwing.
    const asio::ip::address a = asio::ip::make_address(std::string(w[0]), ec);
    if (!ec) out.push_back(a);
  });
  return out;
}

bool resolver::HostsFileFirst(std::string_view nsswitchText) {
  bool first = true;
  eachLine(nsswitchText, [&](std::string_view line) {
    const std::vector<std::string_view> w = words(line);
    if (w.empty() || w[0] != "hosts:") return;
    // A later hosts: line overrides an earlier one, and one that names no service counts as false.
    first = w.size() > 1 && w[1] == "files";
  });
  return first;
}

std::vector<asio::ip::address> resolver::LocalAddresses(const std::string& host) {
  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) return {literal};
  // Read once: the order of name services does not change under a running process.
  static const bool hostsFileFirst = HostsFileFirst(readSmallFile("/etc/nsswitch.conf"));
  if (!hostsFileFirst) return {};
  // Unlike nsswitch.conf, read again on each call that gets here, so edits take effect.
  return HostsFileAddresses(readSmallFile("/etc/hosts"), host);
}

asio::io_context* resolver::Context() { return context.load(std::memory_order_acquire); }

base::Error StartResolver() {
  if (context.load(std::memory_order_acquire)) return {};
  // Lives as long as the process: handles on any thread may resolve until the very end.
  asio::io_context* io = nullptr;
  try {
    io = new asio::io_context(1);
    asio::ip::tcp::resolver warm(*io);  // makes the resolver service now, not at a first page
    std::thread([io] {
      // Keeps run() from returning while no lookup is queued.
      auto guard = asio::make_work_guard(*io);
      io->run();
    }).detach();
  } catch (const std::exception& e) {
    // No thread is running here: either new threw and io is null, or a later step threw and
    // nothing else uses io.
    delete io;
    return base::Error::Failure(std::string("start the database name resolver: ") + e.what());
  }
  // Stored last, so a non-null Context() already has its thread.
  context.store(io, std::memory_order_release);
  return {};
}

}  // namespace pg
