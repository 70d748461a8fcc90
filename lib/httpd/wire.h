// The bytes of HTTP/1.x inside the server: a request parser that keeps the header and drops the
// body, the checks the parser leaves to us, and the serialised response head. Pure; no sockets.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/httpd/httpd.h"

namespace httpd::wire {

namespace http = boost::beast::http;
using boost::system::error_code;
using beast_string = boost::beast::string_view;

// More header fields than this get 431, as a header too large.
constexpr size_t MaxFields = 100;

// Parses one request into `request`; its body is dropped, never stored.
class RequestParser : public http::basic_parser<true> {
 public:
  explicit RequestParser(size_t headerLimit);

  // Feeds `data`; returns the bytes used. Sets `ec` to http::error::need_more when the header
  // is incomplete. Wraps basic_parser::put so that folded field values can be told apart.
  size_t Put(std::string_view data, error_code& ec);

  Request request;
  std::string transferEncoding;  // every Transfer-Encoding value, joined by ","
  int transferEncodingFields = 0;
  int hostFields = 0;
  bool expectContinue = false;

 private:
  void on_request_impl(http::verb, beast_string method, beast_string target, int version,
                       error_code& ec) override;
  void on_response_impl(int, beast_string, int, error_code&) override {}
  void on_field_impl(http::field name, beast_string nameText, beast_string value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast_string body, error_code&) override;
  void on_chunk_header_impl(uint64_t, beast_string, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, beast_string body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  const char* inputBegin_ = nullptr;
  const char* inputEnd_ = nullptr;
};

// The status that refuses a request whose header failed to parse with `ec` after reading
// `input`: 431 for an over-long header, 505 for a version other than 1.0 and 1.1, else 400.
int StatusForParseError(const error_code& ec, std::string_view input);

// Checks a parsed header and fills request.rawPath, path and query from the target.
// Returns 0 when the request may go to the handler, else the status to refuse it with
// (400, 501 or 505). An "OPTIONS *" request returns 200: the server answers it itself.
int CheckHeader(RequestParser& parser);

// The refusal the server sends itself ("400 Bad Request" as plain text, Connection: close).
std::string Refusal(int status);

// The status line and header fields of `w`'s response, ending with the empty line. Adds the
// sniffed Content-Type, Date, Content-Length and Connection; `keepAlive` with `version` 10
// adds "Connection: keep-alive". Drops framing fields the handler may have set.
std::string ResponseHead(const ResponseWriter& w, int version, bool keepAlive);

// Whether a response with `status` carries a body (not 1xx, 204 or 304).
bool StatusHasBody(int status);

// Today's IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT", formatted at most once a second.
std::string_view DateNow();

}  // namespace httpd::wire
