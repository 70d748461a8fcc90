/*
 * Runs the three article reads against a live PostgreSQL server and checks records, error texts
 * and, for neighbours, standard output. A typical test builds a Table, which fills a schema of its
 * own through Psql, takes a connection bound to that schema and passes the read to Await. The
 * statements name `articles` without a schema, so the connection's search_path decides which rows
 * they see. The Table has to outlive its use, since its destructor drops the schema. Without the
 * test server's setting these tests skip, except the one that needs a closed port.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/database/articles.h"
#include "internal/database/database.h"
#include "lib/pg/testing.h"

namespace database {
namespace {

using pg::testing::Await;
using pg::testing::Env;
using pg::testing::Psql;

// This has to be a macro: GTEST_SKIP returns from the function it is expanded in, so inside a
// helper it would leave only the helper and the test would go on.
#define NEED_POSTGRES()                                            \
  if (Env("DAVNOPIS_TEST_PSQL").empty()) {                         \
    GTEST_SKIP() << "no test PostgreSQL (run through ./dev test)"; \
  }

// The order matters, because rows are inserted as bare "values" tuples with no column list. No
// column is declared "not null", which lets tests store a NULL slug or original_url and see how a
// read fails on it.
constexpr std::string_view columns =
    "id bigint, title text, content text, slug text, original_url text, source_id integer, "
    "created_at timestamptz";

// A private schema holding an `articles` table (or view) of its own, so that tests run side by
// side and never touch the site's table. `rows` are "values" tuples.
class Table {
 public:
  // The process id keeps test processes apart; within one process, tables alive together need
  // different names. The name goes into the SQL unquoted, so it has to be a plain lower-case
  // identifier part.
  Table(std::string name, std::string rows, std::string_view cols = columns)
      : schema_("store_" + name + "_" + std::to_string(getpid())) {
    // Dropping first clears a schema left by an earlier run that had the same process id and did
    // not reach its destructor.
    std::string sql = "set client_min_messages = warning; drop schema if exists " + schema_ +
                      " cascade; create schema " + schema_ + "; create table " + schema_ +
                      ".articles (" + std::string(cols) + ");";
    // With no rows the insert is left out, since "values" with nothing after it is a syntax error.
    if (!rows.empty()) sql += "insert into " + schema_ + ".articles values " + rows + ";";
    // The reads connect as another role than the one that creates the schema, hence the grants.
    // "All tables" means those existing at this moment, so a view added later needs a grant of its
    // own.
    sql += "grant usage on schema " + schema_ +
           " to novarium; grant select on all tables in schema " + schema_ + " to novarium;";
    // A constructor cannot report failure, so the outcome is kept for ok(), which a test asserts
    // before it opens a connection.
    ok_ = Psql(sql);
  }
  // The cascade also takes whatever a test has added to the schema, such as a view or a renamed
  // table.
  ~Table() { (void)Psql("drop schema if exists " + schema_ + " cascade"); }
  bool ok() const { return ok_; }
  const std::string& schema() const { return schema_; }

  // A handle whose connection reads this schema, with its clock in UTC.
  std::unique_ptr<pg::Conn> conn() const {
    auto c = std::make_unique<pg::Conn>(
        "host=localhost port=" + Env("DAVNOPIS_TEST_PG_PORT") + " user=novarium password=" +
            pg::QuoteConnValue(Env("DAVNOPIS_DB_PASSWORD")) + " dbname=zorevovazez sslmode=disable",
        pg::Options{});
    // Both settings belong to the session, so they have to run on this very connection before any
    // read does.
    pg::QueryResult r = Await(c->Query("set search_path = " + schema_, {}, {}));
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(r.error.ok()) << r.error.text();
    // The day's bounds reach the server as plain date texts, which it reads in the session's time
    // zone. In another zone the window would shift, and the rows placed exactly at midnight would
    // change days.
    r = Await(c->Query("set TimeZone = 'UTC'", {}, {}));
    EXPECT_TRUE(r.error.ok()) << r.error.text();
    return c;
  }

 private:
  std::string schema_;
  bool ok_ = false;
};

base::Instant utcMidnight(int64_t y, int m, int d) {
  base::CivilTime c;
  c.year = y;
  c.month = m;
  c.day = d;
  return base::FromCivil(c, 0);
}

// Keeps the order of the list, so comparing ids also checks the sorting.
std::vector<int64_t> ids(const std::vector<model::DisplayArticle>& list) {
  std::vector<int64_t> out;
  for (const auto& a : list) out.push_back(a.ID);
  return out;
}

// What `f` writes to standard output.
template <typename F>
std::string captureStdout(F f) {
  // Text already buffered must reach the real output first, or it would be flushed into the
  // temporary file and counted as written by `f`.
  fflush(stdout);
  FILE* tmp = tmpfile();
  // Keeps the real output open under another descriptor while number 1 points at the file. Working
  // on descriptors catches output whether it comes through stdio or a direct write.
  const int saved = dup(STDOUT_FILENO);
  dup2(fileno(tmp), STDOUT_FILENO);
  f();
  // Pushes what `f` left in the buffer into the file; after the next step it would go to the real
  // output instead.
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  // The file and the redirected output share one offset, which now stands at the end of what was
  // written.
  rewind(tmp);
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  fclose(tmp);
  return out;
}

// One "values" tuple in the order of `columns`. The texts are pasted between quotes unescaped, so
// they must not hold a single quote. The default content has eleven characters, just enough to
// pass the listing's filter.
std::string row(int64_t id, std::string createdAt, std::string content = "eleven char",
                std::string slug = "") {
  // Example: row(5, t) gets the slug "s5". An empty slug therefore cannot be asked for here.
  if (slug.empty()) slug = "s" + std::to_string(id);
  return "(" + std::to_string(id) + ", 'Title " + std::to_string(id) + "', '" + content + "', '" +
         slug + "', 'https://example.com/" + std::to_string(id) + "', 1, '" + createdAt + "')";
}

TEST(ArticlesForDayTest, ListsOneDayHighestIDFirst) {
  NEED_POSTGRES();
  // Rows 1 and 6 lie on the two midnights: the first is included, the second belongs to the next
  // day. Row 3 is in the last microsecond but has ten characters, so it is left out. Row 12 has
  // ten letters of two bytes each, and row 13 eleven: the length counts characters, not bytes, so
  // only 13 is listed. Row 5 is earlier in the day than row 4 yet comes before it, as the order is
  // by id.
  const std::string rows =
      row(1, "2022-03-05 00:00:00+00") + "," + row(2, "2022-03-05 00:00:00.000001+00") + "," +
      row(3, "2022-03-05 23:59:59.999999+00", "ten chars.") + "," +
      row(4, "2022-03-05 10:00:00+00") + "," + row(5, "2022-03-05 08:00:00+00") + "," +
      row(6, "2022-03-06 00:00:00+00") + "," + row(7, "2022-02-28 12:00:00+00") + "," +
      row(8, "2022-03-01 00:00:00+00") + "," + row(9, "2024-02-29 12:00:00+00") + "," +
      row(10, "2021-12-31 23:00:00+00") + "," + row(11, "2022-01-01 00:00:00+00") + "," +
      row(12, "2022-03-05 12:00:00+00", "čćšžđčćšžđ") + "," +
      row(13, "2022-03-05 12:00:00+00", "čćšžđčćšžđa");
  Table table("day", rows);
  ASSERT_TRUE(table.ok());
  base::Instant lateEvening = utcMidnight(2022, 3, 5);
  lateEvening.seconds += 23 * 3600 + 30 * 60;  // 23:30 UTC is already 03-06 at +01:00
  // The offset decides the calendar date: the window becomes 03-06 to 03-07, which holds row 6
  // only.
  lateEvening.offset = 3600;
  struct Case {
    base::Instant day;
    std::vector<int64_t> want;
  };
  // The later dates test the step to the next day: 2022-02-28 must end at 03-01 and so miss row 8,
  // 2024 has a 29 February, and 2021-12-31 must end at the new year and miss row 11.
  const Case cases[] = {
      {utcMidnight(2022, 3, 5), {13, 5, 4, 2, 1}},
      {utcMidnight(2022, 3, 4), {}},
      {utcMidnight(2022, 3, 6), {6}},
      {lateEvening, {6}},
      {utcMidnight(2022, 2, 28), {7}},
      {utcMidnight(2022, 3, 1), {8}},
      {utcMidnight(2024, 2, 29), {9}},
      {utcMidnight(2021, 12, 31), {10}},
      {utcMidnight(2022, 1, 1), {11}},
      {utcMidnight(2023, 1, 1), {}},
  };
  // Without the bodies the listing keeps the filter on their length.
  for (const bool withContent : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(base::FormatRFC3339(c.day) + (withContent ? "" : " without content"));
      auto conn = table.conn();
      auto [list, err] = Await(ArticlesForDay(*conn, c.day, {.withContent = withContent}));
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(ids(list), c.want);
    }
  }
}

TEST(ArticlesForDayTest, FillsEveryField) {
  NEED_POSTGRES();
  Table table("fields",
              "(7, 'Naslov', E'prvi red\\ndrugi red', 'naslov-7', 'https://klix.ba/7', 4, "
              "'2022-03-05 09:05:03+00')");
  ASSERT_TRUE(table.ok());
  for (const bool withContent : {true, false}) {
    SCOPED_TRACE(withContent ? "with content" : "without content");
    auto conn = table.conn();
    auto [list, err] =
        Await(ArticlesForDay(*conn, utcMidnight(2022, 3, 5), {.withContent = withContent}));
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_EQ(list.size(), 1u);
    const model::DisplayArticle& a = list[0];
    EXPECT_EQ(a.ID, 7);
    EXPECT_EQ(a.Title, "Naslov");
    // The listing keeps the line feed as stored; only ArticleByID turns it into a break.
    EXPECT_EQ(a.Content, withContent ? "prvi red\ndrugi red" : "");
    EXPECT_EQ(a.Slug, "naslov-7");
    EXPECT_EQ(a.OriginalUrl, "https://klix.ba/7");
    EXPECT_EQ(a.SourceId, 4);
    EXPECT_EQ(base::FormatRFC3339(a.CreatedAt), "2022-03-05T09:05:03Z");
    EXPECT_EQ(a.FormatedCreatedAt, "05.03.2022. 09:05:03");
    // Not a column: FillDisplayFields sets it, here for source_id 4.
    EXPECT_EQ(a.SourceName, "avaz");
  }
}

// The records draw on the request's account as their rows arrive; an account that cannot get
// the memory by its deadline ends the read with the refusal.
TEST(ArticlesForDayTest, RecordsDrawOnTheRequestsMemory) {
  NEED_POSTGRES();
  // Bodies above 64 KiB also make RowCharge pay for the growth of the connection's buffer. The
  // first row costs about twice its 400,000 bytes, the second about once, as the buffer is already
  // that large.
  Table table("budget",
              "(1, 'T', repeat('a', 400000), 's1', 'u', 1, '2022-03-05 09:00:00+00'), "
              "(2, 'T', repeat('b', 400000), 's2', 'u', 1, '2022-03-05 09:00:00+00')");
  ASSERT_TRUE(table.ok());
  budget::Budget roomy(256 << 20);
  {
    budget::Account account(&roomy, budget::Clock::now() + std::chrono::seconds(5));
    auto conn = table.conn();
    auto [list, err] = Await(ArticlesForDay(*conn, utcMidnight(2022, 3, 5), {&account}));
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(list.size(), 2u);
    EXPECT_GE(account.held(), 800000u);
    auto [a, aerr] = Await(ArticleByID(*conn, 1, "s1", {&account}));
    ASSERT_TRUE(aerr.ok()) << aerr.text();
    // The single read draws on the same account, so what is held now covers three bodies of
    // 400,000 bytes.
    EXPECT_GE(account.held(), 1200000u);
  }
  // The account ended with the block, and all it held must be back in the budget.
  EXPECT_EQ(roomy.used(), 0u);

  budget::Budget tight(2 << 20);  // a quarter MiB for pages past their first MiB
  budget::Account other(&tight, budget::Clock::now() + std::chrono::seconds(5));
  // This account keeps its MiB until the test ends, so waiting cannot help the second one. The two
  // rows ask for over 1,200,000 bytes, more than the 1,048,576 left, and the 100 ms deadline turns
  // the wait into a refusal.
  ASSERT_TRUE(other.TryTake(1 << 20));
  budget::Account account(&tight, budget::Clock::now() + std::chrono::milliseconds(100));
  auto conn = table.conn();
  auto [list, err] = Await(ArticlesForDay(*conn, utcMidnight(2022, 3, 5), {&account}));
  EXPECT_EQ(err.text(), budget::UnavailableText);
  EXPECT_TRUE(account.refused());
  // The first row may or may not have been admitted before the refusal; both rows never are.
  EXPECT_LE(list.size(), 1u);
}

TEST(ArticlesForDayTest, TimestampWithoutZoneReadsAsUTC) {
  NEED_POSTGRES();
  std::string cols(columns);
  // 11 is the length of "timestamptz".
  cols.replace(cols.find("timestamptz"), 11, "timestamp");
  Table table("plain", row(1, "2022-03-05 00:00:00") + "," + row(2, "2022-03-05 14:07:09.5"), cols);
  ASSERT_TRUE(table.ok());
  auto conn = table.conn();
  auto [list, err] = Await(ArticlesForDay(*conn, utcMidnight(2022, 3, 5)));
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_EQ(ids(list), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(base::FormatRFC3339(list[0].CreatedAt), "2022-03-05T14:07:09.5Z");
}

TEST(ArticlesForDayTest, FailuresKeepWhatWasReadBefore) {
  NEED_POSTGRES();
  const std::string day = "2022-03-05 12:00:00+00";
  // A view lets one row hold what the table would refuse, or fail while the rows are sent.
  struct Case {
    std::string name, view;
    std::vector<int64_t> want;
    std::string wantError;
  };
  // Rows arrive as 3, 2, 1. In "null" the client fails on row 2 after keeping 3; in "type" the
  // very first row cannot be read, so nothing is kept. In "midway" row 3 gives 10 / 1 = 10, then
  // row 2 divides by zero on the server while the result is being sent.
  const Case cases[] = {
      {"null",
       "select id, case when id = 2 then null else title end as title, content, slug, "
       "original_url, source_id, created_at from base",
       {3},
       "read column \"title\": NULL value"},
      {"type",
       "select id::text as id, title, content, slug, original_url, source_id, created_at from base",
       {},
       "read column \"id\": type 25 is not an integer type"},
      {"midway",
       "select id, title, content, slug, original_url, (10 / (id - 2))::int as source_id, "
       "created_at from base",
       {3},
       "ERROR: division by zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table("fail_" + c.name, row(1, day) + "," + row(2, day) + "," + row(3, day));
    ASSERT_TRUE(table.ok());
    std::string view = c.view;
    // Psql does not run with the schema in its search_path, so the base table needs its full name;
    // 9 is the length of "from base".
    view.replace(view.find("from base"), 9, "from " + table.schema() + ".base");
    // The view takes over the name `articles`, so the read's statement runs unchanged. The primary
    // key supplies the index that the rows stream from.
    ASSERT_TRUE(Psql("alter table " + table.schema() + ".articles rename to base; alter table " +
                     table.schema() + ".base add primary key (id); create view " + table.schema() +
                     ".articles as " + view + "; grant select on " + table.schema() +
                     ".articles to novarium"));
    auto conn = table.conn();
    // Rows then stream from the index one by one, so that a failing row comes after a good one.
    ASSERT_TRUE(Await(conn->Query("set enable_sort = off", {}, {})).error.ok());
    auto [list, err] = Await(ArticlesForDay(*conn, utcMidnight(2022, 3, 5)));
    EXPECT_EQ(ids(list), c.want);
    EXPECT_EQ(err.text(), c.wantError);
  }
}

TEST(ArticlesForDayTest, UnreachableServerFailsTheFirstStatement) {
  int freePort = 0;
  {
    asio::io_context io;
    // Port 0 lets the system pick a free port. Closing the acceptor at the end of the block leaves
    // nobody listening there, so a connection is refused.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    freePort = a.local_endpoint().port();
  }
  // Constructing the handle reports nothing; the connection failure comes out as the error of the
  // first statement.
  pg::Conn conn("host=127.0.0.1 port=" + std::to_string(freePort) + " user=novarium");
  auto [list, err] = Await(ArticlesForDay(conn, utcMidnight(2022, 3, 5)));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(err.text(),
            "connect to 127.0.0.1:" + std::to_string(freePort) + ": Connection refused");
}

TEST(ArticleByIDTest, FindsExactlyThisIDAndSlug) {
  NEED_POSTGRES();
  const std::string t = "2022-03-05 12:00:00+00";
  Table table("byid", row(42, t, "two\\nlines", "some-slug") + "," + row(43, t, "no line feed") +
                          "," + row(44, t, "ends\\n") + "," + row(45, t, "a\\n\\nb") + "," +
                          row(46, t, "a\\r\\nb") + "," + row(47, t, "short") + "," +
                          row(49, t, "<a\\nhref=\"/x\"\\ntitle=\"y\">l</a>\\nb") + "," +
                          "(48, 't', 'c', 's48', null, 1, '" + t + "')");
  ASSERT_TRUE(table.ok());
  // `row` stored a backslash and a letter as two characters; this turns them into real line feeds
  // and carriage returns.
  ASSERT_TRUE(Psql("update " + table.schema() +
                   ".articles set content = replace(replace(content, "
                   "'\\n', E'\\n'), '\\r', E'\\r')"));
  struct Case {
    int64_t id;
    std::string slug, wantContent, wantError;
  };
  // Slugs match exactly, case included. The length 9 keeps the NUL and what follows it, where a
  // plain literal would stop at "some". In 46 the carriage return stays and only the line feed
  // gains a break; in 49 the two line feeds inside the tag stay and the one after it changes. Row
  // 47 shows that the ten-character filter does not apply here.
  const Case cases[] = {
      {42, "some-slug", "two<br>\nlines", ""},
      {42, "Some-Slug", "", "sql: no rows in result set"},
      {42, "other-slug", "", "sql: no rows in result set"},
      {-1, "some-slug", "", "sql: no rows in result set"},
      // Slugs no text column can hold are not found either, rather than a server failure.
      {42, "some\xFFslug", "", "sql: no rows in result set"},
      {42, std::string("some\0slug", 9), "", "sql: no rows in result set"},
      {43, "s43", "no line feed", ""},
      {44, "s44", "ends<br>\n", ""},
      {45, "s45", "a<br>\n<br>\nb", ""},
      {46, "s46", "a\r<br>\nb", ""},
      {47, "s47", "short", ""},
      {49, "s49", "<a\nhref=\"/x\"\ntitle=\"y\">l</a><br>\nb", ""},
      {48, "s48", "", "read column \"original_url\": NULL value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + "/" + c.slug);
    auto conn = table.conn();
    auto [a, err] = Await(ArticleByID(*conn, c.id, c.slug));
    EXPECT_EQ(err.text(), c.wantError);
    // A NULL column is a failure to read, not a missing article, so it must not pass for one.
    EXPECT_EQ(IsNoRows(err), c.wantError == pg::NoRowsText);
    if (c.wantError.empty()) {
      EXPECT_EQ(a.ID, c.id);
      EXPECT_EQ(a.Content, c.wantContent);
      EXPECT_EQ(a.SourceName, "klix");
      EXPECT_FALSE(a.FormatedCreatedAt.empty());
    } else {
      // For row 48 the id, title, content and slug were already read when the NULL was met; none
      // of them may show in the result.
      EXPECT_EQ(a, model::DisplayArticle{});
    }
  }
}

TEST(NeighbourTest, FindsOlderAndNewerByID) {
  NEED_POSTGRES();
  const std::string t = "2022-03-05 12:00:00+00";
  const std::string noRow = "sql: no rows in result set";
  struct Case {
    std::string rows;
    int64_t id;
    std::string wantNext, wantPrevious, wantError, wantOutput;
  };
  // In the fourth case the upper bound is 5 + 1000 = 1005, so 1200 is too far away. Id 0 is not a
  // neighbour of 1, as the older range starts above 0. For 9223372036854775000 adding 1000 would
  // overflow, so the bound is the largest int64, still above the stored 9223372036854775806. A
  // missing older article prints nothing, and the NULL slug in the last case ends the call before
  // the newer lookup.
  const Case cases[] = {
      {row(10, t) + "," + row(12, t) + "," + row(15, t), 12, "/15/s15", "/10/s10", "", ""},
      {row(10, t) + "," + row(12, t) + "," + row(15, t), 10, "/12/s12", "#", noRow, ""},
      {row(10, t) + "," + row(12, t) + "," + row(15, t), 15, "#", "/12/s12", noRow,
       "Err 4: " + noRow + "\n"},
      {row(3, t) + "," + row(5, t) + "," + row(1200, t), 5, "#", "/3/s3", noRow,
       "Err 4: " + noRow + "\n"},
      {row(3, t) + "," + row(5, t) + "," + row(1200, t), 1200, "#", "/5/s5", noRow,
       "Err 4: " + noRow + "\n"},
      {row(0, t) + "," + row(1, t) + "," + row(2, t, "x", "a b"), 1, "/2/a b", "#", noRow, ""},
      {row(1, t) + "," + row(9223372036854775806, t), 9223372036854775000,
       "/9223372036854775806/s9223372036854775806", "/1/s1", "", ""},
      {row(1, t), 9223372036854775807, "#", "/1/s1", noRow, "Err 4: " + noRow + "\n"},
      {row(1, t), 1, "#", "#", noRow, "Err 4: " + noRow + "\n"},
      {"(1, 't', 'c', null, 'u', 1, '" + t + "')," + row(2, t), 2, "#", "#",
       "read column \"slug\": NULL value", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(n) + ": id " + std::to_string(c.id));
    Table table("nb" + std::to_string(n++), c.rows);
    ASSERT_TRUE(table.ok());
    auto conn = table.conn();
    base::Result<NeighbourUrls> got;
    // Only the call itself runs with the output redirected, so the test's own messages are not
    // captured.
    const std::string out =
        captureStdout([&] { got = Await(PreviousAndNextArticleUrlByID(*conn, c.id)); });
    EXPECT_EQ(got.value.nextUrl, c.wantNext);
    EXPECT_EQ(got.value.previousUrl, c.wantPrevious);
    EXPECT_EQ(got.error.text(), c.wantError);
    EXPECT_EQ(out, c.wantOutput);
  }
}

TEST(NeighbourTest, FailedPrepareWritesErr1) {
  NEED_POSTGRES();
  Table table("noarticles", "");
  ASSERT_TRUE(table.ok());
  // The empty schema stays the only one in search_path, so `articles` cannot resolve to a table
  // elsewhere and preparing the statement fails.
  ASSERT_TRUE(Psql("drop table " + table.schema() + ".articles"));
  auto conn = table.conn();
  base::Result<NeighbourUrls> got;
  const std::string out =
      captureStdout([&] { got = Await(PreviousAndNextArticleUrlByID(*conn, 5)); });
  EXPECT_EQ(got.value.nextUrl, "#");
  EXPECT_EQ(got.value.previousUrl, "#");
  EXPECT_EQ(got.error.text(), "ERROR: relation \"articles\" does not exist");
  // A single line shows that the newer lookup is not tried after the first failed prepare.
  EXPECT_EQ(out, "Err 1: ERROR: relation \"articles\" does not exist\n");
}

TEST(ConnectTest, ReadsTheSitesTableOnTheFixedPort) {
  NEED_POSTGRES();
  if (Env("DAVNOPIS_TEST_PG_PORT") != "5432") GTEST_SKIP() << "the test server is not on 5432";
  // Must come before Connect, which is given no password here.
  ASSERT_TRUE(LoadPasswordSetting().ok());
  auto [conn, err] = Connect();
  ASSERT_TRUE(err.ok()) << err.text();
  // No article is expected on a date in 1900, so the check does not depend on the table's
  // contents: it shows that the connection works and the statement fits the table.
  auto [list, lerr] = Await(ArticlesForDay(*conn, utcMidnight(1900, 1, 1)));
  EXPECT_TRUE(lerr.ok()) << lerr.text();
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace database
