/*
 * Gives finished pages an entity tag and answers conditional requests against it. tagPage hashes
 * the body and sets the headers; answerConditional later reads the tag back from the ETag header
 * and compares it with each If-None-Match field. It must therefore run after tagPage, and a
 * response without a tag passes through unchanged.
 */
#include "internal/server/validators.h"

#include <nettle/sha2.h>

#include "lib/base/ascii.h"

namespace server {

std::string entityTag(std::string_view body) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, body.size(), reinterpret_cast<const uint8_t*>(body.data()));
  // 128 bits keep a collision out of reach for any number of pages a site will ever make.
  uint8_t digest[16];
  // Nettle writes just the first 16 bytes of the 32-byte hash when asked for that length, which
  // gives 32 hex digits.
  sha256_digest(&ctx, sizeof digest, digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (const uint8_t b : digest) {
    tag.push_back(hex[b >> 4]);
    tag.push_back(hex[b & 15]);
  }
  tag.push_back('"');
  return tag;
}

// Each round skips separators, drops a "W/" and compares one quoted tag with its quotes. For `"x",
// W/"abc"` the first round compares `"x"`, the second `"abc"`. Anything unquoted or unterminated
// ends the scan with false.
bool noneMatchNames(std::string_view v, std::string_view tag) {
  size_t i = 0;
  while (true) {
    while (i < v.size() && (base::IsHTTPSpace(v[i]) || v[i] == ',')) ++i;
    if (i == v.size()) return false;
    if (v[i] == '*') return true;
    if (v.substr(i, 2) == "W/") i += 2;
    if (i == v.size() || v[i] != '"') return false;
    const size_t end = v.find('"', i + 1);
    if (end == std::string_view::npos) return false;
    if (v.substr(i, end + 1 - i) == tag) return true;
    i = end + 1;
  }
}

void tagPage(httpd::ResponseWriter& w) {
  if (w.status != 200) return;
  w.SetHeader("ETag", entityTag(w.Body()));
  w.SetHeader("Cache-Control", PageCacheControl);
}

void answerConditional(const httpd::Request& r, httpd::ResponseWriter& w) {
  if (w.status != 200) return;
  const std::string_view tag = w.Header("ETag");
  if (tag.empty()) return;
  bool named = false;
  // A list may come in several fields; each is one part of it.
  for (const auto& [name, value] : r.headers) {
    if (base::EqualFold(name, "If-None-Match") && noneMatchNames(value, tag)) named = true;
  }
  if (!named) return;
  if (r.method == "GET" || r.method == "HEAD") {
    w.status = 304;
    w.body.clear();
    // The body is dropped from both places that may hold it, while the ETag and Cache-Control
    // headers stay for the 304.
    w.shared.reset();
    return;
  }
  httpd::Error(w, "412 Precondition Failed", 412);
}

}  // namespace server
