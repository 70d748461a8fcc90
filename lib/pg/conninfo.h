// The keyword/value connection string: parsing it, and quoting a value so it reads back unchanged.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/pg/pg.h"

namespace pg {

struct ConnParams {
  std::string host = "localhost";
  std::string port = "5432";
  std::string user;
  std::string password;
  std::string dbname;  // empty: the user name
  std::string applicationName;
  std::chrono::seconds connectTimeout{0};  // zero: none
};

// Parses "host=localhost port=5432 password='it\'s'": pairs separated by white space, white
// space allowed around "=", values single-quoted or bare, "\" escaping the next character in
// both. An unknown keyword, a missing "=", an unterminated quote, a bad port or connect_timeout
// or an sslmode that needs TLS fails. The error text never holds the password: it names the
// keyword, and quotes only the value of port, connect_timeout or sslmode.
base::Result<ConnParams> ParseConnString(std::string_view text);

}  // namespace pg
