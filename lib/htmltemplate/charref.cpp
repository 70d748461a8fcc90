#include "lib/htmltemplate/charref.h"

#include <cstdint>

#include "lib/base/ascii.h"

namespace htmltemplate {
namespace {

int digitValue(char c, bool hex) {
  if (!hex) return base::IsDigit(c) ? c - '0' : -1;
  return base::HexValue(c);
}

constexpr char NonASCII = static_cast<char>(0x80);

struct Named {
  std::string_view name;
  std::string_view text;
};
// Every named reference whose text is ASCII; all others decode to characters outside it.
constexpr Named ASCIINames[] = {
    {"AMP", "&"},      {"DiacriticalGrave", "`"},
    {"GT", ">"},       {"Hat", "^"},
    {"LT", "<"},       {"NewLine", "\n"},
    {"QUOT", "\""},    {"Tab", "\t"},
    {"UnderBar", "_"}, {"VerticalLine", "|"},
    {"amp", "&"},      {"apos", "'"},
    {"ast", "*"},      {"bsol", "\\"},
    {"colon", ":"},    {"comma", ","},
    {"commat", "@"},   {"dollar", "$"},
    {"equals", "="},   {"excl", "!"},
    {"fjlig", "fj"},   {"grave", "`"},
    {"gt", ">"},       {"lbrace", "{"},
    {"lbrack", "["},   {"lcub", "{"},
    {"lowbar", "_"},   {"lpar", "("},
    {"lsqb", "["},     {"lt", "<"},
    {"midast", "*"},   {"num", "#"},
    {"percnt", "%"},   {"period", "."},
    {"plus", "+"},     {"quest", "?"},
    {"quot", "\""},    {"rbrace", "}"},
    {"rbrack", "]"},   {"rcub", "}"},
    {"rpar", ")"},     {"rsqb", "]"},
    {"semi", ";"},     {"sol", "/"},
    {"verbar", "|"},   {"vert", "|"},
};
// The ASCII ones that may stand without their ';'.
constexpr Named Legacy[] = {{"AMP", "&"}, {"GT", ">"}, {"LT", "<"}, {"QUOT", "\""},
                            {"amp", "&"}, {"gt", ">"}, {"lt", "<"}, {"quot", "\""}};

// A numeric reference at text[i] == '&', text[i + 1] == '#'; returns the index after it.
size_t numeric(std::string_view text, size_t i, std::string& out, bool& complete) {
  size_t j = i + 2;
  const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
  if (hex) ++j;
  const size_t digits = j;
  uint32_t code = 0;
  for (; j < text.size() && digitValue(text[j], hex) >= 0; ++j) {
    code = code * (hex ? 16 : 10) + static_cast<uint32_t>(digitValue(text[j], hex));
    if (code > 0x10FFFF) code = 0x110000;
  }
  if (j == text.size()) complete = false;
  if (j == digits) {  // no digits: not a reference
    out.append(text.substr(i, j - i));
    return j;
  }
  if (j < text.size() && text[j] == ';') ++j;
  out.push_back(code > 0 && code < 0x80 ? static_cast<char>(code) : NonASCII);
  return j;
}

// A named reference at text[i] == '&'; returns the index after it.
size_t named(std::string_view text, size_t i, std::string& out, bool& complete) {
  size_t j = i + 1;
  while (j < text.size() && base::IsAlnum(text[j])) ++j;
  if (j == text.size()) complete = false;
  const std::string_view name = text.substr(i + 1, j - i - 1);
  if (j < text.size() && text[j] == ';') {
    for (const Named& n : ASCIINames) {
      if (n.name == name) {
        out.append(n.text);
        return j + 1;
      }
    }
  }
  // Without ';', only the legacy names decode, and in an attribute not before '=' or a letter
  // or digit; names outside the ASCII table give a character outside ASCII or stay as written,
  // and either way '&' stands for that here.
  for (const Named& legacy : Legacy) {
    if (name.substr(0, legacy.name.size()) != legacy.name) continue;
    const size_t after = i + 1 + legacy.name.size();
    if (after < text.size() && (base::IsAlnum(text[after]) || text[after] == '=')) break;
    out.append(legacy.text);
    return after;
  }
  out.push_back('&');
  return i + 1;
}

}  // namespace

bool DecodeAttributeText(std::string_view text, std::string& out) {
  bool complete = true;
  size_t i = 0;
  while (i < text.size()) {
    const size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    if (amp + 1 == text.size()) {
      out.push_back('&');
      return false;
    }
    i = text[amp + 1] == '#' ? numeric(text, amp, out, complete) : named(text, amp, out, complete);
  }
  return complete;
}

}  // namespace htmltemplate
