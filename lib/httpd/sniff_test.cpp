/*
 * Runs DetectContentType over a table of bodies and compares each result with the wanted type. The
 * rows cover matches, near misses such as an unfinished tag, and the fallbacks to text and binary.
 * They share no state, so their order doesn't matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/httpd/httpd.h"

namespace httpd {
namespace {

using namespace std::string_literals;

TEST(SniffTest, DetectsTheStandardSignatures) {
  struct Case {
    std::string body, want;
  };
  const std::string html = "text/html; charset=utf-8", text = "text/plain; charset=utf-8";
  // Bodies with a NUL inside carry the s suffix, as a plain literal would be cut at the first one.
  // The MP4 literal is split after \x18 because the following "f" would be read as another hex
  // digit.
  const Case cases[] = {
      {"", text},
      {"Hello, world", text},
      {"<!DOCTYPE HTML><p>x", html},
      {" \t\r\n<!doctype html>", html},
      {"<HtMl>", html},
      {"<html lang=bs>", html},
      {"<htmlx>", text},  // a tag must end in a space or ">"
      {"<p>", html},
      {"<!-- c -->", html},
      {"<b", text},
      {"  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xEF\xBB\xBFtext", text},
      {"\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"\x89PNG\r\n\x1A\n\0\0"s, "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BM....", "image/bmp"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\0\x02"s, "application/ogg"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3\x01", "video/webm"},
      {"wOF2....", "font/woff2"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04....", "application/zip"},
      {"text\x01with a control byte", "application/octet-stream"},
      {std::string(512, 'a') + "\x01", text},  // past the sniffed prefix
  };
  for (const Case& c : cases) {
    // Names the failing row by its first bytes, which keeps the 513-byte body short.
    SCOPED_TRACE(c.body.substr(0, 20));
    EXPECT_EQ(DetectContentType(c.body), c.want);
  }
}

}  // namespace
}  // namespace httpd
