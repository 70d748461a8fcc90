#include "internal/database/articles.h"

#include <fmt/format.h>
#include <unistd.h>

#include <limits>

#include "lib/htmlsanitize/htmlsanitize.h"
#include "lib/log/log.h"

namespace database {
namespace {

const std::string dayQuery =
    "select id,title, content, slug, original_url, source_id, created_at from articles where "
    "created_at >= $1 and created_at < $2 and LENGTH(content) > 10 order by id desc;";
const std::string byIDQuery =
    "select id,title, content, slug, original_url, source_id, created_at from articles where "
    "id = $1 and slug = $2;";
const std::string olderQuery =
    "select id,title, content, slug, original_url, source_id, created_at from articles where "
    "id < $1 and id > $2 order by id desc limit 1;";
const std::string newerQuery =
    "select id,title, content, slug, original_url, source_id, created_at from articles where "
    "id < $1 and id > $2 order by id asc limit 1;";

// Reads the seven columns of the current row in statement order.
base::Error readArticle(const pg::Row& rows, model::DisplayArticle& a) {
  base::Error err;
  auto take = [&err](auto result, auto& field) {
    if (!err.ok()) return;
    if (!result.error.ok()) {
      err = std::move(result.error);
      return;
    }
    field = std::move(result.value);
  };
  take(rows.Int(0), a.ID);
  take(rows.Text(1), a.Title);
  take(rows.Text(2), a.Content);
  take(rows.Text(3), a.Slug);
  take(rows.Text(4), a.OriginalUrl);
  take(rows.Int(5), a.SourceId);
  take(rows.Time(6), a.CreatedAt);
  return err;
}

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

// Runs a statement that returns at most one article: that article, or the error (the no-row
// error when there is none). `res` gets the statement's outcome.
asio::awaitable<base::Result<model::DisplayArticle>> singleArticle(pg::Conn& conn,
                                                                   const std::string& sql,
                                                                   std::vector<std::string> args,
                                                                   pg::QueryResult& res) {
  model::DisplayArticle a;
  bool found = false;
  base::Error readErr;
  pg::RowSink first = [&](const pg::Row& row) {
    if (found) return base::Error();
    found = true;
    readErr = readArticle(row, a);
    return base::Error();
  };
  res = co_await conn.Query(sql, std::move(args), std::move(first));
  using Got = base::Result<model::DisplayArticle>;
  if (!res.error.ok()) co_return Got{{}, res.error};
  if (!found) co_return Got{{}, pg::NoRows()};
  if (!readErr.ok()) co_return Got{{}, readErr};
  co_return Got{std::move(a), {}};
}

}  // namespace

asio::awaitable<base::Result<std::vector<model::DisplayArticle>>> ArticlesForDay(
    pg::Conn& conn, base::Instant day) {
  std::vector<model::DisplayArticle> result;
  std::vector<std::string> args = {base::DateText(day), nextDateText(day)};
  const base::Instant now = base::Now();
  // Each row becomes its record as it arrives, so a large day is never held twice.
  pg::RowSink append = [&result, now](const pg::Row& row) {
    model::DisplayArticle a;
    if (base::Error err = readArticle(row, a); !err.ok()) return err;
    model::FillDisplayFields(a, now);
    result.push_back(std::move(a));
    return base::Error();
  };
  pg::QueryResult res = co_await conn.Query(dayQuery, std::move(args), std::move(append));
  co_return base::Result<std::vector<model::DisplayArticle>>{std::move(result), res.error};
}

asio::awaitable<base::Result<model::DisplayArticle>> ArticleByID(pg::Conn& conn, int64_t ID,
                                                                 std::string slug) {
  std::vector<std::string> args = {std::to_string(ID), std::move(slug)};
  pg::QueryResult res;
  auto [a, err] = co_await singleArticle(conn, byIDQuery, std::move(args), res);
  // An id or slug that no column value can equal (bytes that are not UTF-8, a NUL, an id out
  // of the column's range) is refused by the server as a data exception: no article has it.
  if (res.failedAt == pg::Phase::Run && res.sqlState.starts_with("22")) {
    co_return base::Result<model::DisplayArticle>{{}, pg::NoRows()};
  }
  if (!err.ok()) co_return base::Result<model::DisplayArticle>{{}, err};
  // Line feeds in text become line breaks; one inside a tag stays the white space it is.
  a.Content = htmlsanitize::BreakTextLines(a.Content);
  model::FillDisplayFields(a, base::Now());
  co_return base::Result<model::DisplayArticle>{std::move(a), {}};
}

asio::awaitable<base::Result<NeighbourUrls>> PreviousAndNextArticleUrlByID(pg::Conn& conn,
                                                                           int64_t ID) {
  NeighbourUrls urls;
  std::vector<std::string> olderArgs = {std::to_string(ID), std::string("0")};
  pg::QueryResult older;
  auto [previous, firstErr] = co_await singleArticle(conn, olderQuery, std::move(olderArgs), older);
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
  auto [next, secondErr] = co_await singleArticle(conn, newerQuery, std::move(newerArgs), newer);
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
