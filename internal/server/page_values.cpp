/*
 * Pairs each article record with its cleaned body and shows the pair to templates as named fields.
 * ForPage or ForPageReleasing makes the PageArticle, and ArticleValue or ArticleList then wraps it
 * for the template. Each step keeps pointers instead of copying records, so records and pages must
 * stay in place until the template has run.
 */
#include "internal/server/page_values.h"

#include "lib/htmlsanitize/htmlsanitize.h"

namespace server {

using htmltemplate::Value;

PageArticle ForPage(const model::DisplayArticle& article) {
  return {&article, htmlsanitize::Sanitize(article.Content)};
}

// The results point at the elements of `articles` themselves, so growing or reordering that vector
// while they are in use breaks them.
std::vector<PageArticle> ForPage(const std::vector<model::DisplayArticle>& articles,
                                 bool cleanBodies) {
  std::vector<PageArticle> pages;
  pages.reserve(articles.size());
  for (const model::DisplayArticle& a : articles) {
    pages.push_back(cleanBodies ? ForPage(a) : PageArticle{&a, {}});
  }
  return pages;
}

PageArticle ForPageReleasing(model::DisplayArticle& article) {
  PageArticle page = ForPage(article);
  // Swapping with a temporary frees the buffer, which clear() need not do. It has to follow the
  // cleaning, which reads Content.
  std::string().swap(article.Content);
  return page;
}

std::vector<PageArticle> ForPageReleasing(std::vector<model::DisplayArticle>& articles,
                                          bool cleanBodies) {
  std::vector<PageArticle> pages;
  pages.reserve(articles.size());
  for (model::DisplayArticle& a : articles) {
    // Without cleaning, the record keeps its Content.
    pages.push_back(cleanBodies ? ForPageReleasing(a) : PageArticle{&a, {}});
  }
  return pages;
}

// Built on the first call and kept for the life of the program, so values can refer to it. The
// accessors follow `record` unchecked, so it must be set.
const htmltemplate::RecordType& DisplayArticleType() {
  static const htmltemplate::RecordType type = htmltemplate::RecordType::For<PageArticle>(
      "DisplayArticle",
      {
          {"ID", [](const PageArticle& a) { return Value::Int(a.record->ID); }},
          {"Title", [](const PageArticle& a) { return Value::TextRef(a.record->Title); }},
          {"Content", [](const PageArticle& a) { return Value::HtmlRef(a.content); }},
          {"Slug", [](const PageArticle& a) { return Value::TextRef(a.record->Slug); }},
          {"OriginalUrl",
           [](const PageArticle& a) { return Value::TextRef(a.record->OriginalUrl); }},
          {"SourceId", [](const PageArticle& a) { return Value::Int(a.record->SourceId); }},
          {"CreatedAt", [](const PageArticle& a) { return Value::Time(a.record->CreatedAt); }},
          {"FormatedCreatedAt",
           [](const PageArticle& a) { return Value::TextRef(a.record->FormatedCreatedAt); }},
          {"SourceName", [](const PageArticle& a) { return Value::TextRef(a.record->SourceName); }},
      });
  return type;
}

Value ArticleValue(const PageArticle& article) {
  return Value::RecordRef(DisplayArticleType(), &article);
}

Value ArticleList(const std::vector<PageArticle>& articles) {
  Value::List items;
  items.reserve(articles.size());
  for (const PageArticle& a : articles) items.push_back(ArticleValue(a));
  return Value::MakeList(std::move(items));
}

}  // namespace server
