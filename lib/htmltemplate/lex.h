// Splits template text into static text and the tokens of its actions, applying trim markers
// and dropping comments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace htmltemplate {

struct Item {
  enum class Kind : uint8_t {
    Text,
    Left,
    Right,
    Ident,
    Field,
    Dot,
    Var,
    String,
    Number,
    Pipe,
    LParen,
    RParen,
    Comma,
    Declare,
    Assign,
    Eof,
    Error
  };
  Kind kind = Kind::Eof;
  std::string value;  // Text: the text; String: the decoded literal; Error: the reason
  int line = 1;
  size_t offset = 0;  // in the source, for quoting actions in error texts
  bool spaceBefore = false;
};

// The items of `text`, ending in one Eof or Error item.
std::vector<Item> Lex(std::string_view text);

}  // namespace htmltemplate
