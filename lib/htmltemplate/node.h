// The parse tree of a template: every node carries the line it starts on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace htmltemplate {

enum class Func : uint8_t {
  And,
  Or,
  Not,
  Len,
  Index,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Print,
  Printf,
  Html,
  Urlquery
};

struct Pipeline;

struct Operand {
  enum class Kind : uint8_t { Dot, Field, Variable, Func, Text, Int, Double, Bool, Nil, Pipe };
  Kind kind = Kind::Dot;
  std::vector<std::string> fields;  // .a.b after the operand (for Field: from dot)
  std::vector<uint64_t> hashes;     // RecordAccess::FieldHash of each of `fields`
  std::string text;                 // Variable: the name with '$'; Text: the literal
  int64_t i = 0;
  double d = 0;
  bool b = false;
  Func func = Func::And;
  std::shared_ptr<const Pipeline> pipe;
};

struct Command {
  std::vector<Operand> args;  // a function and its arguments, or one operand
};

struct Pipeline {
  int line = 0;
  std::vector<std::string> decl;  // variables declared or assigned, with '$'
  bool assign = false;            // `=` rather than `:=`
  std::vector<Command> cmds;
};

// Which field slot of which record type an action last read, so that executions after the
// first skip the lookup by name: (RecordType::id() << 32) | (slot + 1), or 0. Shared by all
// executions, hence a relaxed atomic word; it copies as its value.
class FieldCache {
 public:
  FieldCache() = default;
  FieldCache(const FieldCache& other) : word_(other.word_.load(std::memory_order_relaxed)) {}
  FieldCache& operator=(const FieldCache& other) {
    word_.store(other.word_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  // The slot remembered for the type with id `type`, or -1.
  int SlotFor(uint32_t type) const {
    const uint64_t w = word_.load(std::memory_order_relaxed);
    return (w >> 32) == type ? static_cast<int>(w & 0xFFFFFFFF) - 1 : -1;
  }
  void Remember(uint32_t type, int slot) const {
    word_.store((uint64_t{type} << 32) | static_cast<uint32_t>(slot + 1),
                std::memory_order_relaxed);
  }

 private:
  mutable std::atomic<uint64_t> word_{0};
};

struct Node {
  enum class Kind : uint8_t { Text, Action, If, Range, With, Template, Break, Continue };
  Kind kind = Kind::Text;
  int line = 0;
  std::string text;  // Text: the static text; Action: its source; Template: the called name
  Pipeline pipe;     // Action, If, Range, With, Template (may be empty)
  bool hasPipe = false;
  std::vector<Node> body;
  // If, With: each {{else if}} or {{else with}} in turn, a node of the same kind with its own
  // pipeline and body, so that a long chain nests no deeper than one block.
  std::vector<Node> chain;
  std::vector<Node> elseBody;  // the final {{else}}
  int index = 0;               // Action: escaping slot; Template: call slot
  bool dotField = false;       // Action: it is just {{.Name}}
  FieldCache fieldCache;       // Action with dotField: where its field was last found
};

// Blocks and template calls together nest at most this deep when a template is escaped or
// executed, since both recurse once per level.
inline constexpr int MaxLevels = 1000;

struct Template {
  std::string name;
  std::string file;  // as given to Parse, for error texts
  int line = 1;      // where the definition starts
  std::vector<Node> body;
  int actions = 0;
  int calls = 0;
  bool empty = true;  // only white space and comments
};

}  // namespace htmltemplate
