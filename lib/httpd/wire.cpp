#include "lib/httpd/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <ctime>

#include "lib/base/ascii.h"

namespace httpd::wire {
namespace {

// tchar of RFC 9110: the letters of a method or field name.
bool isTokenChar(char c) {
  return base::IsAlnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Only called on text that the URL grammar accepted, so every "%" starts a valid triplet.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && base::HexValue(s[i + 1]) >= 0 &&
        base::HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(base::HexValue(s[i + 1]) * 16 + base::HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Printable bytes that the URL grammar forbids but browsers send raw, e.g. "[" in a slug.
bool sentRawByBrowsers(unsigned char c) {
  switch (c) {
    case '[':
    case ']':
    case '|':
    case '^':
    case '\\':
    case '"':
    case '<':
    case '>':
    case '{':
    case '}':
    case '`':
      return true;
    default:
      return false;
  }
}

// Bytes the URL grammar forbids but clients send raw: some printables, sent by browsers, and
// bytes over 0x7f (curl sends UTF-8 raw in a query). Escaping them lets the grammar judge the
// rest of the target.
bool sentRaw(unsigned char c) { return c >= 0x80 || sentRawByBrowsers(c); }

// Escapes what sentRaw names, from `from` on, so that an authority such as "[::1]" keeps its
// brackets (and raw bytes in an authority stay refused).
std::string escapeForGrammar(std::string_view s, size_t from) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (i >= from && sentRaw(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// 0 or 400/501: Transfer-Encoding must be exactly "chunked", and only on HTTP/1.1. A chunked
// that is not the last coding leaves the body without framing, whatever the other codings.
int checkTransferEncoding(const RequestParser& p) {
  if (p.transferEncodingFields == 0) return 0;
  if (p.request.version == 10) return 400;
  int chunked = 0, other = 0;
  bool chunkedLast = false;
  std::string_view rest = p.transferEncoding;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view token = base::TrimHTTPSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (token.empty()) continue;
    chunkedLast = base::EqualFold(token, "chunked");
    if (chunkedLast) {
      ++chunked;
    } else {
      ++other;
    }
  }
  if (chunked > 1 || (chunked == 1 && !chunkedLast)) return 400;
  if (other > 0) return 501;
  if (chunked != 1) return 400;
  return 0;
}

// A port of at most 65535, or none.
bool portInRange(std::string_view port) {
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 65535;
}

// An authority as a server takes it: a host that is not empty, no userinfo (RFC 9110 §4.2.4),
// a port in range.
bool authorityValid(const boost::urls::authority_view& a) {
  return !a.has_userinfo() && !a.host().empty() && portInRange(a.port());
}

// Whether `host` is a name or IPv4 address of unreserved characters and sub-delims, with an
// optional port: a valid host[:port], as nearly every client sends it, told without a parser.
bool plainHost(std::string_view host) {
  const size_t colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  const std::string_view port =
      colon == std::string_view::npos ? std::string_view() : host.substr(colon + 1);
  const auto nameChar = [](char c) {
    return base::IsAlnum(c) ||
           std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
  };
  return !name.empty() && std::all_of(name.begin(), name.end(), nameChar) &&
         std::all_of(port.begin(), port.end(), base::IsDigit) && portInRange(port);
}

int checkHost(const RequestParser& p) {
  if (p.hostFields > 1) return 400;
  if (p.hostFields == 0) return p.request.version == 11 ? 400 : 0;
  const std::string_view host = p.request.Header("Host");
  // An http URI always names a host, so an HTTP/1.1 client has one to send.
  if (host.empty()) return p.request.version == 11 ? 400 : 0;
  if (plainHost(host)) return 0;
  auto authority = boost::urls::parse_authority(host);
  if (!authority || !authorityValid(*authority)) return 400;
  return 0;
}

// The origin-form grammar, absolute-path ["?" query], over a target without controls, spaces
// or DEL: every such byte is a pchar, "/" or "?" but "#" and a "%" that does not start an
// escape, once the bytes that clients send raw (see sentRaw) count as escaped. Much cheaper
// than a URL parser, and nearly every request has this form.
bool originFormValid(std::string_view target) {
  for (size_t i = target.find_first_of("#%"); i != std::string_view::npos;
       i = target.find_first_of("#%", i + 1)) {
    if (target[i] == '#' || i + 2 >= target.size() || base::HexValue(target[i + 1]) < 0 ||
        base::HexValue(target[i + 2]) < 0) {
      return false;
    }
  }
  return true;
}

// An http or https URI with an authority; the bytes clients send raw may appear after the
// authority.
bool absoluteFormValid(std::string_view target, size_t pathStart) {
  std::string escaped;
  std::string_view checked = target;
  for (size_t i = pathStart; i < target.size(); ++i) {
    if (sentRaw(static_cast<unsigned char>(target[i]))) {
      escaped = escapeForGrammar(target, pathStart);
      checked = escaped;
      break;
    }
  }
  auto url = boost::urls::parse_absolute_uri(checked);
  if (!url || !url->has_authority() || !authorityValid(url->authority())) return false;
  return url->scheme_id() == boost::urls::scheme::http ||
         url->scheme_id() == boost::urls::scheme::https;
}

int parseTarget(Request& r) {
  const std::string_view target = r.target;
  // Where the path (or query) of an absolute-form target starts; 0 for origin-form.
  size_t pathStart = 0;
  if (target.empty() || target.front() != '/') {
    const size_t slashes = target.find("//");
    pathStart = slashes == std::string_view::npos ? 0 : target.find_first_of("/?", slashes + 2);
  }
  if (target.front() == '/') {
    if (!originFormValid(target)) return 400;
  } else if (!absoluteFormValid(target, pathStart)) {
    return 400;
  }
  // Split the target as sent, so that rawPath keeps the client's bytes.
  std::string_view rest = target;
  if (rest.front() != '/') {
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  const size_t question = rest.find('?');
  r.rawPath = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) r.query = std::string(rest.substr(question + 1));
  if (r.rawPath.empty()) r.rawPath.assign(1, '/');
  r.path = percentDecode(r.rawPath);
  return 0;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  // Bytes that would end the field early become spaces; the rest goes in runs.
  size_t run = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\r' && c != '\n' && c != '\0') continue;
    out.append(value.data() + run, i - run);
    out.push_back(' ');
    run = i + 1;
  }
  out.append(value.data() + run, value.size() - run);
  out.append("\r\n");
}

}  // namespace

RequestParser::RequestParser(const Options& limits)
    : drainLimit(limits.drainLimit), headerLimit_(limits.headerLimit) {
  body_limit(boost::none);  // the connection decides how much body it drops
}

size_t RequestParser::Put(std::string_view data, error_code& ec) {
  ec = {};
  if (is_header_done()) {
    checkChunkLines(data, ec);
    if (ec) return 0;
    const size_t used = putBytes(data, ec);
    if (used > 0) {  // what was checked is gone
      chunkScanned_ = chunkLineStart_ = 0;
      inTrailer_ = false;
    }
    return used;
  }
  size_t skipped = 0;
  if (!lineDone_) {
    skipped = putRequestLine(data, ec);
    if (ec) return skipped;
    data.remove_prefix(skipped);
  }
  return skipped + putHeader(data, ec);
}

// Checks the request line before Beast sees it: Beast reads the version up to wherever a CRLF
// is and lets a target end at any space. Only a complete line goes on, so that the verdict
// does not depend on how the line was split into reads.
size_t RequestParser::putRequestLine(std::string_view data, error_code& ec) {
  size_t skipped = 0;
  if (!emptyLineSkipped_ && !data.empty() && data[0] == '\r') {
    if (data.size() < 2) {
      ec = http::error::need_more;
      return 0;
    }
    if (data[1] == '\n') {
      emptyLineSkipped_ = true;
      skipped = 2;
      headerUsed_ = 2;
      data.remove_prefix(2);
    }
  }
  const std::string_view window = data.substr(0, headerLimit_ - headerUsed_);
  const size_t lf = window.find('\n', lineScanned_);
  if (lf == std::string_view::npos) {
    lineScanned_ = window.size();
    ec = window.size() >= headerLimit_ - headerUsed_ ? http::error::header_limit
                                                     : http::error::need_more;
    return skipped;
  }
  emptyLineSkipped_ = true;  // a request has begun: no more empty lines
  std::string_view line = window.substr(0, lf);
  if (line.empty() || line.back() != '\r') {
    ec = http::error::bad_line_ending;
    return skipped;
  }
  line.remove_suffix(1);
  const size_t space = line.find(' ');
  const std::string_view method = line.substr(0, space);
  if (method.empty() || space == std::string_view::npos ||
      !std::all_of(method.begin(), method.end(), isTokenChar)) {
    ec = http::error::bad_method;
    return skipped;
  }
  request.method = std::string(method);  // known now, for a refusal of HEAD
  line.remove_prefix(space + 1);
  const size_t space2 = line.find(' ');
  const std::string_view target = line.substr(0, space2);
  // Controls, space and DEL are refused; bytes over 0x7f are taken as sent.
  const auto targetByte = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > ' ' && u != 0x7f;
  };
  if (target.empty() || space2 == std::string_view::npos ||
      !std::all_of(target.begin(), target.end(), targetByte)) {
    ec = http::error::bad_target;
    return skipped;
  }
  const std::string_view version = line.substr(space2 + 1);
  if (version.size() != 8 || !version.starts_with("HTTP/") || !base::IsDigit(version[5]) ||
      version[6] != '.' || !base::IsDigit(version[7])) {
    ec = http::error::bad_version;
    return skipped;
  }
  if (version[5] != '1') {
    unsupportedVersion_ = true;
    ec = http::error::bad_version;
    return skipped;
  }
  // A later minor version is served as the highest we speak (RFC 9110 §2.5); Beast takes only
  // 1.0 and 1.1, so it reads a copy of the header that says 1.1.
  if (version[7] > '1') minorAt_ = lf - 2;
  lineDone_ = true;
  return skipped;
}

// Beast holds each call to the limit anew, so complete lines taken in earlier reads would not
// count; here every byte of the header and every field's overhead counts against one budget.
size_t RequestParser::putHeader(std::string_view data, error_code& ec) {
  const size_t spent = headerUsed_ + fields_ * FieldOverhead;
  if (spent >= headerLimit_) {
    ec = http::error::header_limit;
    return 0;
  }
  const size_t budget = headerLimit_ - spent;
  const std::string_view window = data.substr(0, budget);
  header_limit(static_cast<uint32_t>(std::min<size_t>(budget, UINT32_MAX)));
  const size_t used = minorAt_ == 0 ? putBytes(window, ec) : putPatched(window, ec);
  headerUsed_ += used;
  const size_t total = headerUsed_ + fields_ * FieldOverhead;
  if (!ec && total > headerLimit_) ec = http::error::header_limit;
  // An incomplete header needs at least one byte more.
  if (ec == http::error::need_more && total + (window.size() - used) >= headerLimit_) {
    ec = http::error::header_limit;
  }
  return used;
}

// Beast finds the end of a chunk line or trailer by its CRLF and waits for one that a bare LF
// never brings; such a line is refused as soon as it arrives. Between chunks `data` starts
// with the CRLF that ends the previous chunk's data (Beast checks that one), then the chunk
// line and, after a last chunk, the trailer section up to its empty line.
void RequestParser::checkChunkLines(std::string_view data, error_code& ec) {
  if (!chunked() || is_done() || chunkLeft_ > 0) return;
  const size_t lineStart = sawChunk_ ? 2 : 0;
  if (chunkScanned_ < lineStart) chunkScanned_ = chunkLineStart_ = lineStart;
  for (size_t i = data.find('\n', chunkScanned_); i != std::string_view::npos;
       i = data.find('\n', i + 1)) {
    if (i == lineStart || data[i - 1] != '\r') {
      ec = http::error::bad_line_ending;
      return;
    }
    if (!inTrailer_) {
      const std::string_view sizeText = data.substr(lineStart, i - lineStart);
      const size_t digits = sizeText.find_first_not_of('0');
      const bool last = digits != 0 && !base::IsHexDigit(sizeText[digits]);
      if (!last) {
        chunkScanned_ = data.size();  // Beast takes the chunk from here
        return;
      }
      inTrailer_ = true;
    } else if (i == chunkLineStart_ + 1) {
      chunkScanned_ = data.size();  // the empty line: the message ends here
      return;
    }
    chunkLineStart_ = i + 1;
  }
  chunkScanned_ = data.size();
}

// Until Beast takes the request line, each call's data starts with it, so the copy grows by the
// new bytes only. Once Beast has taken the line the copy is no longer needed.
size_t RequestParser::putPatched(std::string_view data, error_code& ec) {
  if (patched_.size() < data.size()) {
    const size_t from = patched_.size();
    patched_.append(data.substr(from));
    if (from <= minorAt_) patched_[minorAt_] = '1';
  }
  const size_t used = putBytes(std::string_view(patched_).substr(0, data.size()), ec);
  if (used > minorAt_) {
    minorAt_ = 0;
    patched_ = std::string();
  }
  return used;
}

size_t RequestParser::putBytes(std::string_view data, error_code& ec) {
  inputBegin_ = data.data();
  inputEnd_ = data.data() + data.size();
  const size_t n = put(boost::asio::const_buffer(data.data(), data.size()), ec);
  inputBegin_ = inputEnd_ = nullptr;
  return n;
}

int RequestParser::RefusalStatus(const error_code& ec) const {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::bad_version && unsupportedVersion_) return 505;
  return 400;
}

void RequestParser::on_request_impl(http::verb, beast_string method, beast_string target,
                                    int version, error_code&) {
  request.method = std::string(method);
  request.target = std::string(target);
  request.version = version;
}

void RequestParser::on_field_impl(http::field name, beast_string nameText, beast_string value,
                                  error_code& ec) {
  // The parser hands a folded value over from a copy of its own; obs-fold is refused, also
  // when the first line is empty and the value lies in the input after a line end.
  const char* valueAt = value.data();
  if (valueAt < inputBegin_ || valueAt > inputEnd_ ||
      std::string_view(nameText.data() + nameText.size(), valueAt - nameText.end()).find('\n') !=
          std::string_view::npos) {
    ec = http::error::bad_value;
    return;
  }
  if (is_header_done()) return;  // a trailer: nothing reads it
  // The field's bytes up to its line end, at least, and the overhead of every field kept.
  ++fields_;
  const size_t through = headerUsed_ + static_cast<size_t>(value.end() - inputBegin_) + 2;
  if (through + fields_ * FieldOverhead > headerLimit_) {
    ec = http::error::header_limit;
    return;
  }
  if (name == http::field::host) ++hostFields;
  if (name == http::field::transfer_encoding) {
    ++transferEncodingFields;
    if (!transferEncoding.empty()) transferEncoding.push_back(',');
    transferEncoding.append(value);
  }
  if (name == http::field::expect &&
      base::EqualFold(base::TrimHTTPSpace(std::string_view(value)), "100-continue")) {
    expectContinue = true;
  }
  request.headers.emplace_back(std::string(nameText), std::string(value));
}

size_t RequestParser::on_body_impl(beast_string body, error_code&) { return body.size(); }

void RequestParser::on_chunk_header_impl(uint64_t size, beast_string, error_code&) {
  chunkLeft_ = size;
  sawChunk_ = sawChunk_ || size > 0;
}

size_t RequestParser::on_chunk_body_impl(uint64_t, beast_string body, error_code&) {
  chunkLeft_ -= std::min<uint64_t>(chunkLeft_, body.size());
  return body.size();
}

Verdict CheckHeader(RequestParser& p) {
  const auto refuse = [](int status) { return Verdict{Verdict::refuse, status}; };
  Request& r = p.request;
  if (r.version != 10 && r.version != 11) return refuse(505);
  if (const int s = checkTransferEncoding(p)) return refuse(s);
  if (const int s = checkHost(p)) return refuse(s);
  Verdict verdict{Verdict::handle};
  if (r.target == "*") {
    if (r.method != "OPTIONS") return refuse(400);
    r.rawPath.assign(1, '*');
    r.path.assign(1, '*');
    verdict.kind = Verdict::options;
  } else if (parseTarget(r) != 0) {
    return refuse(400);
  }
  // Answered before the handler runs, so that the client need not send a body we would drop.
  if (const auto length = p.content_length(); length && *length > p.drainLimit) return refuse(413);
  return verdict;
}

std::string Refusal(int status, std::string_view method) {
  const std::string body = fmt::format("{} {}", status, StatusText(status));
  // 503 is a refusal for want of memory, which passes.
  const std::string retry =
      status == 503 ? fmt::format("Retry-After: {}\r\n", budget::RetryAfterSeconds) : "";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nDate: {}\r\n"
      "{}Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, StatusText(status), DateNow(), retry, body.size(),
      method == "HEAD" ? std::string_view() : std::string_view(body));
}

