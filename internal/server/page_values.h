// Articles as template values: the record type that page templates read DisplayArticle
// fields from, by their exact names.
#pragma once

#include <vector>

#include "internal/model/model.h"
#include "lib/htmltemplate/htmltemplate.h"

namespace server {

// The record type "DisplayArticle" with the fields ID, Title, Content (trusted HTML, cleaned to
// an allow-list of markup when read), Slug, OriginalUrl, SourceId, CreatedAt (an instant),
// FormatedCreatedAt and SourceName.
const htmltemplate::RecordType& DisplayArticleType();

// `article` as a record value. Borrows: `article` must outlive every execution that uses it.
//   Value v = ArticleValue(article);  // {{.Title}} reads article.Title without a copy
htmltemplate::Value ArticleValue(const model::DisplayArticle& article);

// The list of `articles` as record values, in order. Borrows like ArticleValue.
htmltemplate::Value ArticleList(const std::vector<model::DisplayArticle>& articles);

}  // namespace server
