// The bytes of protocol 3: frontend messages written into a buffer, backend messages cut out of
// one and taken apart. Pure functions; no socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

enum class Cut { Whole, NeedMore, Bad };
// Cuts the first message off `in`: Whole sets `msg` and `used` (bytes taken); NeedMore when the
// message has not fully arrived; Bad for a length below 4 or above MaxMessage.
Cut CutMessage(std::string_view in, Message& msg, size_t& used);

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

// Big-endian integers at the front of `in`; false when too short.
bool ReadInt32(std::string_view& in, int32_t& v);
bool ReadInt16(std::string_view& in, int16_t& v);
// A NUL-terminated string; false when the NUL is missing.
bool ReadCString(std::string_view& in, std::string_view& v);

}  // namespace pg::wire
