// The bytes of protocol 3: frontend messages written into a buffer, backend messages cut out of
// one and taken apart. Pure functions; no socket.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/pg/pg.h"

namespace pg::wire {

// The largest backend message accepted; a longer one means a confused or hostile peer.
inline constexpr uint32_t MaxMessage = 256u << 20;

void AppendStartup(std::string& out, std::string_view user, std::string_view database,
                   std::string_view applicationName);
// PasswordMessage, and the SASL messages that share its type byte.
void AppendPassword(std::string& out, std::string_view password);
void AppendSASLInitial(std::string& out, std::string_view mechanism, std::string_view data);
void AppendSASLResponse(std::string& out, std::string_view data);
// Parse (unnamed, no declared types) + Bind (text arguments and results) + Describe portal +
// Execute (all rows) + Sync.
void AppendStatement(std::string& out, std::string_view sql, const std::vector<std::string>& args);
void AppendTerminate(std::string& out);
// The CancelRequest for backend `pid` with its secret `key`, sent on a connection of its own.
void AppendCancelRequest(std::string& out, int32_t pid, int32_t key);

struct Message {
  char type = 0;
  std::string_view body;
};

// Bytes read from a server and not yet consumed. Grows without clearing what it adds, since
// every byte of it is written by a read before it is looked at.
class InBuffer {
 public:
  std::string_view Pending() const { return {data_.get() + start_, end_ - start_}; }
  void Consume(size_t n) { start_ += n; }
  // Room for at least `want` more bytes after the pending ones (which may move: views into
  // them end here), all of it free space.
  std::pair<char*, size_t> Prepare(size_t want);
  void Commit(size_t n) { end_ += n; }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
};

enum class Cut { Whole, NeedMore, Bad };
// Cuts the first message off `in`: Whole sets `msg` and `used` (bytes taken); NeedMore when the
// message has not fully arrived; Bad for a length below 4 or above MaxMessage.
Cut CutMessage(std::string_view in, Message& msg, size_t& used);
// The type and the whole size (type byte included) of the message that `in` starts with, or
// false while its first 5 bytes have not arrived.
bool PeekMessage(std::string_view in, char& type, size_t& size);

// An ErrorResponse or NoticeResponse, field by field.
struct ServerNotice {
  std::string severity;  // non-localized when the server sent it
  std::string code;
  std::string message;
  std::string detail;
  // "ERROR: relation \"articles\" does not exist"
  std::string Text() const;
};
ServerNotice ParseNotice(std::string_view body);

// RowDescription into columns with their types; Bad bodies fail.
base::Result<std::vector<Column>> ParseRowDescription(std::string_view body);

// The field `column` of a DataRow body: nullopt for NULL; fails for a short or malformed body.
base::Result<std::optional<std::string_view>> DataRowField(std::string_view body, size_t column);
// The same, walking on from field `from`, which starts at byte `at` of the body (0 and 2 for the
// first field): on success both then name the field after `column`, so that reading the fields
// in order costs one pass. A `column` before `from` starts again at the first field.
base::Result<std::optional<std::string_view>> DataRowFieldFrom(std::string_view body, size_t column,
                                                               size_t& from, size_t& at);

// Big-endian integers at the front of `in`; false when too short.
bool ReadInt32(std::string_view& in, int32_t& v);
bool ReadInt16(std::string_view& in, int16_t& v);
// A NUL-terminated string; false when the NUL is missing.
bool ReadCString(std::string_view& in, std::string_view& v);

}  // namespace pg::wire
