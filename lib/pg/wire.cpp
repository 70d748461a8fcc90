/*
 * Encodes messages to the server by appending to a string, and takes the server's bytes apart.
 * Typed messages go through begin and finish, which reserve the length and fill it in once the
 * body is there. On the way in, InBuffer collects bytes, CutMessage takes one message off the
 * front, and the parsers walk its body with the Read functions, which shorten the view they are
 * given. Message bodies and field values are views into the caller's bytes.
 */
#include "lib/pg/wire.h"

#include <algorithm>
#include <cstring>

namespace pg::wire {
namespace {

void putInt32(std::string& out, uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

void putInt16(std::string& out, uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

void putCString(std::string& out, std::string_view s) {
  out.append(s);
  out.push_back('\0');
}

// Starts a typed message; finish() writes its length once the body is in place.
size_t begin(std::string& out, char type) {
  out.push_back(type);
  // Taken after the type byte, because the length does not count it.
  const size_t at = out.size();
  putInt32(out, 0);
  return at;
}

void finish(std::string& out, size_t at) {
  // The length counts its own four bytes, so a message with no body, such as Sync, carries 4.
  const uint32_t len = uint32_t(out.size() - at);
  out[at] = char(len >> 24);
  out[at + 1] = char(len >> 16);
  out[at + 2] = char(len >> 8);
  out[at + 3] = char(len);
}

// Goes through uint8_t, since char may be signed and a byte such as 0xff would spread its sign
// over the higher bits.
uint32_t getUint32(const char* p) {
  return uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 |
         uint32_t(uint8_t(p[2])) << 8 | uint32_t(uint8_t(p[3]));
}

ColumnType typeOf(uint32_t oid) {
  switch (oid) {
    case 20:  // int8
    case 21:  // int2
    case 23:  // int4
      return ColumnType::Int;
    case 25:    // text
    case 1042:  // bpchar
    case 1043:  // varchar
      return ColumnType::Text;
    case 1184:
      return ColumnType::TimestampTz;
    case 1114:
      return ColumnType::Timestamp;
    default:
      return ColumnType::Other;
  }
}

}  // namespace

void AppendStartup(std::string& out, std::string_view user, std::string_view database,
                   std::string_view applicationName) {
  // The startup message has no type byte, so begin() does not fit; finish() needs only the place
  // of the length.
  const size_t at = out.size();
  putInt32(out, 0);
  putInt32(out, 196608);  // protocol 3.0
  putCString(out, "user");
  putCString(out, user);
  putCString(out, "database");
  putCString(out, database);
  putCString(out, "client_encoding");
  putCString(out, "UTF8");
  putCString(out, "DateStyle");
  putCString(out, "ISO");
  if (!applicationName.empty()) {
    putCString(out, "application_name");
    putCString(out, applicationName);
  }
  out.push_back('\0');
  finish(out, at);
}

void AppendPassword(std::string& out, std::string_view password) {
  const size_t at = begin(out, 'p');
  putCString(out, password);
  finish(out, at);
}

void AppendSASLInitial(std::string& out, std::string_view mechanism, std::string_view data) {
  const size_t at = begin(out, 'p');
  putCString(out, mechanism);
  putInt32(out, uint32_t(data.size()));
  out.append(data);
  finish(out, at);
}

void AppendSASLResponse(std::string& out, std::string_view data) {
  const size_t at = begin(out, 'p');
  out.append(data);
  finish(out, at);
}

// Appends all five messages together, so they can go out in one write. After an error the server
// skips ahead to the Sync, which makes the connection ready for the next statement.
void AppendStatement(std::string& out, std::string_view sql, const std::vector<std::string>& args) {
  size_t at = begin(out, 'P');
  putCString(out, "");
  putCString(out, sql);
  putInt16(out, 0);
  finish(out, at);

  at = begin(out, 'B');
  putCString(out, "");
  putCString(out, "");
  putInt16(out, 0);  // all arguments in text
  putInt16(out, uint16_t(args.size()));
  for (const std::string& a : args) {
    // An empty string goes out with length 0; NULL would be -1, which this function does not send.
    putInt32(out, uint32_t(a.size()));
    out.append(a);
  }
  putInt16(out, 0);  // all results in text
  finish(out, at);

  at = begin(out, 'D');
  out.push_back('P');
  putCString(out, "");
  finish(out, at);

  at = begin(out, 'E');
  putCString(out, "");
  putInt32(out, 0);
  finish(out, at);

  at = begin(out, 'S');
  finish(out, at);
}

void AppendTerminate(std::string& out) {
  const size_t at = begin(out, 'X');
  finish(out, at);
}

void AppendCancelRequest(std::string& out, int32_t pid, int32_t key) {
  putInt32(out, 16);
  putInt32(out, 80877102);  // the cancel request code
  putInt32(out, uint32_t(pid));
  putInt32(out, uint32_t(key));
}

// Uses the free tail if it is large enough, else slides the pending bytes to the front, else
// grows. With capacity 100, start 80, end 95 and want 30, only 5 bytes are free, but 15 + 30 fit,
// so the 15 bytes move to 0 and end_ becomes 15.
std::pair<char*, size_t> InBuffer::Prepare(size_t want) {
  const size_t pending = end_ - start_;
  if (capacity_ - end_ < want) {
    if (pending + want <= capacity_) {
      std::memmove(data_.get(), data_.get() + start_, pending);
    } else {
      const size_t capacity = std::max(capacity_ * 2, pending + want);
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      // data_ is still null at the first growth, and memcpy must not get a null pointer.
      if (pending > 0) std::memcpy(grown.get(), data_.get() + start_, pending);
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    start_ = 0;
    end_ = pending;
  }
  return {data_.get() + end_, capacity_ - end_};
}

Cut CutMessage(std::string_view in, Message& msg, size_t& used) {
  if (in.size() < 5) return Cut::NeedMore;
  const uint32_t len = getUint32(in.data() + 1);
  // Checked before waiting for the body, so an unacceptable length fails at once instead of asking
  // for up to 4 GiB.
  if (len < 4 || len > MaxMessage) return Cut::Bad;
  if (in.size() < size_t(len) + 1) return Cut::NeedMore;
  msg.type = in[0];
  // len covers itself but not the type: a length of 5 means a body of 1 byte and 6 bytes used.
  msg.body = in.substr(5, len - 4);
  used = size_t(len) + 1;
  return Cut::Whole;
}

bool PeekMessage(std::string_view in, char& type, size_t& size) {
  if (in.size() < 5) return false;
  type = in[0];
  size = size_t(getUint32(in.data() + 1)) + 1;
  return true;
}

std::string ServerNotice::Text() const {
  if (severity.empty()) return message;
  return severity + ": " + message;
}

ServerNotice ParseNotice(std::string_view body) {
  ServerNotice n;
  std::string localizedSeverity;
  while (!body.empty() && body[0] != '\0') {
    const char code = body[0];
    body.remove_prefix(1);
    std::string_view value;
    // A field cut short ends the loop and keeps those read before it.
    if (!ReadCString(body, value)) break;
    switch (code) {
      case 'S':
        localizedSeverity = value;
        break;
      case 'V':
        n.severity = value;
        break;
      case 'C':
        n.code = value;
        break;
      case 'M':
        n.message = value;
        break;
      case 'D':
        n.detail = value;
        break;
      default:
        break;
    }
  }
  // V, the untranslated severity, wins wherever it stands in the body; S fills in when V is
  // absent.
  if (n.severity.empty()) n.severity = localizedSeverity;
  return n;
}

base::Result<std::vector<Column>> ParseRowDescription(std::string_view body) {
  const base::Error bad = base::Error::Failure("malformed RowDescription from the server");
  int16_t count = 0;
  if (!ReadInt16(body, count) || count < 0) return {{}, bad};
  std::vector<Column> columns;
  columns.reserve(size_t(count));
  for (int16_t i = 0; i < count; ++i) {
    std::string_view name;
    int32_t table, type, typmod;
    int16_t attr, size, format;
    // Every field must be read to reach the next, though only the name and type are kept.
    if (!ReadCString(body, name) || !ReadInt32(body, table) || !ReadInt16(body, attr) ||
        !ReadInt32(body, type) || !ReadInt16(body, size) || !ReadInt32(body, typmod) ||
        !ReadInt16(body, format)) {
      return {{}, bad};
    }
    Column c;
    c.name = name;
    c.typeOID = uint32_t(type);
    c.type = typeOf(c.typeOID);
    columns.push_back(std::move(c));
  }
  return {std::move(columns), {}};
}

base::Result<std::optional<std::string_view>> DataRowField(std::string_view body, size_t column) {
  size_t from = 0;
  size_t at = 2;
  return DataRowFieldFrom(body, column, from, at);
}

base::Result<std::optional<std::string_view>> DataRowFieldFrom(std::string_view body, size_t column,
                                                               size_t& from, size_t& at) {
  // Made only on failure: this runs for every field of every row.
  auto bad = [] { return base::Error::Failure("malformed DataRow from the server"); };
  std::string_view head = body;
  int16_t count = 0;
  if (!ReadInt16(head, count)) return {{}, bad()};
  // A negative count becomes 0 before the cast; size_t would otherwise make it huge and let the
  // column pass.
  if (column >= size_t(std::max<int16_t>(count, 0))) {
    return {{}, base::Error::Failure("column index " + std::to_string(column) + " out of range")};
  }
  // Starts over when the column lies behind the saved place, or when at is past the body, where
  // substr would throw.
  if (column < from || at > body.size()) {
    from = 0;
    at = 2;
  }
  std::string_view rest = body.substr(at);
  // Needs no upper bound: from is at most column here, so the loop returns at column or when the
  // bytes run out.
  for (size_t i = from;; ++i) {
    int32_t len = 0;
    if (!ReadInt32(rest, len)) return {{}, bad()};
    std::optional<std::string_view> value;
    // A negative length marks NULL and has no bytes after it.
    if (len >= 0) {
      if (size_t(len) > rest.size()) return {{}, bad()};
      value = rest.substr(0, size_t(len));
      rest.remove_prefix(size_t(len));
    }
    if (i == column) {
      from = i + 1;
      // With fields "ab" and NULL, at goes from 2 to 8 (four length bytes and two of text), then
      // to 12.
      at = body.size() - rest.size();
      return {value, {}};
    }
  }
}

// Like the two readers below, leaves in and v unchanged on failure.
bool ReadInt32(std::string_view& in, int32_t& v) {
  if (in.size() < 4) return false;
  v = int32_t(getUint32(in.data()));
  in.remove_prefix(4);
  return true;
}

bool ReadInt16(std::string_view& in, int16_t& v) {
  if (in.size() < 2) return false;
  v = int16_t(uint16_t(uint8_t(in[0])) << 8 | uint8_t(in[1]));
  in.remove_prefix(2);
  return true;
}

bool ReadCString(std::string_view& in, std::string_view& v) {
  const size_t end = in.find('\0');
  if (end == std::string_view::npos) return false;
  v = in.substr(0, end);
  in.remove_prefix(end + 1);
  return true;
}

}  // namespace pg::wire
