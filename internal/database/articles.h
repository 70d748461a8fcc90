// The store's three reads of `articles`: one day's listing, one article by id and slug, and the
// paths of an article's older and newer neighbours.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/model/model.h"
#include "lib/asio/asio.h"
#include "lib/base/base.h"
#include "lib/budget/budget.h"
#include "lib/pg/pg.h"

namespace database {

// Each read runs its statements on `conn`, one request's connection (database::Connect).

// How a read holds its records.
struct ReadOptions {
  // The request's memory: the records draw on it as their rows arrive, and the rows wait for it
  // (until its deadline). A refusal ends the read with budget::UnavailableText. Null: no limit.
  budget::Account* account = nullptr;
  // Whether the day listing's records get their Content; without it the column is not fetched
  // (for pages that print no body), and Content stays empty.
  bool withContent = true;
};

// The articles created on the calendar date of `day` (in `day`'s own offset) with content longer
// than ten characters, highest id first, display fields filled. The window runs from midnight
// of that date (included) to midnight of the next (excluded) in the connection's time zone.
// On failure: the records read before it (none when the statement failed to prepare or run)
// and the error; a connection that breaks part-way is such a failure.
asio::awaitable<base::Result<std::vector<model::DisplayArticle>>> ArticlesForDay(
    pg::Conn& conn, base::Instant day, ReadOptions options = {});

// The article with exactly this id and slug, each line feed of its body's text turned into
// "<br>\n" (one inside a tag or other markup stays as it is). On failure the zero record and the
// error; no such article gives the no-row error (IsNoRows). Only options.account counts.
asio::awaitable<base::Result<model::DisplayArticle>> ArticleByID(pg::Conn& conn, int64_t ID,
                                                                 std::string slug,
                                                                 ReadOptions options = {});

// Article paths ("/%d/%s") of the newer and the older neighbour, "#" for one not found.
struct NeighbourUrls {
  std::string nextUrl = "#";
  std::string previousUrl = "#";
};

// The older neighbour is the highest id in (0, ID), the newer the lowest in (ID, ID + 1000); the
// newer one is looked for even when there is no older one. Both paths are always set. The error
// is the first failure met (the no-row error for a missing neighbour); a statement that fails to
// prepare writes "Err 1: <error>", a newer lookup that finds nothing or fails "Err 4: <error>",
// each as one whole line on standard output.
asio::awaitable<base::Result<NeighbourUrls>> PreviousAndNextArticleUrlByID(pg::Conn& conn,
                                                                           int64_t ID);

// True when `err` means no article matched, as opposed to a failure to look.
inline bool IsNoRows(const base::Error& err) { return pg::IsNoRows(err); }

}  // namespace database
