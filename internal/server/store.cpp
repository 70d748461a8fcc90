/*
 * Backs the ArticleStore interface with one database connection. OpenDatabaseStore makes the
 * connection and moves it into a DatabaseStore, whose reads each hand it to the database function
 * of the same name.
 */
#include "internal/server/store.h"

#include <utility>

#include "internal/database/database.h"

namespace server {
namespace {

class DatabaseStore final : public ArticleStore {
 public:
  explicit DatabaseStore(std::unique_ptr<pg::Conn> conn) : conn_(std::move(conn)) {}

  asio::awaitable<base::Result<std::vector<model::DisplayArticle>>> ArticlesForDay(
      base::Instant day, database::ReadOptions options) override {
    return database::ArticlesForDay(*conn_, day, options);
  }
  asio::awaitable<base::Result<model::DisplayArticle>> ArticleByID(
      int64_t id, std::string slug, database::ReadOptions options) override {
    return database::ArticleByID(*conn_, id, std::move(slug), options);
  }
  asio::awaitable<base::Result<database::NeighbourUrls>> PreviousAndNextArticleUrlByID(
      int64_t id) override {
    return database::PreviousAndNextArticleUrlByID(*conn_, id);
  }

 private:
  // Owned here and lent to each read, so the store has to outlive the awaitables it returns.
  std::unique_ptr<pg::Conn> conn_;
};

}  // namespace

base::Result<std::unique_ptr<ArticleStore>> OpenDatabaseStore() {
  auto connected = database::Connect();
  // A failed connect gives a null store, so callers check `error` before they use the value.
  if (!connected.error.ok()) return {nullptr, connected.error};
  return {std::make_unique<DatabaseStore>(std::move(connected.value)), {}};
}

}  // namespace server
