// The store's connection: the fixed connection values, the database password setting and
// Connect, which makes a handle for one request.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/pg/pg.h"

namespace database {

inline constexpr int port = 5432;

// Reads the password setting once (later calls return the first outcome): the file named by
// DAVNOPIS_DB_PASSWORD_FILE with one trailing line end dropped, else DAVNOPIS_DB_PASSWORD, else
// the empty password; and PGCONNECT_TIMEOUT (whole seconds) as the bound on connecting. The
// error names the file or variable, never the password.
base::Error LoadPasswordSetting();

// What LoadPasswordSetting reads, read now and not kept: the password, or the error.
base::Result<std::string> ReadPasswordSetting();

// The connection string for `password`:
// "host=localhost port=5432 user=novarium password='…' dbname=zorevovazez sslmode=disable",
// the password quoted so that it reads back unchanged. Never log or show the result.
std::string PsqlInfo(std::string_view password);

// One request's database handle. It connects at its first statement; destroying it ends the
// connection. Not shared between requests.
class Store {
 public:
  Store(std::string psqlInfo, pg::Options options) : conn_(std::move(psqlInfo), options) {}
  pg::Conn& conn() { return conn_; }

 private:
  pg::Conn conn_;
};

// A new handle for the password setting; touches no network. Fails only when the password
// setting could not be loaded.
base::Result<std::unique_ptr<Store>> Connect();

}  // namespace database
