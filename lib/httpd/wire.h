// The bytes of HTTP/1.x inside the server: a request parser that keeps the header and drops the
// body, the checks the parser leaves to us, and the serialised response head. Pure; no sockets.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/httpd/httpd.h"

namespace httpd::wire {

namespace http = boost::beast::http;
using boost::system::error_code;
using beast_string = boost::beast::string_view;

// What each header field costs against the header limit beyond its own bytes: the memory that
// keeping it costs, so that many tiny fields cannot hold far more than the limit.
constexpr size_t FieldOverhead = sizeof(std::pair<std::string, std::string>);

// Parses one request into `request`; its body is dropped, never stored. Beyond Beast's own
// checks it refuses what a server must not accept: a malformed request line (each part
// separated by one space, a target without controls, spaces or DEL, a CRLF at its end), obs-fold, a
// bare LF ending a chunk line or trailer, and a header over the limit however it arrives in reads.
class RequestParser : public http::basic_parser<true> {
 public:
  // Takes the header and body-drain limits of `limits`.
  explicit RequestParser(const Options& limits);

  // Feeds `data`, which must start where the previous call's used bytes ended; returns the
  // bytes used. While the header is incomplete sets `ec` to http::error::need_more; one empty
  // line before the request line is skipped. Costs time linear in the bytes that arrive,
  // however they are split.
  size_t Put(std::string_view data, error_code& ec);

  // The status that refuses a request whose header failed with `ec`: 431 for a header over
  // the limit, 505 for a well-formed request line of a major version other than 1, else 400.
  // Any HTTP/1.x above 1.1 is read as 1.1.
  int RefusalStatus(const error_code& ec) const;

  Request request;
  std::string transferEncoding;  // every Transfer-Encoding value, joined by ","
  int transferEncodingFields = 0;
  int hostFields = 0;
  bool expectContinue = false;
  size_t drainLimit = 0;  // body bytes that may be dropped to keep the connection

 private:
  size_t putRequestLine(std::string_view data, error_code& ec);
  size_t putHeader(std::string_view data, error_code& ec);
  void checkChunkLines(std::string_view data, error_code& ec);
  size_t putPatched(std::string_view data, error_code& ec);
  size_t putBytes(std::string_view data, error_code& ec);

  void on_request_impl(http::verb, beast_string method, beast_string target, int version,
                       error_code& ec) override;
  void on_response_impl(int, beast_string, int, error_code&) override {}
  void on_field_impl(http::field name, beast_string nameText, beast_string value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast_string body, error_code&) override;
  void on_chunk_header_impl(uint64_t size, beast_string, error_code&) override;
  size_t on_chunk_body_impl(uint64_t, beast_string body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  size_t headerLimit_;
  const char* inputBegin_ = nullptr;
  const char* inputEnd_ = nullptr;
  // The header so far: bytes used, and fields kept.
  size_t headerUsed_ = 0;
  size_t fields_ = 0;
  // The request line: whether it went to Beast, whether an empty line before it was skipped,
  // how far the search for its end has looked, and whether its version is one we do not speak.
  bool lineDone_ = false;
  bool emptyLineSkipped_ = false;
  size_t lineScanned_ = 0;
  bool unsupportedVersion_ = false;
  // For a version HTTP/1.2 to 1.9: where its minor digit is, from the line's start, and the
  // header as Beast reads it, with that digit made "1". 0 and empty otherwise.
  size_t minorAt_ = 0;
  std::string patched_;
  // Chunked framing between chunks: data left of the current chunk, whether a chunk came
  // before (its data ends in a CRLF), and how far the unused input was checked for bare LFs.
  uint64_t chunkLeft_ = 0;
  bool sawChunk_ = false;
  size_t chunkScanned_ = 0;
  size_t chunkLineStart_ = 0;
  bool inTrailer_ = false;
};

// What CheckHeader decided about a request.
struct Verdict {
  enum Kind {
    handle,   // the handler answers it
    options,  // "OPTIONS *": the server answers it itself
    refuse,   // refused with `status`
  } kind;
  int status = 0;  // for refuse: 400, 413 for a declared body over the drain limit, 501 or 505
};

// Checks a parsed header and fills request.rawPath, path and query from the target.
Verdict CheckHeader(RequestParser& parser);

// The refusal the server sends itself ("400 Bad Request" as plain text, Connection: close),
// to a request of `method`: a refusal of HEAD ends at its header section.
std::string Refusal(int status, std::string_view method);

// The status line and header fields of `w`'s response, ending with the empty line. Adds the
// sniffed Content-Type, Date, Content-Length and Connection; `keepAlive` with `version` 10
// adds "Connection: keep-alive". Drops framing fields the handler may have set.
std::string ResponseHead(const ResponseWriter& w, int version, bool keepAlive);

// Whether a response with `status` carries a body (not 1xx, 204 or 304).
bool StatusHasBody(int status);

// Today's IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT", formatted at most once a second.
std::string_view DateNow();

}  // namespace httpd::wire
