/*
 * Looks up and edits header fields, turns a response into a plain-text error, and maps status
 * codes to reason phrases. Requests and responses share one linear search that returns the first
 * match in stored order, so a name may occur more than once. Error relies on the writer's own set
 * and delete methods to replace what a handler had prepared.
 */
#include <algorithm>

#include "lib/base/ascii.h"
#include "lib/httpd/httpd.h"

namespace httpd {
namespace {

// The view points into the stored string, so it must not be used after the list changes. A missing
// field and an empty value both give an empty view; for a response, HasHeader tells them apart.
std::string_view firstValue(const std::vector<std::pair<std::string, std::string>>& fields,
                            std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (base::EqualFold(n, name)) return v;
  }
  return {};
}

}  // namespace

std::string_view Request::Header(std::string_view name) const { return firstValue(headers, name); }

// Replaces every field of that name with one at the end of the list. Neither argument may be a
// view into headers_, such as a result of Header, because the deletion comes before the copy.
void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  DeleteHeader(name);
  AddHeader(name, value);
}

void ResponseWriter::AddHeader(std::string_view name, std::string_view value) {
  if (headers_.empty()) headers_.reserve(4);  // an error response sets two, a redirect one
  headers_.emplace_back(std::string(name), std::string(value));
}

void ResponseWriter::DeleteHeader(std::string_view name) {
  std::erase_if(headers_, [name](const auto& field) { return base::EqualFold(field.first, name); });
}

std::string_view ResponseWriter::Header(std::string_view name) const {
  return firstValue(headers_, name);
}

bool ResponseWriter::HasHeader(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(),
                     [name](const auto& field) { return base::EqualFold(field.first, name); });
}

// Can be called on a half-built response. The text must not point into w.body, which is cleared
// before the text is appended. Headers not touched here stay, so a Retry-After set earlier
// survives.
void Error(ResponseWriter& w, std::string_view text, int status) {
  w.body.clear();
  w.shared.reset();
  // A length set for the abandoned content would not match the error text.
  w.DeleteHeader("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  // A failure is for this request only: no cache may answer another with it.
  w.DeleteHeader("ETag");
  w.SetHeader("Cache-Control", "no-store");
  w.status = status;
  w.body.append(text);
  w.body.push_back('\n');
}

// A code not listed gives an empty view, so callers must cope with having no phrase. The others
// are string literals, valid for the life of the program.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace httpd
