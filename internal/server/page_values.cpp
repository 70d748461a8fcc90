#include "internal/server/page_values.h"

#include "lib/htmlsanitize/htmlsanitize.h"

namespace server {

using htmltemplate::Value;
using model::DisplayArticle;

const htmltemplate::RecordType& DisplayArticleType() {
  static const htmltemplate::RecordType type = htmltemplate::RecordType::For<DisplayArticle>(
      "DisplayArticle",
      {
          {"ID", [](const DisplayArticle& a) { return Value::Int(a.ID); }},
          {"Title", [](const DisplayArticle& a) { return Value::TextRef(a.Title); }},
          // Bodies come from other sites: only an allow-list of markup is trusted, and only
          // the bodies a template prints pay for the cleaning.
          {"Content",
           [](const DisplayArticle& a) { return Value::Html(htmlsanitize::Sanitize(a.Content)); }},
          {"Slug", [](const DisplayArticle& a) { return Value::TextRef(a.Slug); }},
          {"OriginalUrl", [](const DisplayArticle& a) { return Value::TextRef(a.OriginalUrl); }},
          {"SourceId", [](const DisplayArticle& a) { return Value::Int(a.SourceId); }},
          {"CreatedAt", [](const DisplayArticle& a) { return Value::Time(a.CreatedAt); }},
          {"FormatedCreatedAt",
           [](const DisplayArticle& a) { return Value::TextRef(a.FormatedCreatedAt); }},
          {"SourceName", [](const DisplayArticle& a) { return Value::TextRef(a.SourceName); }},
      });
  return type;
}

Value ArticleValue(const DisplayArticle& article) {
  return Value::RecordRef(DisplayArticleType(), &article);
}

Value ArticleList(const std::vector<DisplayArticle>& articles) {
  Value::List items;
  items.reserve(articles.size());
  for (const DisplayArticle& a : articles) items.push_back(ArticleValue(a));
  return Value::MakeList(std::move(items));
}

}  // namespace server
