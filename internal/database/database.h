// The site's database: the fixed connection values, the database password setting and
// Connect, which makes the handle of one request.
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

// A new handle on the site's database for one request, with the password setting; touches no
// network (it connects at its first statement, and destroying it ends the connection). Not
// shared between requests. Fails only when the password setting could not be loaded.
base::Result<std::unique_ptr<pg::Conn>> Connect();

}  // namespace database
