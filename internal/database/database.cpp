/*
 * Turns environment variables into a password and connect options, and those into database
 * handles. readSettings gathers them, and settings keeps the first outcome, good or bad, for the
 * rest of the process. LoadPasswordSetting and Connect share that kept value, so whichever runs
 * first does the reading. ReadPasswordSetting itself goes back to the environment at each call.
 */
#include "internal/database/database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace database {
namespace {

struct Settings {
  std::string password;
  pg::Options options;
  base::Error error;
};

Settings readSettings() {
  Settings s;
  auto [password, err] = ReadPasswordSetting();
  if (!err.ok()) {
    s.error = err;
    return s;
  }
  s.password = std::move(password);
  if (const char* t = std::getenv("PGCONNECT_TIMEOUT"); t && *t) {
    int seconds = 0;
    const char* end = t + std::strlen(t);
    auto [ptr, ec] = std::from_chars(t, end, seconds);
    // from_chars stops at the first character it can't use, so "10s" leaves ptr short of end and
    // is refused, as is a number too large for int.
    if (ec != std::errc() || ptr != end) {
      s.error = base::Error::Failure("PGCONNECT_TIMEOUT is not a whole number of seconds");
      return s;
    }
    // Zero or a negative number leaves the timeout that pg::Options starts with.
    if (seconds > 0) s.options.connectTimeout = std::chrono::seconds(seconds);
  }
  return s;
}

const Settings& settings() {
  static const Settings s = readSettings();
  return s;
}

}  // namespace

base::Result<std::string> ReadPasswordSetting() {
  if (const char* path = std::getenv("DAVNOPIS_DB_PASSWORD_FILE"); path && *path) {
    auto failed = [path] {
      return base::Error::Failure(
          fmt::format("database password file {}: {}", path, std::strerror(errno)));
    };
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {{}, failed()};
    std::string password;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Built before close, which may overwrite the errno that the message is made from.
        base::Error err = failed();
        ::close(fd);
        return {{}, err};
      }
      if (n == 0) break;
      password.append(buf, size_t(n));
    }
    ::close(fd);
    // The longer ending is tested first, or "\r\n" would leave a stray "\r".
    if (password.ends_with("\r\n")) {
      password.resize(password.size() - 2);
    } else if (password.ends_with('\n')) {
      password.pop_back();
    }
    return {std::move(password), {}};
  }
  if (const char* pw = std::getenv("DAVNOPIS_DB_PASSWORD")) return {pw, {}};
  return {"", {}};
}

base::Error LoadPasswordSetting() { return settings().error; }

std::string PsqlInfo(std::string_view password) {
  return fmt::format("host={} port={} user={} password={} dbname={} sslmode=disable", "localhost",
                     port, "novarium", pg::QuoteConnValue(password), "zorevovazez");
}

base::Result<std::unique_ptr<pg::Conn>> Connect() {
  const Settings& s = settings();
  if (!s.error.ok()) return {nullptr, s.error};
  return {std::make_unique<pg::Conn>(PsqlInfo(s.password), s.options), {}};
}

}  // namespace database
