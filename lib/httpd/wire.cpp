#include "lib/httpd/wire.h"

#include <fmt/format.h>

#include <boost/beast/http/error.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <ctime>

namespace httpd::wire {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only called on text that the URL grammar accepted, so every "%" starts a valid triplet.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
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

// Clients send UTF-8 paths and some printables unescaped; escaping those bytes lets the URL
// grammar judge the rest of the target. The printables are left alone before `from`, so that
// an authority such as "[::1]" keeps its brackets.
std::string escapeForGrammar(std::string_view s, size_t from) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || (i >= from && sentRawByBrowsers(c))) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// 0 or 400/501: Transfer-Encoding must be exactly "chunked", and only on HTTP/1.1.
int checkTransferEncoding(const RequestParser& p) {
  if (p.transferEncodingFields == 0) return 0;
  if (p.request.version == 10) return 400;
  int chunked = 0, other = 0;
  std::string_view rest = p.transferEncoding;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view token = trimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (token.empty()) continue;
    if (equalFold(token, "chunked")) {
      ++chunked;
    } else {
      ++other;
    }
  }
  if (other > 0) return 501;
  if (chunked != 1) return 400;
  return 0;
}

int checkHost(const RequestParser& p) {
  if (p.hostFields > 1) return 400;
  if (p.hostFields == 0) return p.request.version == 11 ? 400 : 0;
  const std::string_view host = p.request.Header("Host");
  if (host.empty()) return 0;  // allowed when the target names no authority
  auto authority = boost::urls::parse_authority(host);
  if (!authority || authority->has_userinfo()) return 400;
  return 0;
}

int parseTarget(Request& r) {
  const std::string_view target = r.target;
  // Where the path (or query) of an absolute-form target starts; 0 for origin-form.
  size_t pathStart = 0;
  if (target.empty() || target.front() != '/') {
    const size_t slashes = target.find("//");
    pathStart = slashes == std::string_view::npos ? 0 : target.find_first_of("/?", slashes + 2);
  }
  std::string escaped;
  std::string_view checked = target;
  for (size_t i = 0; i < target.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(target[i]);
    if (c >= 0x80 || (i >= pathStart && sentRawByBrowsers(c))) {
      escaped = escapeForGrammar(target, pathStart);
      checked = escaped;
      break;
    }
  }
  if (!target.empty() && target.front() == '/') {
    auto url = boost::urls::parse_origin_form(checked);
    if (!url) return 400;
  } else {
    auto url = boost::urls::parse_absolute_uri(checked);
    if (!url || url->scheme_id() == boost::urls::scheme::none || !url->has_authority()) return 400;
    if (url->scheme_id() != boost::urls::scheme::http &&
        url->scheme_id() != boost::urls::scheme::https) {
      return 400;
    }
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

bool unsafeInHeader(char c) { return c == '\r' || c == '\n' || c == '\0'; }

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  for (char c : value) out.push_back(unsafeInHeader(c) ? ' ' : c);
  out.append("\r\n");
}

}  // namespace

RequestParser::RequestParser(size_t headerLimit) {
  header_limit(static_cast<uint32_t>(headerLimit));
  body_limit(boost::none);  // the connection decides how much body it drops
}

size_t RequestParser::Put(std::string_view data, error_code& ec) {
  inputBegin_ = data.data();
  inputEnd_ = data.data() + data.size();
  const size_t n = put(boost::asio::const_buffer(data.data(), data.size()), ec);
  inputBegin_ = inputEnd_ = nullptr;
  return n;
}

void RequestParser::on_request_impl(http::verb, beast_string method, beast_string target,
                                    int version, error_code&) {
  request.method = std::string(method);
  request.target = std::string(target);
  request.version = version;
}

void RequestParser::on_field_impl(http::field name, beast_string nameText, beast_string value,
                                  error_code& ec) {
  // The parser hands a folded value over from a copy of its own; obs-fold is refused.
  if (!value.empty() && (value.data() < inputBegin_ || value.data() >= inputEnd_)) {
    ec = http::error::bad_value;
    return;
  }
  if (is_header_done()) return;  // a trailer: nothing reads it
  // Each field costs a copy; many tiny ones would cost far more than the header's bytes.
  if (request.headers.size() >= MaxFields) {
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
      equalFold(trimSpace(std::string_view(value)), "100-continue")) {
    expectContinue = true;
  }
  request.headers.emplace_back(std::string(nameText), std::string(value));
}

size_t RequestParser::on_body_impl(beast_string body, error_code&) { return body.size(); }

size_t RequestParser::on_chunk_body_impl(uint64_t, beast_string body, error_code&) {
  return body.size();
}

int StatusForParseError(const error_code& ec, std::string_view input) {
  if (ec == http::error::header_limit) return 431;
  if (ec != http::error::bad_version) return 400;
  // A well-formed version we do not speak, rather than a malformed one.
  const std::string_view line = input.substr(0, input.find("\r\n"));
  const bool wellFormed = line.size() >= 9 && line.substr(line.size() - 9, 6) == " HTTP/" &&
                          std::isdigit(static_cast<unsigned char>(line[line.size() - 3])) &&
                          line[line.size() - 2] == '.' &&
                          std::isdigit(static_cast<unsigned char>(line.back()));
  return wellFormed ? 505 : 400;
}

int CheckHeader(RequestParser& p) {
  Request& r = p.request;
  if (r.version != 10 && r.version != 11) return 505;
  if (const int s = checkTransferEncoding(p)) return s;
  if (const int s = checkHost(p)) return s;
  if (r.target == "*") {
    if (r.method != "OPTIONS") return 400;
    r.rawPath.assign(1, '*');
    r.path.assign(1, '*');
    return 200;
  }
  return parseTarget(r);
}

std::string Refusal(int status) {
  const std::string body = fmt::format("{} {}", status, StatusText(status));
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nDate: {}\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, StatusText(status), DateNow(), body.size(), body);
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
    if (equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding") ||
        equalFold(name, "Connection")) {
      continue;
    }
    haveType = haveType || equalFold(name, "Content-Type");
    haveDate = haveDate || equalFold(name, "Date");
    appendField(out, name, value);
  }
  const bool hasBody = StatusHasBody(status);
  if (!haveType && hasBody && !w.body.empty()) {
    appendField(out, "Content-Type", DetectContentType(w.body));
  }
  if (!haveDate) appendField(out, "Date", DateNow());
  if (hasBody) appendField(out, "Content-Length", std::to_string(w.body.size()));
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
