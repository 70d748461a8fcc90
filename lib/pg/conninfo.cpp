/*
 * Turns a keyword/value string into a ConnParams in one left-to-right pass, and quotes single
 * values for such a string. ParseConnString cuts out a key and its unescaped value, then hands
 * both to setValue, which checks the value and stores it in the matching field. The first bad pair
 * ends the parse, and the caller then gets default parameters beside the error. A repeated keyword
 * overwrites the earlier value.
 */
#include "lib/pg/conninfo.h"

#include <charconv>
#include <cstdlib>

#include "lib/base/ascii.h"

namespace pg {
namespace {

// libpq splits a connection string where C's isspace does.
void skipSpace(std::string_view text, size_t& i) {
  while (i < text.size() && base::IsCSpace(text[i])) ++i;
}

base::Error setValue(ConnParams& p, std::string_view key, std::string value) {
  if (key == "host") {
    if (!value.empty() && value[0] == '/') {
      return base::Error::Failure("host: unix-domain sockets are not supported");
    }
    p.host = std::move(value);
  } else if (key == "port") {
    int port = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    // from_chars stops at the first character it cannot use: "54x" yields 54 with `end` on the x,
    // so only the end check rejects it. Empty or overflowing text sets `ec`.
    if (ec != std::errc() || end != value.data() + value.size() || port < 1 || port > 65535) {
      return base::Error::Failure("invalid port number: \"" + value + "\"");
    }
    // Kept as text; Session::resolve converts it again into a uint16_t and relies on the range
    // checked here.
    p.port = std::move(value);
  } else if (key == "user") {
    p.user = std::move(value);
  } else if (key == "password") {
    p.password = std::move(value);
  } else if (key == "dbname") {
    p.dbname = std::move(value);
  } else if (key == "application_name") {
    p.applicationName = std::move(value);
  } else if (key == "connect_timeout") {
    int seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // Zero passes, and Session::open then falls back on the timeout in its Options.
    if (ec != std::errc() || end != value.data() + value.size() || seconds < 0) {
      return base::Error::Failure("invalid connect_timeout value: \"" + value + "\"");
    }
    p.connectTimeout = std::chrono::seconds(seconds);
  } else if (key == "sslmode") {
    // This client speaks plain TCP only; a mode that insists on TLS must not be downgraded.
    if (value != "disable" && value != "allow" && value != "prefer") {
      return base::Error::Failure("sslmode value \"" + value +
                                  "\" needs TLS, which this client does not speak");
    }
  } else {
    return base::Error::Failure("invalid connection option \"" + std::string(key) + "\"");
  }
  return {};
}

}  // namespace

base::Result<ConnParams> ParseConnString(std::string_view text) {
  ConnParams p;
  size_t i = 0;
  for (;;) {
    skipSpace(text, i);
    if (i == text.size()) break;
    const size_t keyStart = i;
    while (i < text.size() && text[i] != '=' && !base::IsCSpace(text[i])) ++i;
    // Text starting with "=" gives an empty key, which setValue refuses as an unknown option.
    const std::string_view key = text.substr(keyStart, i - keyStart);
    skipSpace(text, i);
    if (i == text.size() || text[i] != '=') {
      // The word may be a piece of a badly quoted password, so it is not shown.
      return {{}, base::Error::Failure("missing \"=\" after a keyword in connection info string")};
    }
    ++i;
    // Because space is skipped here, "user= dbname=x" sets user to "dbname=x"; an empty value
    // before another pair must be written ''.
    skipSpace(text, i);
    std::string value;
    if (i < text.size() && text[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i++];
        if (c == '\'') {
          closed = true;
          break;
        }
        if (c == '\\' && i < text.size()) {
          value.push_back(text[i++]);
        } else {
          value.push_back(c);
        }
      }
      // Running out of text also ends the loop, so `closed` tells the two exits apart.
      if (!closed) {
        return {{}, base::Error::Failure("unterminated quoted string in connection info string")};
      }
    } else {
      while (i < text.size() && !base::IsCSpace(text[i])) {
        const char c = text[i++];
        // A backslash that ends the text has nothing to escape and is kept as itself.
        if (c == '\\' && i < text.size()) {
          value.push_back(text[i++]);
        } else {
          value.push_back(c);
        }
      }
    }
    if (base::Error err = setValue(p, key, std::move(value)); !err.ok()) return {{}, err};
  }
  return {std::move(p), {}};
}

std::string QuoteConnValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    // Inside quotes only these two characters are special to the parser, so white space and "=" go
    // through as they are.
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace pg
