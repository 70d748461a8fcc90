// The reads of `articles` the pages make, behind an interface so that the page handlers can be
// driven with a store of their own in tests; the site's store is the database's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/database/articles.h"
#include "internal/model/model.h"
#include "lib/asio/asio.h"
#include "lib/base/base.h"

namespace server {

// One request's store: each read has the contract of the database function of the same name
// (internal/database/articles.h). Not shared between requests; destroying it ends whatever
// connection it opened.
class ArticleStore {
 public:
  virtual ~ArticleStore() = default;
  virtual asio::awaitable<base::Result<std::vector<model::DisplayArticle>>> ArticlesForDay(
      base::Instant day, database::ReadOptions options) = 0;
  virtual asio::awaitable<base::Result<model::DisplayArticle>> ArticleByID(
      int64_t id, std::string slug, database::ReadOptions options) = 0;
  virtual asio::awaitable<base::Result<database::NeighbourUrls>> PreviousAndNextArticleUrlByID(
      int64_t id) = 0;
};

// A store on the site's database (database::Connect): touches no network until its first read.
// Fails only when the password setting could not be loaded.
base::Result<std::unique_ptr<ArticleStore>> OpenDatabaseStore();

}  // namespace server
