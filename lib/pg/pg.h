// A PostgreSQL protocol-3 client on Asio: a lazily connecting handle that runs each statement as
// one write (extended query, text arguments and results) and reads typed columns from the rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/asio/asio.h"
#include "lib/base/error.h"
#include "lib/base/time.h"

namespace pg {

// The error text of a statement that returned no row where one was wanted.
inline constexpr std::string_view NoRowsText = "sql: no rows in result set";

// `value` for a keyword/value connection string: between single quotes, each "'" and "\"
// escaped by a "\", so that any value reads back unchanged.
std::string QuoteConnValue(std::string_view value);

// True when `err` is the no-row error.
bool IsNoRows(const base::Error& err);

// Where a statement failed. Reaching the server, logging in and parsing the statement all count
// as Prepare; binding its arguments, running it and reading its rows count as Run.
enum class Phase { None, Prepare, Run };

// The column types the client reads by OID.
enum class ColumnType { Other, Int, Text, TimestampTz, Timestamp };

struct Column {
  std::string name;
  uint32_t typeOID = 0;
  ColumnType type = ColumnType::Other;
};

// The rows of one statement, held in memory, with a cursor that starts before the first row.
// Reads name the column in their error text; a NULL, another type or an unreadable value fails.
class Rows {
 public:
  // Moves to the next row; false when no row is left.
  bool Next();
  size_t size() const { return rows_.size(); }
  const std::vector<Column>& columns() const { return columns_; }

  // int2, int4 and int8 columns.
  base::Result<int64_t> Int(size_t column) const;
  // text, varchar and bpchar columns, unchanged.
  base::Result<std::string> Text(size_t column) const;
  // timestamptz with the offset the server sent; timestamp as its reading with offset zero.
  base::Result<base::Instant> Time(size_t column) const;

  // Appends one DataRow message body (for the client itself and its tests).
  void AddRowForClient(std::string dataRow) { rows_.push_back(std::move(dataRow)); }
  void SetColumnsForClient(std::vector<Column> columns) { columns_ = std::move(columns); }

 private:
  // The raw bytes of a field, or nullopt for NULL; an error for a bad column or message.
  base::Result<std::optional<std::string_view>> field(size_t column) const;
  base::Error columnError(size_t column, std::string_view what) const;

  std::vector<Column> columns_;
  std::vector<std::string> rows_;  // DataRow bodies
  size_t next_ = 0;                // index of the row Next() moves to
};

// The outcome of one statement. On failure `rows` holds the rows that arrived before it.
struct QueryResult {
  Rows rows;
  base::Error error;
  Phase failedAt = Phase::None;
  std::string sqlState;  // the server's SQLSTATE when the server refused, e.g. "22021"
};

struct ConnParams;

// Settings that the connection string does not carry.
struct Options {
  // Bounds name resolution, connecting and logging in together; zero waits as long as it takes.
  // A connect_timeout in the connection string wins.
  std::chrono::milliseconds connectTimeout{0};
};

// A database handle. Making it touches nothing; the first statement parses the connection
// string, connects on the caller's executor and logs in, and every later statement runs on that
// one connection. A failed connection attempt is reported by each statement that needs it.
// Destroying the handle sends Terminate and closes the socket. One statement at a time.
class Conn {
 public:
  explicit Conn(std::string connString, Options options = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs `sql` with `args` as text arguments (Parse, Bind, Describe, Execute, Sync in one
  // write) and reads its whole result up to ReadyForQuery.
  asio::awaitable<QueryResult> Query(std::string sql, std::vector<std::string> args);

  // Whether a server connection is open now.
  bool connected() const { return socket_.has_value() && socket_->is_open() && ready_; }

 private:
  asio::awaitable<base::Error> connectBounded();
  asio::awaitable<base::Error> connect(ConnParams params);
  void close();

  std::string connString_;
  Options options_;
  std::optional<asio::ip::tcp::socket> socket_;
  std::string in_;    // bytes read and not yet consumed
  size_t inPos_ = 0;  // start of the unconsumed bytes in `in_`
  bool ready_ = false;
  bool tried_ = false;  // a connection attempt was made
  base::Error connectError_;

  friend class Reader;
};

// How many times this process derived a SCRAM salted password (PBKDF2); for tests.
uint64_t ScramDerivations();

}  // namespace pg
