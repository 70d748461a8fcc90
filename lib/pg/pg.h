// A PostgreSQL protocol-3 client on Asio: a lazily connecting handle that runs each statement as
// one write (extended query, text arguments and results) and reads typed columns from the rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/asio/asio.h"
#include "lib/base/error.h"
#include "lib/base/time.h"

namespace pg {

// The text of the no-row error.
inline constexpr std::string_view NoRowsText = "sql: no rows in result set";

// The error of a statement that returned no row where one was wanted: code NotFound, text
// NoRowsText.
base::Error NoRows();

// `value` for a keyword/value connection string: between single quotes, each "'" and "\"
// escaped by a "\", so that any value reads back unchanged.
std::string QuoteConnValue(std::string_view value);

// True when `err` is the no-row error, told by its code.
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

class Session;

// One row of a result, read column by column. Reads name the column in their error text; a
// NULL, another type or an unreadable value fails. A Row is valid only during the RowSink call
// it is handed to.
class Row {
 public:
  // int2, int4 and int8 columns.
  base::Result<int64_t> Int(size_t column) const;
  // text, varchar and bpchar columns, unchanged.
  base::Result<std::string> Text(size_t column) const;
  // timestamptz with the offset the server sent; timestamp as its reading with offset zero.
  base::Result<base::Instant> Time(size_t column) const;

 private:
  friend class Session;
  Row(const std::vector<Column>* columns, std::string_view dataRow)
      : columns_(columns), body_(dataRow) {}

  // The raw bytes of a field, or nullopt for NULL; an error for a bad column or message.
  base::Result<std::optional<std::string_view>> field(size_t column) const;
  base::Error columnError(size_t column, std::string_view what) const;

  const std::vector<Column>* columns_ = nullptr;
  std::string_view body_;  // the DataRow body
  // Where the field after the last one read starts, so that reading in order is one pass.
  mutable size_t nextField_ = 0;
  mutable size_t nextAt_ = 2;
};

// The outcome of one statement.
struct QueryResult {
  base::Error error;
  Phase failedAt = Phase::None;
  std::string sqlState;  // the server's SQLSTATE when the server refused, e.g. "22021"
};

// Takes each row of a result as it arrives, so that a large result is never held whole. An
// error stops the calls: the statement's result is then that error, and its remaining rows are
// read and dropped so that the connection stays usable.
using RowSink = std::function<base::Error(const Row&)>;

// Lets a statement wait between rows, for memory say: before a row of `rowBytes` bytes (as
// sent) reaches the sink, `ready` says whether it may; when it may not, the handle awaits `wait`
// and then hands the row on. The server's further rows stay unread meanwhile. An error from
// `wait` is the statement's error and ends the connection at once, as the caller's
// cancellation does (the rest of the rows is not worth reading).
struct RowGate {
  std::function<bool(size_t rowBytes)> ready;
  std::function<asio::awaitable<base::Error>(size_t rowBytes)> wait;
};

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
//
// A statement has no deadline while the server is alive: TCP keep-alive and a user time-out on
// the socket find a peer that is gone. Every operation honours the awaiting coroutine's
// cancellation: a cancelled handle closes its connection at once, asks the server (on a new
// connection, with the backend's key) to cancel a statement still running, and fails this and
// every later statement.
class Conn {
 public:
  explicit Conn(std::string connString, Options options = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs `sql` with `args` as text arguments (Parse, Bind, Describe, Execute, Sync in one
  // write) and reads its whole result up to ReadyForQuery, handing each row to `sink` as it
  // arrives; an empty sink drops them.
  asio::awaitable<QueryResult> Query(std::string sql, std::vector<std::string> args, RowSink sink);
  // The same, each row passing `gate` before it reaches `sink`.
  asio::awaitable<QueryResult> Query(std::string sql, std::vector<std::string> args, RowSink sink,
                                     RowGate gate);

  // Whether a server connection is open now.
  bool connected() const;

 private:
  std::unique_ptr<Session> session_;  // the socket and the protocol state (pg.cpp)
};

// Starts the one thread that resolves host names for every handle, so that a page never needs
// a thread made for it (a shortage of threads then fails nothing but the start). Call once,
// before serving; without it each executor's own resolver makes a thread at its first lookup.
// Fails, with the reason, when the thread cannot be made.
base::Error StartResolver();

}  // namespace pg
