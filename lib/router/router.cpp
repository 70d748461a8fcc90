/*
 * Compiles route templates into lists of pieces and answers requests with the first route that
 * fits. Handle splits a template into literals and variables and appends the result to routes_;
 * Match tries those routes in order, with Route::MatchFrom doing the backtracking. Serve cleans
 * the path first, then either redirects to the clean form or looks up a handler and awaits it.
 * Matching works on views into the path, which are copied into strings only for the route that
 * wins.
 */
#include "lib/router/router.h"

// g++ 12 warns falsely inside <regex> at -O1.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif
#include <utility>

#include "lib/base/ascii.h"

namespace router {

namespace {

// Whether Clean would return `path` unchanged; most requests ask for clean paths.
bool isClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    // A dot segment counts only when it fills the whole space between slashes, so "/a/..." and
    // "/a/..b/" are clean; a trailing slash leaves rest empty and passes.
    const std::string_view rest = path.substr(i + 1);
    if (rest.starts_with('/') || rest == "." || rest.starts_with("./") || rest == ".." ||
        rest.starts_with("../")) {
      return path.size() == 1;
    }
  }
  return true;
}

}  // namespace

std::string Clean(std::string_view path) {
  if (isClean(path)) return std::string(path);
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(i, end - i);
    // With "/../a/../../b" the first ".." finds nothing to remove, the second removes "a", the
    // third again finds nothing, and "b" alone is left.
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    i = end + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  // Must come before the next line: an empty path has no last byte to look at.
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up; 0xC4 gives "%C4".
  for (unsigned char c : path) {
    const bool keep =
        base::IsAlnum(static_cast<char>(c)) ||
        std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(Hex[c >> 4]);
      out.push_back(Hex[c & 15]);
    }
  }
  return out;
}

struct Router::Route {
  enum class Kind { Literal, Segment, Digits, Pattern };
  struct Piece {
    Kind kind;
    std::string text;  // the literal, or the variable's name
    std::regex pattern;
  };
  std::vector<Piece> pieces;
  httpd::Handler handler;

  // Matches path[pos..] against pieces[k..], longest variable first, backtracking.
  bool MatchFrom(size_t k, std::string_view path, size_t pos,
                 std::vector<std::string_view>& values) const {
    if (k == pieces.size()) return pos == path.size();
    const Piece& piece = pieces[k];
    if (piece.kind == Kind::Literal) {
      return path.substr(pos).starts_with(piece.text) &&
             MatchFrom(k + 1, path, pos + piece.text.size(), values);
    }
    size_t longest = pos;
    if (piece.kind == Kind::Pattern) {
      // A pattern may match across "/", so the whole rest of the path is a candidate.
      longest = path.size();
    } else {
      while (longest < path.size() && path[longest] != '/' &&
             (piece.kind != Kind::Digits || base::IsDigit(path[longest]))) {
        ++longest;
      }
    }
    // Stops before the empty value, so a variable takes at least one byte even if its regex would
    // accept none. For "/{a}-{b}" on "/a-b-c", a tries "a-b-c" and "a-b-" in vain, then "a-b"
    // leaves "-c" and b gets "c".
    for (size_t end = longest; end > pos; --end) {
      const std::string_view value = path.substr(pos, end - pos);
      if (piece.kind == Kind::Pattern &&
          !std::regex_match(value.begin(), value.end(), piece.pattern)) {
        continue;
      }
      // values holds one entry per variable already placed, in piece order; a failed try takes its
      // own entry off again.
      values.push_back(value);
      if (MatchFrom(k + 1, path, end, values)) return true;
      values.pop_back();
    }
    return false;
  }
};

// Defined here, where Route is complete: destroying the unique_ptr elements needs the full type.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

