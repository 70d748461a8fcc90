// Articles as template values: the record type that page templates read DisplayArticle
// fields from, by their exact names, with each body cleaned once before a template runs.
#pragma once

#include <string>
#include <vector>

#include "internal/model/model.h"
#include "lib/htmltemplate/htmltemplate.h"

namespace server {

// An article as a page hands it to a template: the record, borrowed, and its body cleaned to
// the allow-list of markup, since bodies come from other sites.
struct PageArticle {
  const model::DisplayArticle* record = nullptr;
  std::string content;  // record->Content cleaned
};

// `article` ready for a page, its body cleaned now (once, however often the page prints it).
// Borrows `article`, which must outlive the result.
PageArticle ForPage(const model::DisplayArticle& article);

// ForPage of each of `articles`, in order. Borrows like ForPage. Without `cleanBodies`, for a
// page that never prints a body, each content is left empty instead of cleaned.
std::vector<PageArticle> ForPage(const std::vector<model::DisplayArticle>& articles,
                                 bool cleanBodies = true);

// ForPage that gives up the record's own body once it is cleaned (Content becomes empty), so
// that a page never holds a body twice. Borrows like ForPage.
PageArticle ForPageReleasing(model::DisplayArticle& article);
std::vector<PageArticle> ForPageReleasing(std::vector<model::DisplayArticle>& articles,
                                          bool cleanBodies = true);

// The record type "DisplayArticle" with the fields ID, Title, Content (trusted HTML: the
// cleaned body), Slug, OriginalUrl, SourceId, CreatedAt (an instant), FormatedCreatedAt and
// SourceName.
const htmltemplate::RecordType& DisplayArticleType();

// `article` as a record value. Borrows: `article` and its record must outlive every execution
// that uses it.
//   PageArticle page = ForPage(article);
//   Value v = ArticleValue(page);  // {{.Title}} reads article.Title without a copy
htmltemplate::Value ArticleValue(const PageArticle& article);

// The list of `articles` as record values, in order. Borrows like ArticleValue.
htmltemplate::Value ArticleList(const std::vector<PageArticle>& articles);

}  // namespace server
