/*
 * Checks the PostgreSQL wire code against byte strings built by hand. The helpers message and
 * int32 write big-endian framing, so the tests can cover cutting messages out of a buffer, the
 * sequence sent for a statement, notice texts, row data and the MD5 password answer without a
 * server. Literals holding NUL bytes pass an explicit length, since construction from a plain
 * literal stops at the first NUL.
 */
#include "lib/pg/wire.h"

#include <gtest/gtest.h>

#include "lib/pg/auth.h"

namespace pg::wire {
namespace {

// The length counts its own four bytes and the body but not the type byte: message('Z', "I") is Z,
// 0, 0, 0, 5, I.
std::string message(char type, std::string body) {
  std::string out(1, type);
  const uint32_t len = uint32_t(body.size() + 4);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(len >> shift));
  return out + body;
}

std::string int32(int32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(uint32_t(v) >> shift));
  return out;
}

TEST(WireTest, CutsWholeMessagesOnly) {
  const std::string two = message('Z', "I") + message('C', std::string("SELECT 1\0", 9));
  Message msg;
  size_t used = 0;
  // The first message is six bytes long, so each prefix of zero to five bytes must ask for more.
  for (size_t n = 0; n < 6; ++n)
    EXPECT_EQ(CutMessage(std::string_view(two).substr(0, n), msg, used), Cut::NeedMore);
  ASSERT_EQ(CutMessage(two, msg, used), Cut::Whole);
  EXPECT_EQ(msg.type, 'Z');
  EXPECT_EQ(msg.body, "I");
  ASSERT_EQ(CutMessage(std::string_view(two).substr(used), msg, used), Cut::Whole);
  EXPECT_EQ(msg.type, 'C');
  // A length of 3 is less than the four bytes that the length field itself takes.
  EXPECT_EQ(CutMessage(std::string("E\0\0\0\3", 5), msg, used), Cut::Bad);
  EXPECT_EQ(CutMessage(std::string("D\x7f\0\0\0", 5), msg, used), Cut::Bad);
}

TEST(WireTest, StatementIsParseBindDescribeExecuteSync) {
  std::string out;
  AppendStatement(out, "select $1", {"x"});
  std::string types;
  std::string_view rest = out;
  Message msg;
  size_t used = 0;
  while (CutMessage(rest, msg, used) == Cut::Whole) {
    types.push_back(msg.type);
    rest.remove_prefix(used);
  }
  EXPECT_EQ(types, "PBDES");
  EXPECT_TRUE(rest.empty());
}

TEST(WireTest, ErrorTextIsSeverityAndMessage) {
  // Text prefers the V field as severity and falls back on S when there is no V, as the FATAL case
  // below shows.
  const std::string body = std::string("SFEHLER\0VERROR\0C42P01\0M", 23) +
                           "relation \"articles\" does not exist" + std::string("\0\0", 2);
  const ServerNotice n = ParseNotice(body);
  EXPECT_EQ(n.code, "42P01");
  EXPECT_EQ(n.Text(), "ERROR: relation \"articles\" does not exist");
  EXPECT_EQ(ParseNotice(std::string("SFATAL\0Mgone\0\0", 14)).Text(), "FATAL: gone");
}

TEST(WireTest, ReadsRowDescriptionAndFields) {
  std::string desc = std::string("\0\2", 2);
  for (auto [name, oid] : {std::pair{"id", 20}, std::pair{"created_at", 1184}}) {
    desc += std::string(name) + '\0' + int32(0) + std::string("\0\0", 2) + int32(oid) +
            std::string("\0\x08", 2) + int32(-1) + std::string("\0\0", 2);
  }
  auto [cols, err] = ParseRowDescription(desc);
  ASSERT_TRUE(err.ok());
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[1].name, "created_at");
  EXPECT_EQ(cols[1].type, ColumnType::TimestampTz);
  EXPECT_FALSE(ParseRowDescription(desc.substr(0, desc.size() - 1)).error.ok());

  // Length -1 marks a null and has no bytes after it, so field 1 starts right behind it.
  const std::string row = std::string("\0\2", 2) + int32(-1) + int32(2) + "42";
  EXPECT_EQ(DataRowField(row, 0).value, std::nullopt);
  EXPECT_EQ(DataRowField(row, 1).value, "42");
  EXPECT_FALSE(DataRowField(row, 2).error.ok());
  EXPECT_FALSE(DataRowField(row.substr(0, row.size() - 1), 1).error.ok());
}

TEST(WireTest, MD5AnswerMatchesTheServersFormula) {
  // md5(md5("secret" + "ana") + "salt") computed independently with md5sum.
  EXPECT_EQ(auth::MD5Response("ana", "secret", "salt"),
            "md5"
            "1a96fd8219aaa6def830c5559174953c");
}

}  // namespace
}  // namespace pg::wire
