#include "internal/database/articles.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "lib/htmlsanitize/htmlsanitize.h"
#include "lib/log/log.h"
#include "lib/offload/offload.h"

namespace database {
namespace {

const std::string dayQuery =
    "select id,title, content, slug, original_url, source_id, created_at from articles where "
    "created_at >= $1 and created_at < $2 and LENGTH(content) > 10 order by id desc;";
// The same listing for pages that print no body: the bodies stay in the database.
const std::string dayQueryWithoutContent =
    "select id,title, slug, original_url, source_id, created_at from articles where "
    "created_at >= $1 and created_at < $2 and LENGTH(content) > 10 order by id desc;";
const std::string byIDQuery =
    "select id,title, content, slug, original_url, source_id, created_at from articles where "
    "id = $1 and slug = $2;";
// A neighbour's path is all the article page needs of it.
const std::string olderQuery =
    "select id, slug from articles where id < $1 and id > $2 order by id desc limit 1;";
const std::string newerQuery =
    "select id, slug from articles where id < $1 and id > $2 order by id asc limit 1;";

// Reads the columns of the current row in statement order: the seven of `articles`, or six
// without content.
base::Error readArticle(const pg::Row& rows, model::DisplayArticle& a, bool withContent = true) {
  base::Error err;
  size_t column = 0;
  auto take = [&err, &column](auto result, auto& field) {
    ++column;
    if (!err.ok()) return;
    if (!result.error.ok()) {
      err = std::move(result.error);
      return;
    }
    field = std::move(result.value);
  };
  take(rows.Int(column), a.ID);
  take(rows.Text(column), a.Title);
  if (withContent) take(rows.Text(column), a.Content);
  take(rows.Text(column), a.Slug);
  take(rows.Text(column), a.OriginalUrl);
  take(rows.Int(column), a.SourceId);
  take(rows.Time(column), a.CreatedAt);
  return err;
}

base::Error readPath(const pg::Row& rows, model::DisplayArticle& a) {
  auto [id, err] = rows.Int(0);
  if (!err.ok()) return err;
  auto [slug, serr] = rows.Text(1);
  if (!serr.ok()) return serr;
  a.ID = id;
  a.Slug = std::move(slug);
  return {};
}

base::Error unavailable() { return base::Error::Failure(std::string(budget::UnavailableText)); }

// What rows cost the request's account as they arrive: a record holds about the row's bytes
// and a record's worth of fields and slack; the connection's buffer grows to the largest row.
class RowCharge {
 public:
  explicit RowCharge(budget::Account* account) : account_(account) {}

  pg::RowGate Gate() {
    if (!account_) return {};
    pg::RowGate gate;
    gate.ready = [this](size_t bytes) {
      if (!account_->TryTake(cost(bytes))) return false;
      taken(bytes);
      return true;
    };
    gate.wait = [this](size_t bytes) { return wait(this, bytes); };
    return gate;
  }

 private:
  // The record in a vector that doubles as it grows, and the heap blocks of its short texts.
  static constexpr size_t RecordBytes = sizeof(model::DisplayArticle) * 3 / 2 + 64;
  static constexpr size_t BufferedRow = 64 << 10;  // rows up to this fit the usual read buffer

  size_t cost(size_t bytes) const {
    const size_t buffer = bytes > BufferedRow && bytes > largest_ ? bytes - largest_ : 0;
    return bytes + RecordBytes + buffer;
  }
  void taken(size_t bytes) { largest_ = std::max(largest_, bytes); }

  static asio::awaitable<base::Error> wait(RowCharge* self, size_t bytes) {
    const size_t cost = self->cost(bytes);
    const bool got = co_await self->account_->Take(cost);
    co_return self->after(got, bytes);
  }
  base::Error after(bool got, size_t bytes) {
    if (!got) return unavailable();
    taken(bytes);
    return base::Error();
  }

