// Content sniffing after the WHATWG MIME Sniffing standard ("identifying a resource with an
// unknown MIME type", scriptable contexts allowed), limited to the first 512 bytes.
#include <array>
#include <cstdint>

#include "lib/base/ascii.h"
#include "lib/httpd/httpd.h"

namespace httpd {
namespace {

constexpr size_t SniffLength = 512;

bool isTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

// Input that is all whitespace leaves an empty view, which the length checks of the callers then
// reject.
std::string_view skipWhitespace(std::string_view s) {
  while (!s.empty() && base::IsHTMLSpace(s.front())) s.remove_prefix(1);
  return s;
}

// `tag` in upper case; matches letters in any case, then a tag-terminating byte.
bool htmlTag(std::string_view data, std::string_view tag) {
  data = skipWhitespace(data);
  // The extra byte is the terminator read at the end. "<b" has 2 bytes where 3 are needed, so it
  // is no tag.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Only letters of the tag get this: the
    // '1' of "<H1" would become 0x11 and a space would become 0, and neither would match again.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  return isTagTerminator(static_cast<unsigned char>(data[tag.size()]));
}

// A pattern where `mask` selects the bits that must equal `pattern`; "" mask means exact.
struct Masked {
  // Only the data is masked, so bits that the mask ignores must be 0 here or the pattern can't
  // match.
  std::string_view pattern;
  // Either empty or as long as the pattern, since it is indexed by the pattern's positions without
  // a check.
  std::string_view mask;
  std::string_view type;
  bool skipWhitespace;
};

bool matches(std::string_view data, const Masked& m) {
  if (m.skipWhitespace) data = skipWhitespace(data);
  if (data.size() < m.pattern.size()) return false;
  for (size_t i = 0; i < m.pattern.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // In the RIFF patterns the four size bytes have mask 0: a 0x10 there becomes 0 and equals the
    // pattern's 0.
    if (!m.mask.empty()) c &= static_cast<unsigned char>(m.mask[i]);
    if (c != static_cast<unsigned char>(m.pattern[i])) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// In the standard's order: scriptable types, BOMs, images, media, fonts, archives.
const Masked Signatures[] = {
    {"<?xml"sv, ""sv, "text/xml; charset=utf-8"sv, true},
    {"%PDF-"sv, ""sv, "application/pdf"sv, false},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"sv, false},
    {"\xFE\xFF"sv, ""sv, "text/plain; charset=utf-16be"sv, false},
    {"\xFF\xFE"sv, ""sv, "text/plain; charset=utf-16le"sv, false},
    {"\xEF\xBB\xBF"sv, ""sv, "text/plain; charset=utf-8"sv, false},
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv, false},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv, false},
    {"BM"sv, ""sv, "image/bmp"sv, false},
    {"GIF87a"sv, ""sv, "image/gif"sv, false},
    {"GIF89a"sv, ""sv, "image/gif"sv, false},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"sv, false},
    {"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"sv, false},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv, false},
    {"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/aiff"sv, false},
    {"ID3"sv, ""sv, "audio/mpeg"sv, false},
    {"OggS\x00"sv, ""sv, "application/ogg"sv, false},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"sv, false},
    {"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "video/avi"sv, false},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"sv, false},
    {"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"sv, false},
    {"\x00\x01\x00\x00"sv, ""sv, "font/ttf"sv, false},
    {"OTTO"sv, ""sv, "font/otf"sv, false},
    {"ttcf"sv, ""sv, "font/collection"sv, false},
    {"wOFF"sv, ""sv, "font/woff"sv, false},
    {"wOF2"sv, ""sv, "font/woff2"sv, false},
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv, false},
    {"PK\x03\x04"sv, ""sv, "application/zip"sv, false},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv, false},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"sv, false},
    {"\x00\x61\x73\x6D"sv, ""sv, "application/wasm"sv, false},
};

// "<B" ahead of "<BODY" does no harm, because the 'O' is no terminator. The count must fit the
// list: a larger one would add empty tags, and an empty tag matches data that starts with ">".
constexpr std::array<std::string_view, 17> HtmlTags = {"<!DOCTYPE HTML",
                                                       "<HTML",
                                                       "<HEAD",
                                                       "<SCRIPT",
                                                       "<IFRAME",
                                                       "<H1",
                                                       "<DIV",
                                                       "<FONT",
                                                       "<TABLE",
                                                       "<A",
                                                       "<STYLE",
                                                       "<TITLE",
                                                       "<B",
                                                       "<BODY",
                                                       "<BR",
                                                       "<P",
                                                       "<!--"};

// Needs at least 4 bytes. Going through unsigned char keeps bytes from 0x80 up from being
// sign-extended into the higher ones: 00 00 00 18 gives 24.
uint32_t bigEndian32(std::string_view s) {
  return (uint32_t{static_cast<unsigned char>(s[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(s[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(s[2])} << 8) | static_cast<unsigned char>(s[3]);
}

// The standard's "matches the signature for MP4" algorithm.
bool isMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint32_t boxSize = bigEndian32(data);
  // The whole box must lie within the sniffed bytes, which also keeps the brand loop below in
  // range. A size over 512 therefore fails even when the body is longer.
  if (boxSize > data.size() || boxSize % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Bytes 8 to 11 are the major brand, and 12 to 15 are skipped as the minor version. The other
  // brands follow in steps of 4: a box of 24 bytes is tried at 16 and 20.
  for (size_t i = 16; i + 3 <= boxSize; i += 4) {
    if (data.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape are left out because they occur in text.
// Bytes from 0x20 up, including those of UTF-8 sequences, count as text too.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

// The first match decides. The control byte test has to come last, since formats such as PNG hold
// control bytes themselves and would end as application/octet-stream. An empty body matches
// nothing and is plain text.
std::string DetectContentType(std::string_view body) {
  const std::string_view data = body.substr(0, SniffLength);
  for (std::string_view tag : HtmlTags) {
    if (htmlTag(data, tag)) return "text/html; charset=utf-8";
  }
  for (const Masked& m : Signatures) {
    if (matches(data, m)) return std::string(m.type);
  }
  if (isMP4(data)) return "video/mp4";
  for (unsigned char c : data) {
    if (isBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace httpd