bool StatusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

std::string ResponseHead(const ResponseWriter& w, int version, bool keepAlive) {
  std::string out;
  out.reserve(256);
  const int status = w.status >= 100 && w.status <= 999 ? w.status : 500;
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(StatusText(status));
  out.append("\r\n");
  bool haveType = false, haveDate = false;
  for (const auto& [name, value] : w.headers()) {
    if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding") ||
        base::EqualFold(name, "Connection")) {
      continue;
    }
    haveType = haveType || base::EqualFold(name, "Content-Type");
    haveDate = haveDate || base::EqualFold(name, "Date");
    appendField(out, name, value);
  }
  const bool hasBody = StatusHasBody(status);
  // The server's own fields need no cleaning.
  const auto appendOwn = [&out](std::string_view field, std::string_view value) {
    out.append(field);
    out.append(value);
    out.append("\r\n");
  };
  if (!haveType && hasBody && !w.Body().empty()) {
    appendOwn("Content-Type: ", DetectContentType(w.Body()));
  }
  if (!haveDate) appendOwn("Date: ", DateNow());
  if (hasBody) appendOwn("Content-Length: ", std::to_string(w.Body().size()));
  if (!keepAlive) {
    out.append("Connection: close\r\n");
  } else if (version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  return out;
}

std::string_view DateNow() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[32];
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return text;
}

}  // namespace httpd::wire
