/*
 * Tests the page validators from the hash up: the tag's text, the parsing of If-None-Match, then
 * tagPage and answerConditional together on a response writer. The last two tests call these in
 * the order they depend on, tagging first, and check status, body and headers afterwards.
 */
#include "internal/server/validators.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace server {
namespace {

TEST(ValidatorsTest, EntityTagIsAStrongHashOfTheBytes) {
  // The first 128 bits of SHA-256 of nothing.
  EXPECT_EQ(entityTag(""), "\"e3b0c44298fc1c149afbf4c8996fb924\"");
  // Equal bytes must give equal tags, or a browser's stored copy would never be recognised.
  EXPECT_EQ(entityTag("<p>a</p>"), entityTag("<p>a</p>"));
  EXPECT_NE(entityTag("<p>a</p>"), entityTag("<p>b</p>"));
}

TEST(ValidatorsTest, IfNoneMatchNamesTheTagByWeakComparison) {
  const std::string tag = "\"abc\"";
  struct Case {
    std::string field;
    bool named;
  };
  // In the fifth case the scan skips the space, finds that "x" differs, skips the space and both
  // commas, drops "W/" and matches "abc". The lower-case "w/" fails because the weak prefix is
  // compared with its case.
  const Case cases[] = {
      {"\"abc\"", true},
      {"W/\"abc\"", true},
      {"*", true},
      {"\"x\", \"abc\"", true},
      {" \"x\" ,,W/\"abc\" ", true},
      // A tag may hold a comma; only the quotes delimit it.
      {"\"a,bc\", \"x\"", false},
      {"\"abcd\"", false},
      {"abc", false},
      {"", false},
      {"\"abc", false},
      {"w/\"abc\"", false},
      // What follows a fault is not read.
      {"bad, \"abc\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(noneMatchNames(c.field, tag), c.named);
  }
}

TEST(ValidatorsTest, AMatchingRequestGetsNotModifiedAfterThePageIsMade) {
  const std::string page = "<!DOCTYPE html><p>Danas</p>";
  const std::string tag = entityTag(page);
  struct Case {
    std::string name, method;
    std::vector<std::string> ifNoneMatch;
    int status;  // of a page that went out as 200
    int want;
    bool bodyKept;
  };
  const Case cases[] = {
      {"no condition", "GET", {}, 200, 200, true},
      {"other tag", "GET", {"\"0\""}, 200, 200, true},
      {"same tag", "GET", {tag}, 200, 304, false},
      {"weak form", "GET", {"W/" + tag}, 200, 304, false},
      {"in a second field", "GET", {"\"0\"", tag}, 200, 304, false},
      {"head", "HEAD", {tag}, 200, 304, false},
      {"star", "GET", {"*"}, 200, 304, false},
      {"post", "POST", {tag}, 200, 412, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpd::Request r;
    r.method = c.method;
    // The name is added in lower case, so a match also shows that header names are compared
    // without regard to case. Each value becomes a field of its own, as when a client sends the
    // list in several.
    for (const std::string& v : c.ifNoneMatch) r.headers.emplace_back("if-none-match", v);
    httpd::ResponseWriter w;
    w.body = page;
    // The writer's status is left at its default, which tagPage must see as 200 for the page to be
    // tagged.
    tagPage(w);
    answerConditional(r, w);
    EXPECT_EQ(w.status, c.want);
    EXPECT_EQ(w.body == page, c.bodyKept);
    // The error response replaces the page, so the page's tag must be gone and its cache policy
    // replaced by "no-store".
    if (c.want == 412) {
      EXPECT_EQ(w.Header("Cache-Control"), "no-store");
      EXPECT_EQ(w.Header("ETag"), "");
      continue;
    }
    EXPECT_TRUE(w.body.empty() || w.body == page);
    // Both the 200 and the 304 carry the tag and the policy, so a cache can go on using its copy
    // under the same rules.
    EXPECT_EQ(w.Header("ETag"), tag);
    EXPECT_EQ(w.Header("Cache-Control"), PageCacheControl);
  }
}

TEST(ValidatorsTest, OnlyPagesGetATag) {
  for (const int status : {301, 404, 500, 503}) {
    SCOPED_TRACE(status);
    httpd::Request r;
    r.method = "GET";
    // "*" names any tag, so a tag wrongly given to one of these statuses could not go unnoticed.
    r.headers.emplace_back("If-None-Match", "*");
    httpd::ResponseWriter w;
    w.status = status;
    w.body = "x\n";
    tagPage(w);
    answerConditional(r, w);
    EXPECT_EQ(w.status, status);
    EXPECT_EQ(w.body, "x\n");
    EXPECT_EQ(w.Header("ETag"), "");
    EXPECT_EQ(w.Header("Cache-Control"), "");
  }
}

}  // namespace
}  // namespace server
