/*
 * Fills a Listening with an acceptor that is already listening, either by adopting the descriptor
 * announced in the LISTEN_ environment variables or by opening, binding and listening itself. Open
 * tries adoption first when the option is set, and goes on to bind only when the environment
 * offers this process nothing; a bad offer ends in an error. Both paths build a local acceptor and
 * move it into the result once their checks have passed, so a failed call hands none over.
 * RefuseNewConnections works later on such an acceptor, by attaching a packet filter to its
 * socket.
 */
#include "lib/httpd/listener.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace httpd::listener {
namespace {

using asio::ip::tcp;
using boost::system::error_code;

// The first descriptor systemd passes.
constexpr int SystemdFirstFd = 3;

// The whole text must be one decimal number: "12" passes, "12x" fails because parsing stops before
// the end. Null, empty and overflowing text fail too. On false *out may still have changed ("12x"
// leaves 12 in it), so callers must not use it.
bool parseNumber(const char* text, long* out) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, *out);
  return ec == std::errc() && ptr == end;
}

// A failed query gives -1, which equals none of the values the caller compares with, so it counts
// as a mismatch.
int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (getsockopt(fd, level, name, &value, &size) != 0) return -1;
  return value;
}

// How many sockets systemd passed to this process: 0 when the environment is not for us.
// Returns -1 when it names us but is malformed.
long passedSockets() {
  long pid = 0;
  if (!parseNumber(std::getenv("LISTEN_PID"), &pid) || pid != getpid()) return 0;
  long count = 0;
  if (!parseNumber(std::getenv("LISTEN_FDS"), &count) || count < 0) return -1;
  return count;
}

bool isLoopback(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

// An empty return with *taken false means there was nothing to adopt and the caller should bind;
// with *taken true, out is filled. Once the environment names this process, failures are returned
// as errors instead of falling through to a bind.
std::string takeSystemdSocket(asio::io_context& context, Listening* out, bool* taken) {
  *taken = false;
  const long count = passedSockets();
  if (count == 0) return {};
  // Children must not take the sockets for theirs.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (count < 0) return "listen: socket from systemd: malformed LISTEN_FDS";
  if (count != 1) {
    return fmt::format("listen: systemd passed {} sockets; the site serves one", count);
  }
  const int fd = SystemdFirstFd;
  const std::string notOne =
      fmt::format("listen: socket from systemd (fd {}): not a listening TCP socket", fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return notOne;
  // The family is kept for assign below, which must be told the protocol the descriptor was
  // created with.
  const int domain = intOption(fd, SOL_SOCKET, SO_DOMAIN);
  if ((domain != AF_INET && domain != AF_INET6) ||
      intOption(fd, SOL_SOCKET, SO_TYPE) != SOCK_STREAM ||
      intOption(fd, SOL_SOCKET, SO_PROTOCOL) != IPPROTO_TCP ||
      intOption(fd, SOL_SOCKET, SO_ACCEPTCONN) != 1) {
    return notOne;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  tcp::acceptor acceptor(context);
  error_code ec;
  acceptor.assign(domain == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) return notOne + ": " + ErrorText(ec);
  // From here the local acceptor owns the descriptor, so the error returns below close it.
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return notOne + ": " + ErrorText(ec);
  // A plain-HTTP site reached through nginx or from the host: a unit that listens on every
  // interface is a mistake to report, not to serve.
  if (!isLoopback(local.address())) {
    return fmt::format("listen: socket from systemd (fd {}) on {}: not a loopback address", fd,
                       EndpointText(local));
  }
  out->where = EndpointText(local);
  out->acceptor.emplace(std::move(acceptor));
  out->fromSystemd = true;
  *taken = true;
  return {};
}

}  // namespace

std::string EndpointText(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

std::string ErrorText(const error_code& ec) {
  std::string text = ec.category() == boost::system::system_category() ||
                             ec.category() == asio::error::get_system_category()
                         ? std::string(std::strerror(ec.value()))
                         : ec.message();
  // Lowers a leading capital unless a second one follows: "Address already in use" becomes
  // "address already in use", while a text opening with an acronym stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] + 32);
  }
  return text;
}

std::string Open(const Options& options, asio::io_context& context, Listening* out) {
  if (options.systemdSocket) {
    bool taken = false;
    if (std::string err = takeSystemdSocket(context, out, &taken); !err.empty()) return err;
    if (taken) return {};
  }
  out->where = fmt::format("{}:{}", options.address, options.port);
  const std::string where = "listen tcp " + out->where;
  error_code ec;
  // This parses numeric addresses only and asks no resolver, so "localhost" ends in the error
  // below.
  const auto address = asio::ip::make_address(options.address, ec);
  if (ec) return fmt::format("{}: lookup {}: no such host", where, options.address);
  const tcp::endpoint endpoint(address, options.port);
  tcp::acceptor acceptor(context);
  if (acceptor.open(endpoint.protocol(), ec); ec) return where + ": socket: " + ErrorText(ec);
  // Must come before bind, which is where the option takes effect; without it a restart can fail
  // while old connections linger in TIME_WAIT.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    return where + ": setsockopt: " + ErrorText(ec);
  }
  if (acceptor.bind(endpoint, ec); ec) return where + ": bind: " + ErrorText(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return where + ": listen: " + ErrorText(ec);
  }
  // With port 0 the kernel picks the port during binding, so the real one can only be read back
  // now.
  if (options.port == 0) {
    out->where = fmt::format("{}:{}", options.address, acceptor.local_endpoint(ec).port());
  }
  out->acceptor.emplace(std::move(acceptor));
  out->fromSystemd = false;
  return {};
}

bool RefuseNewConnections(tcp::acceptor& acceptor) {
  // A socket filter sees a listener's packets from the TCP header on: drop those with SYN
  // set (byte 13, bit 0x02), keep the handshakes' final ACKs.
  sock_filter code[] = {
      {BPF_LD | BPF_B | BPF_ABS, 0, 0, 13},
      {BPF_JMP | BPF_JSET | BPF_K, 0, 1, 0x02},
      {BPF_RET | BPF_K, 0, 0, 0},
      {BPF_RET | BPF_K, 0, 0, 0xffffffff},
  };
  // Jump offsets count from the next instruction: flags 0x02 (SYN) match and fall into the return
  // of 0, which drops the packet; flags 0x10 (ACK) skip one and reach the return that keeps all of
  // it. The kernel copies the program, so the local array may go away afterwards.
  sock_fprog program{sizeof code / sizeof code[0], code};
  return setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_ATTACH_FILTER, &program,
                    sizeof program) == 0;
}

}  // namespace httpd::listener
