// Reading typed columns out of DataRow bodies.
#include <charconv>

#include "lib/pg/pg.h"
#include "lib/pg/timestamp.h"
#include "lib/pg/wire.h"

namespace pg {

// Falls back to the index as the name, since field() also calls this for a column that does not
// exist.
base::Error Row::columnError(size_t column, std::string_view what) const {
  std::string name = column < columns_->size() ? (*columns_)[column].name : std::to_string(column);
  return base::Error::Failure("read column \"" + name + "\": " + std::string(what));
}

base::Result<std::optional<std::string_view>> Row::field(size_t column) const {
  if (column >= columns_->size()) return {{}, columnError(column, "no such column")};
  // Updates nextField_ and nextAt_, so reading columns in ascending order walks the body once
  // instead of from the start each time.
  auto [value, err] = wire::DataRowFieldFrom(body_, column, nextField_, nextAt_);
  if (!err.ok()) return {{}, columnError(column, err.text())};
  // NULL is an error here, so the typed readers below may dereference the value once err is ok.
  if (!value) return {{}, columnError(column, "NULL value")};
  return {value, {}};
}

base::Result<int64_t> Row::Int(size_t column) const {
  auto [value, err] = field(column);
  if (!err.ok()) return {0, err};
  // In range, because field() has already checked the index.
  const Column& c = (*columns_)[column];
  if (c.type != ColumnType::Int) {
    return {0,
            columnError(column, "type " + std::to_string(c.typeOID) + " is not an integer type")};
  }
  int64_t v = 0;
  const char* end = value->data() + value->size();
  auto [ptr, ec] = std::from_chars(value->data(), end, v);
  // from_chars stops at the first character that is not a digit, so "12a" parses as 12 with ptr
  // short of end and is refused; a value beyond 64 bits sets ec.
  if (ec != std::errc() || ptr != end) return {0, columnError(column, "not an integer")};
  return {v, {}};
}

base::Result<std::string> Row::Text(size_t column) const {
  auto [value, err] = field(column);
  if (!err.ok()) return {{}, err};
  const Column& c = (*columns_)[column];
  if (c.type != ColumnType::Text) {
    return {{}, columnError(column, "type " + std::to_string(c.typeOID) + " is not a text type")};
  }
  // Copied, since the view points into the row's body_.
  return {std::string(*value), {}};
}

base::Result<base::Instant> Row::Time(size_t column) const {
  auto [value, err] = field(column);
  if (!err.ok()) return {{}, err};
  const Column& c = (*columns_)[column];
  if (c.type != ColumnType::TimestampTz && c.type != ColumnType::Timestamp) {
    return {{},
            columnError(column, "type " + std::to_string(c.typeOID) + " is not a timestamp type")};
  }
  auto [t, terr] =
      c.type == ColumnType::TimestampTz ? ParseTimestampTz(*value) : ParseTimestamp(*value);
  if (!terr.ok()) return {{}, columnError(column, terr.text())};
  return {t, {}};
}

}  // namespace pg
