#include "internal/database/database.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace database {
namespace {

struct Settings {
  std::string password;
  pg::Options options;
  base::Error error;
};

Settings readSettings() {
  Settings s;
  if (const char* path = std::getenv("DAVNOPIS_DB_PASSWORD_FILE"); path && *path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    if (file) content << file.rdbuf();
    if (!file || file.bad()) {
      s.error = base::Error::Failure(fmt::format("database password file {}: {}", path,
                                                 std::strerror(errno ? errno : EIO)));
      return s;
    }
    s.password = content.str();
    if (s.password.ends_with("\r\n")) {
      s.password.resize(s.password.size() - 2);
    } else if (s.password.ends_with('\n')) {
      s.password.pop_back();
    }
  } else if (const char* pw = std::getenv("DAVNOPIS_DB_PASSWORD")) {
    s.password = pw;
  }
  if (const char* t = std::getenv("PGCONNECT_TIMEOUT"); t && *t) {
    int seconds = 0;
    const char* end = t + std::strlen(t);
    auto [ptr, ec] = std::from_chars(t, end, seconds);
    if (ec != std::errc() || ptr != end) {
      s.error = base::Error::Failure("PGCONNECT_TIMEOUT is not a whole number of seconds");
      return s;
    }
    if (seconds > 0) s.options.connectTimeout = std::chrono::seconds(seconds);
  }
  return s;
}

const Settings& settings() {
  static const Settings s = readSettings();
  return s;
}

}  // namespace

base::Error LoadPasswordSetting() { return settings().error; }

std::string PsqlInfo(std::string_view password) {
  return fmt::format("host={} port={} user={} password={} dbname={} sslmode=disable", "localhost",
                     port, "novarium", pg::QuoteConnValue(password), "zorevovazez");
}

base::Result<std::unique_ptr<Store>> Connect() {
  const Settings& s = settings();
  if (!s.error.ok()) return {nullptr, s.error};
  return {std::make_unique<Store>(PsqlInfo(s.password), s.options), {}};
}

}  // namespace database