base::Error Router::Handle(std::string_view pattern, httpd::Handler handler) {
  // Built on the side and appended last, so each failing return leaves routes_ as it was.
  auto route = std::make_unique<Route>();
  route->handler = std::move(handler);
  std::string literal;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '}')
      return base::Error::Failure("unbalanced braces in route " + std::string(pattern));
    if (pattern[i] != '{') {
      literal.push_back(pattern[i++]);
      continue;
    }
    // Braces may nest inside a regex: in "{year:[0-9]{4}}" the depth runs 1, 2, 1, 0 and only the
    // last brace ends the variable.
    int depth = 0;
    size_t end = i;
    for (; end < pattern.size(); ++end) {
      if (pattern[end] == '{') ++depth;
      if (pattern[end] == '}' && --depth == 0) break;
    }
    if (end == pattern.size()) {
      return base::Error::Failure("unbalanced braces in route " + std::string(pattern));
    }
    const std::string_view inside = pattern.substr(i + 1, end - i - 1);
    const size_t colon = inside.find(':');
    Route::Piece piece{Route::Kind::Segment, std::string(inside.substr(0, colon)), {}};
    if (piece.text.empty()) {
      return base::Error::Failure("unnamed variable in route " + std::string(pattern));
    }
    if (colon != std::string_view::npos) {
      const std::string regex(inside.substr(colon + 1));
      if (regex == "[0-9]+") {
        piece.kind = Route::Kind::Digits;
      } else {
        try {
          piece.pattern = std::regex(regex, std::regex::ECMAScript);
        } catch (const std::regex_error& e) {
          return base::Error::Failure("bad pattern in route " + std::string(pattern) + ": " +
                                      e.what());
        }
        piece.kind = Route::Kind::Pattern;
      }
    }
    if (!literal.empty()) route->pieces.push_back({Route::Kind::Literal, std::move(literal), {}});
    // A moved-from string has an unspecified value, so it is emptied before the next literal is
    // collected.
    literal.clear();
    route->pieces.push_back(std::move(piece));
    i = end + 1;
  }
  if (!literal.empty()) route->pieces.push_back({Route::Kind::Literal, std::move(literal), {}});
  routes_.push_back(std::move(route));
  return {};
}

const httpd::Handler* Router::Match(std::string_view path,
                                    std::map<std::string, std::string>* vars) const {
  std::vector<std::string_view> values;
  for (const auto& route : routes_) {
    values.clear();
    if (!route->MatchFrom(0, path, 0, values)) continue;
    size_t v = 0;
    for (const Route::Piece& piece : route->pieces) {
      // The values stand in the order of the non-literal pieces; a name used twice keeps the later
      // value.
      if (piece.kind != Route::Kind::Literal) (*vars)[piece.text] = std::string(values[v++]);
    }
    // Points into the heap-allocated Route, so adding routes later does not invalidate it.
    return &route->handler;
  }
  return nullptr;
}

asio::awaitable<void> Router::Serve(httpd::Request& r, httpd::ResponseWriter& w) const {
  std::string clean = Clean(r.path);
  if (clean != r.path) {
    std::string location;
    if (!r.target.empty() && r.target.front() != '/') {
      // absolute-form: keep the scheme and authority
      const size_t authority = r.target.find("//");
      const size_t start = authority == std::string::npos
                               ? std::string::npos
                               : r.target.find_first_of("/?", authority + 2);
      location = r.target.substr(0, start);
    }
    location += EscapePath(clean);
    if (!r.query.empty()) location += "?" + r.query;
    if (location.size() > MaxLocation) {
      httpd::Error(w, "414 URI Too Long", 414);
      co_return;
    }
    w.SetHeader("Location", location);
    w.status = 301;
    co_return;
  }
  const httpd::Handler* handler = Match(clean, &r.vars);
  if (handler == nullptr) {
    httpd::Error(w, "404 page not found", 404);
    co_return;
  }
  co_await (*handler)(r, w);
}

httpd::Handler Router::AsHandler() const {
  // The lambda keeps this router's address, so moving the router afterwards leaves the handler
  // with the old object.
  return [this](httpd::Request& r, httpd::ResponseWriter& w) { return Serve(r, w); };
}

}  // namespace router