  budget::Account* account_;
  size_t largest_ = 0;
};

std::string nextDateText(const base::Instant& day) {
  const base::CivilTime c = base::ToCivil(day);
  base::Instant next;
  next.seconds = (base::DaysFromCivil(c.year, c.month, c.day) + 1) * 86400;
  next.set = true;
  return base::DateText(next);
}

std::string articlePath(const model::DisplayArticle& a) {
  return fmt::format("/{}/{}", a.ID, a.Slug);
}

void errLine(std::string_view label, const base::Error& err) {
  logging::PrintOut(fmt::format("{} {}\n", label, err.text()));
}

// Runs a statement that returns at most one article, read by `read`: that article, or the error
// (the no-row error when there is none). `res` gets the statement's outcome.
asio::awaitable<base::Result<model::DisplayArticle>> singleArticle(
    pg::Conn& conn, const std::string& sql, std::vector<std::string> args, pg::QueryResult& res,
    base::Error (*read)(const pg::Row&, model::DisplayArticle&), budget::Account* account) {
  model::DisplayArticle a;
  bool found = false;
  base::Error readErr;
  pg::RowSink first = [&](const pg::Row& row) {
    if (found) return base::Error();
    found = true;
    readErr = read(row, a);
    return base::Error();
  };
  RowCharge charge(account);
  res = co_await conn.Query(sql, std::move(args), std::move(first), charge.Gate());
  using Got = base::Result<model::DisplayArticle>;
  if (!res.error.ok()) co_return Got{{}, res.error};
  if (!found) co_return Got{{}, pg::NoRows()};
  if (!readErr.ok()) co_return Got{{}, readErr};
  co_return Got{std::move(a), {}};
}

base::Error readWholeArticle(const pg::Row& rows, model::DisplayArticle& a) {
  return readArticle(rows, a);
}

// An upper bound of BreakTextLines' output: each line feed may become "<br>\n".
size_t brokenSize(std::string_view text) {
  return text.size() + 4 * static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

asio::awaitable<base::Result<std::vector<model::DisplayArticle>>> ArticlesForDay(
    pg::Conn& conn, base::Instant day, ReadOptions options) {
  std::vector<model::DisplayArticle> result;
  std::vector<std::string> args = {base::DateText(day), nextDateText(day)};
  const base::Instant now = base::Now();
  // Each row becomes its record as it arrives, so a large day is never held twice.
  pg::RowSink append = [&result, now, withContent = options.withContent](const pg::Row& row) {
    model::DisplayArticle a;
    if (base::Error err = readArticle(row, a, withContent); !err.ok()) return err;
    model::FillDisplayFields(a, now);
    result.push_back(std::move(a));
    return base::Error();
  };
  RowCharge charge(options.account);
  pg::QueryResult res = co_await conn.Query(options.withContent ? dayQuery : dayQueryWithoutContent,
                                            std::move(args), std::move(append), charge.Gate());
  co_return base::Result<std::vector<model::DisplayArticle>>{std::move(result), res.error};
}

asio::awaitable<base::Result<model::DisplayArticle>> ArticleByID(pg::Conn& conn, int64_t ID,
                                                                 std::string slug,
                                                                 ReadOptions options) {
  std::vector<std::string> args = {std::to_string(ID), std::move(slug)};
  pg::QueryResult res;
  auto [a, err] = co_await singleArticle(conn, byIDQuery, std::move(args), res, readWholeArticle,
                                         options.account);
  // An id or slug that no column value can equal (bytes that are not UTF-8, a NUL, an id out
  // of the column's range) is refused by the server as a data exception: no article has it.
  if (res.failedAt == pg::Phase::Run && res.sqlState.starts_with("22")) {
    co_return base::Result<model::DisplayArticle>{{}, pg::NoRows()};
  }
  if (!err.ok()) co_return base::Result<model::DisplayArticle>{{}, err};
  // Line feeds in text become line breaks; one inside a tag stays the white space it is. The
  // body as read goes as soon as its broken copy is made.
  const size_t before = a.Content.capacity();
  const size_t estimate = brokenSize(a.Content);
  if (options.account) {
    const bool paid = co_await options.account->Take(estimate);
    if (!paid) co_return base::Result<model::DisplayArticle>{{}, unavailable()};
  }
  const std::function<void()> breakLines = [&a] {
    a.Content = htmlsanitize::BreakTextLines(a.Content);
  };
  co_await offload::Run(estimate, breakLines);
  if (options.account) budget::Settle(*options.account, before + estimate, a.Content.capacity());
  model::FillDisplayFields(a, base::Now());
  co_return base::Result<model::DisplayArticle>{std::move(a), {}};
}

asio::awaitable<base::Result<NeighbourUrls>> PreviousAndNextArticleUrlByID(pg::Conn& conn,
                                                                           int64_t ID) {
  NeighbourUrls urls;
  std::vector<std::string> olderArgs = {std::to_string(ID), std::string("0")};
  pg::QueryResult older;
  auto [previous, firstErr] =
      co_await singleArticle(conn, olderQuery, std::move(olderArgs), older, readPath, nullptr);
  if (older.failedAt == pg::Phase::Prepare) {
    errLine("Err 1:", older.error);
    co_return base::Result<NeighbourUrls>{std::move(urls), older.error};
  }
  // Without an older article the newer one is still worth a link; any other failure ends here.
  if (!firstErr.ok() && !pg::IsNoRows(firstErr)) {
    co_return base::Result<NeighbourUrls>{std::move(urls), firstErr};
  }
  if (firstErr.ok()) urls.previousUrl = articlePath(previous);

  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t upper = ID > max - 1000 ? max : ID + 1000;
  std::vector<std::string> newerArgs = {std::to_string(upper), std::to_string(ID)};
  pg::QueryResult newer;
  auto [next, secondErr] =
      co_await singleArticle(conn, newerQuery, std::move(newerArgs), newer, readPath, nullptr);
  if (newer.failedAt == pg::Phase::Prepare) {
    errLine("Err 1:", newer.error);
    co_return base::Result<NeighbourUrls>{std::move(urls), newer.error};
  }
  if (!secondErr.ok()) {
    errLine("Err 4:", secondErr);
    co_return base::Result<NeighbourUrls>{std::move(urls), secondErr};
  }
  urls.nextUrl = articlePath(next);
  co_return base::Result<NeighbourUrls>{std::move(urls), firstErr};
}

}  // namespace database
