/*
 * Builds the parse trees of one source text by recursive descent over the items that Lex returns.
 * parseList reads nodes until something ends the list, and parseControl and parseBody call it
 * again for the bodies inside blocks and definitions. Pipelines go down through parsePipeline,
 * parseCommand and parseOperand, and a parenthesis leads back to parsePipeline. The methods share
 * the read position, the variables in scope and the template being filled. The first error is kept
 * in error_, and each caller then gives up until Run returns it.
 */
#include "lib/htmltemplate/parse.h"

#include <charconv>
#include <utility>

#include "lib/htmltemplate/htmltemplate.h"
#include "lib/htmltemplate/lex.h"
#include "lib/htmltemplate/record_access.h"

namespace htmltemplate {
namespace {

using K = Item::Kind;

struct FuncName {
  std::string_view name;
  Func func;
};
// A word is accepted as a function only if it is listed here. parseOperand tests true, false and
// nil before it searches the table.
constexpr FuncName Funcs[] = {
    {"and", Func::And},       {"or", Func::Or},       {"not", Func::Not},
    {"len", Func::Len},       {"index", Func::Index}, {"eq", Func::Eq},
    {"ne", Func::Ne},         {"lt", Func::Lt},       {"le", Func::Le},
    {"gt", Func::Gt},         {"ge", Func::Ge},       {"print", Func::Print},
    {"printf", Func::Printf}, {"html", Func::Html},   {"urlquery", Func::Urlquery},
};

// Blocks and parentheses nest at most this deep: parsing, escaping and executing each recurse
// once per level, and real templates stay far below it.
constexpr int MaxNesting = 100;

// One level of nesting, for as long as it lives.
class Nest {
 public:
  explicit Nest(int& depth) : depth_(depth) { ++depth_; }
  ~Nest() { --depth_; }
  // A copy would lower the shared count a second time.
  Nest(const Nest&) = delete;
  Nest& operator=(const Nest&) = delete;
  // The level just entered is already counted, so the 100th passes and the 101st fails.
  bool tooDeep() const { return depth_ > MaxNesting; }

 private:
  int& depth_;
};

bool onlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

class Parser {
 public:
  Parser(std::string_view file, std::string_view source, std::vector<Item> items,
         std::vector<std::unique_ptr<Template>>& out)
      : file_(file), source_(source), items_(std::move(items)), out_(out) {}

  base::Error Run(std::string_view name) {
    auto t = std::make_unique<Template>();
    t->name = std::string(name);
    t->file = std::string(file_);
    // Stays valid while definitions are appended to out_, since the vector moves only the
    // unique_ptrs and not the templates they own.
    Template* fileTemplate = t.get();
    out_.push_back(std::move(t));
    cur_ = fileTemplate;
    vars_ = {"$"};
    Stop stop = parseList(fileTemplate->body, true);
    if (stop == Stop::Eof) {
      finish(*fileTemplate);
      return {};
    }
    // Nothing is open at the top of a file, so either word is an error here. For Stop::Failed the
    // reason is already in error_.
    if (stop == Stop::End) fail(lastLine_, "unexpected {{end}}");
    if (stop == Stop::Else) fail(lastLine_, "unexpected {{else}}");
    return base::Error::Failure(error_);
  }

 private:
  // What ended a list. For End the closing }} has been consumed too. For Else only the word has,
  // because parseControl must still see whether "if" or "with" follows.
  enum class Stop { Eof, End, Else, Failed };

  // Looking past the end gives the last item, which Lex guarantees to be Eof or Error, so the list
  // is never empty.
  const Item& peek(size_t ahead = 0) const {
    const size_t i = std::min(pos_ + ahead, items_.size() - 1);
    return items_[i];
  }
  // Never moves past the last item, so Eof or Error comes back on every further call. The
  // reference stays good after later calls, because items_ does not change during the parse.
  const Item& next() {
    const Item& it = peek();
    if (pos_ < items_.size() - 1) ++pos_;
    lastLine_ = it.line;
    return it;
  }
  bool isIdent(const Item& it, std::string_view word) const {
    return it.kind == K::Ident && it.value == word;
  }

  // Only the first reason is kept, as callers further up may fail again on the way out. The result
  // looks like "template: a.html:3: unexpected {{end}}".
  bool fail(int line, std::string_view reason) {
    if (error_.empty()) {
      error_ = "template: " + std::string(file_) + ":" + std::to_string(line) + ": " +
               std::string(reason);
    }
    return false;
  }
  bool failTooDeep(int line) {
    return fail(line, "actions nest more than " + std::to_string(MaxNesting) + " levels deep");
  }
  // An Error item carries the lexer's own reason, which says more than what the parser expected at
  // that point.
  bool failAt(const Item& it, std::string_view reason) {
    if (it.kind == K::Error) return fail(it.line, it.value);
    return fail(it.line, reason);
  }

  bool expectRight() {
    const Item& it = next();
    if (it.kind == K::Right) return true;
    return failAt(it, "unexpected \"" + it.value + "\" in action, expected }}");
  }

  static void finish(Template& t) {
    t.empty = true;
    // A {{define}} leaves no node in the list around it, so a file of definitions with white space
    // between them counts as empty.
    for (const Node& n : t.body) {
      if (n.kind != Node::Kind::Text || !onlySpace(n.text)) t.empty = false;
    }
  }

  void appendText(std::vector<Node>& out, const Item& it) {
    if (!out.empty() && out.back().kind == Node::Kind::Text) {
      out.back().text += it.value;
      return;
    }
    Node n;
    n.kind = Node::Kind::Text;
    n.line = it.line;
    n.text = it.value;
    out.push_back(std::move(n));
  }

  // Appends nodes to `out` until the list ends, and tells the caller how it ended. `top` is true
  // just for the file's own list, the one place where {{define}} may stand.
  Stop parseList(std::vector<Node>& out, bool top) {
    while (true) {
      const Item& it = next();
      switch (it.kind) {
        case K::Text:
          appendText(out, it);
          continue;
        case K::Eof:
          return Stop::Eof;
        case K::Left:
          break;
        default:
          failAt(it, "unexpected item");
          return Stop::Failed;
      }
      const size_t leftOffset = it.offset;
      const Item& word = peek();
      const int line = word.line;
      bool ok;
      if (isIdent(word, "end")) {
        next();
        return expectRight() ? Stop::End : Stop::Failed;
      } else if (isIdent(word, "else")) {
        next();
        return Stop::Else;
      } else if (isIdent(word, "if") || isIdent(word, "range") || isIdent(word, "with")) {
        next();
        const Node::Kind kind = word.value == "if"      ? Node::Kind::If
                                : word.value == "range" ? Node::Kind::Range
                                                        : Node::Kind::With;
        ok = parseControl(kind, line, out);
      } else if (isIdent(word, "define")) {
        next();
        ok = top ? parseDefine(line) : fail(line, "unexpected {{define}} inside a template");
      } else if (isIdent(word, "template") || isIdent(word, "block")) {
        next();
        ok = parseCall(word.value == "block", line, out);
      } else if (isIdent(word, "break") || isIdent(word, "continue")) {
        next();
        const bool isBreak = word.value == "break";
        // Checked while parsing, so the executed tree has these nodes only inside a range body.
        ok = rangeDepth_ > 0 ? expectRight()
                             : fail(line, std::string("{{") + (isBreak ? "break" : "continue") +
                                              "}} outside {{range}}");
        Node n;
        n.kind = isBreak ? Node::Kind::Break : Node::Kind::Continue;
        n.line = line;
        out.push_back(std::move(n));
      } else {
        ok = parseAction(leftOffset, line, out);
      }
      if (!ok) return Stop::Failed;
    }
  }

  bool parseAction(size_t leftOffset, int line, std::vector<Node>& out) {
    Node n;
    n.kind = Node::Kind::Action;
    n.line = line;
    n.hasPipe = true;
    if (!parsePipeline(n.pipe, line, 1, false)) return false;
    // parsePipeline has just consumed the Right item, so it lies one behind pos_. Searching for
    // "}}" from its offset, and not from the start of the action, keeps a "}}" inside a string
    // literal from cutting the text short.
    const Item& right = items_[pos_ - 1];
    const size_t end = source_.find("}}", right.offset);
    n.text = std::string(source_.substr(
        leftOffset, end == std::string_view::npos ? std::string_view::npos : end + 2 - leftOffset));
    // Only an action without variables gets an escaping slot: {{.A}}{{$x := 1}}{{.B}} uses slots 0
    // and 1.
    if (n.pipe.decl.empty()) n.index = cur_->actions++;
    out.push_back(std::move(n));
    const Pipeline& p = out.back().pipe;
    // True for {{.Name}}, but not for {{.A.B}}, which has two fields, nor for {{.Name | html}},
    // which has two commands.
    if (p.decl.empty() && p.cmds.size() == 1 && p.cmds[0].args.size() == 1 &&
        p.cmds[0].args[0].kind == Operand::Kind::Field && p.cmds[0].args[0].fields.size() == 1) {
      out.back().dotField = true;
    }
    return true;
  }

  bool parseControl(Node::Kind kind, int line, std::vector<Node>& out) {
    const Nest nest(nesting_);
    if (nest.tooDeep()) return failTooDeep(line);
    Node n;
    n.kind = kind;
    n.line = line;
    n.hasPipe = true;
    // Taken before the header is parsed, so its variables go at {{end}} together with those of the
    // bodies. In {{$x := 1}}{{if .A}}{{$x := 2}}{{end}} it is 2, and the resize drops the inner $x
    // and keeps the outer one.
    const size_t scope = vars_.size();
    if (!parsePipeline(n.pipe, line, kind == Node::Kind::Range ? 2 : 1, false)) return false;
    if (kind == Node::Kind::Range) ++rangeDepth_;
    Stop stop = parseList(n.body, false);
    // Lowered before any {{else}} is read: a {{break}} there belongs to an enclosing range, or is
    // an error.
    if (kind == Node::Kind::Range) --rangeDepth_;
    while (stop == Stop::Else) {
      const Item& word = peek();
      // The whole chain shares one {{end}}. Each branch is read by this loop and not by a
      // recursive call, so a long chain uses up no nesting levels.
      if ((kind == Node::Kind::If && isIdent(word, "if")) ||
          (kind == Node::Kind::With && isIdent(word, "with"))) {
        next();
        Node branch;
        branch.kind = kind;
        branch.line = word.line;
        branch.hasPipe = true;
        if (!parsePipeline(branch.pipe, word.line, 1, false)) return false;
        stop = parseList(branch.body, false);
        n.chain.push_back(std::move(branch));
        continue;
      }
      if (!expectRight()) return false;
      stop = parseList(n.elseBody, false);
      // After this list `stop` can no longer be Else, so the loop ends.
      if (stop == Stop::Else) return fail(lastLine_, "unexpected {{else}} after {{else}}");
    }
    if (stop == Stop::Eof) return fail(line, "unexpected EOF: this block has no {{end}}");
    if (stop != Stop::End) return false;
    vars_.resize(scope);
    out.push_back(std::move(n));
    return true;
  }

  bool parseName(std::string& name) {
    const Item& it = next();
    if (it.kind != K::String) return failAt(it, "expected a quoted template name");
    name = it.value;
    return true;
  }

  // The body of a {{define}} or {{block}} as a new template of this file.
  bool parseBody(const std::string& name, int line) {
    const Nest nest(nesting_);
    if (nest.tooDeep()) return failTooDeep(line);
    auto t = std::make_unique<Template>();
    t->name = name;
    t->file = std::string(file_);
    t->line = line;
    // The body is a template of its own: it sees no outer variables except a fresh "$", cannot
    // break out of a range around it, and numbers its actions and calls from 0. The nesting count
    // does carry on, since the recursion does.
    Template* saved = cur_;
    std::vector<std::string> savedVars = std::move(vars_);
    const int savedRange = rangeDepth_;
    cur_ = t.get();
    vars_ = {"$"};
    rangeDepth_ = 0;
    const Stop stop = parseList(t->body, false);
    cur_ = saved;
    vars_ = std::move(savedVars);
    rangeDepth_ = savedRange;
    if (stop == Stop::Eof) return fail(line, "unexpected EOF: {{define}} has no {{end}}");
    if (stop == Stop::Else) return fail(lastLine_, "unexpected {{else}}");
    if (stop != Stop::End) return false;
    finish(*t);
    // Added only once complete, so a {{block}} inside a {{define}} comes before the template that
    // holds it.
    out_.push_back(std::move(t));
    return true;
  }

  bool parseDefine(int line) {
    std::string name;
    if (!parseName(name) || !expectRight()) return false;
    return parseBody(name, line);
  }

  bool parseCall(bool block, int line, std::vector<Node>& out) {
    Node n;
    n.kind = Node::Kind::Template;
    n.line = line;
    if (!parseName(n.text)) return false;
    if (peek().kind == K::Right) {
      next();
      if (block) return fail(line, "{{block}} needs a pipeline");
    } else {
      n.hasPipe = true;
      if (!parsePipeline(n.pipe, line, 0, false)) return false;
    }
    // A {{block}} is a definition and a call at the same place: the body becomes the template
    // `n.text`, and the node then calls it.
    if (block && !parseBody(n.text, line)) return false;
    // Numbered after parseBody has put cur_ back, so the slot belongs to the calling template.
    n.index = cur_->calls++;
    out.push_back(std::move(n));
    return true;
  }

  bool knownVar(const std::string& name) const {
    for (const std::string& v : vars_) {
      if (v == name) return true;
    }
    return false;
  }

  // Reads a pipeline up to }} (or up to ')' when `inParens`), with up to `maxDecl` variables.
  bool parsePipeline(Pipeline& p, int line, int maxDecl, bool inParens) {
    p.line = line;
    std::vector<std::string> declared;
    if (maxDecl > 0 && peek().kind == K::Var) {
      // The item after the variable decides: "$x := 1" declares, while "$x | html" starts with an
      // operand. A comma counts only where two variables are allowed, which is the header of a
      // {{range}}.
      const K after = peek(1).kind;
      if (after == K::Declare || after == K::Assign || (after == K::Comma && maxDecl == 2)) {
        declared.push_back(next().value);
        if (peek().kind == K::Comma) {
          next();
          const Item& second = next();
          if (second.kind != K::Var) return failAt(second, "expected a variable after ,");
          declared.push_back(second.value);
        }
        const Item& op = next();
        if (op.kind != K::Declare && op.kind != K::Assign) {
          return failAt(op, "expected := or = after the variables");
        }
        p.assign = op.kind == K::Assign;
        for (const std::string& v : declared) {
          // Assignment needs a variable already in scope; := may reuse a name and hide the earlier
          // one.
          if (p.assign && !knownVar(v)) return fail(op.line, "undefined variable \"" + v + "\"");
        }
        p.decl = declared;
      }
    }
    const K closer = inParens ? K::RParen : K::Right;
    while (true) {
      Command cmd;
      if (!parseCommand(cmd, p.cmds.empty())) return false;
      p.cmds.push_back(std::move(cmd));
      const Item& it = next();
      if (it.kind == closer) break;
      if (it.kind != K::Pipe) return failAt(it, "unexpected \"" + it.value + "\" in pipeline");
    }
    // Added only after the commands are parsed, so {{$x := $x}} fails unless an earlier $x exists.
    if (!p.assign) {
      for (const std::string& v : declared) vars_.push_back(v);
    }
    return true;
  }

  bool parseCommand(Command& cmd, bool first) {
    while (true) {
      const K k = peek().kind;
      // The ending item is left for parsePipeline to consume and check. If it comes first, as in
      // {{}} or after a trailing "|", the command has no operand and is refused below.
      if (k == K::Right || k == K::RParen || k == K::Pipe) break;
      Operand op;
      if (!parseOperand(op)) return false;
      cmd.args.push_back(std::move(op));
    }
    if (cmd.args.empty()) return fail(peek().line, "missing value for command");
    if (cmd.args[0].kind != Operand::Kind::Func) {
      if (cmd.args.size() > 1) return fail(peek().line, "can't give argument to non-function");
      // The value of the command before is passed on as an argument, so ".A | .B" is refused and
      // ".A | html" is fine.
      if (!first) return fail(peek().line, "a pipeline can only pass its value to a function");
    }
    for (size_t i = 1; i < cmd.args.size(); ++i) {
      // "print len .A" would be unclear about whose argument .A is; it has to be written "print
      // (len .A)".
      if (cmd.args[i].kind == Operand::Kind::Func) {
        return fail(peek().line, "a function name cannot be an argument; use parentheses");
      }
    }
    return true;
  }

  bool parseOperand(Operand& op) {
    const Item& it = next();
    switch (it.kind) {
      case K::Dot:
        op.kind = Operand::Kind::Dot;
        break;
      case K::Field:
        op.kind = Operand::Kind::Field;
        op.fields.push_back(it.value);
        // `fields` and `hashes` run in parallel, so each field added needs its hash added with it.
        op.hashes.push_back(RecordAccess::FieldHash(it.value));
        break;
      case K::Var:
        if (!knownVar(it.value)) return fail(it.line, "undefined variable \"" + it.value + "\"");
        op.kind = Operand::Kind::Variable;
        op.text = it.value;
        break;
      case K::String:
        op.kind = Operand::Kind::Text;
        op.text = it.value;
        break;
      case K::Number:
        if (!parseNumber(it, op)) return false;
        break;
      case K::LParen: {
        const Nest nest(nesting_);
        // Parentheses recurse through parsePipeline and so count against the same limit as blocks.
        if (nest.tooDeep()) return failTooDeep(it.line);
        auto pipe = std::make_shared<Pipeline>();
        if (!parsePipeline(*pipe, it.line, 0, true)) return false;
        op.kind = Operand::Kind::Pipe;
        op.pipe = std::move(pipe);
        break;
      }
      case K::Ident:
        if (it.value == "true" || it.value == "false") {
          op.kind = Operand::Kind::Bool;
          op.b = it.value == "true";
          break;
        }
        if (it.value == "nil") {
          op.kind = Operand::Kind::Nil;
          break;
        }
        for (const FuncName& f : Funcs) {
          if (f.name == it.value) {
            op.kind = Operand::Kind::Func;
            op.func = f.func;
            op.text = it.value;
            // Skips the field loop below: in {{len.A}} the field is read as the first argument.
            return true;
          }
        }
        return fail(it.line, "function \"" + it.value + "\" not defined");
      default:
        return failAt(it, "unexpected \"" + it.value + "\" in operand");
    }
    // Fields chained straight onto the operand: $x.a.b, (pipe).a
    while (peek().kind == K::Field && !peek().spaceBefore) {
      // With white space before it a field is a separate operand: "$x.a" is one operand, "$x .a"
      // two.
      if (op.kind != Operand::Kind::Dot && op.kind != Operand::Kind::Field &&
          op.kind != Operand::Kind::Variable && op.kind != Operand::Kind::Pipe) {
        return fail(peek().line, "unexpected field after a constant");
      }
      if (op.kind == Operand::Kind::Dot) op.kind = Operand::Kind::Field;
      op.fields.push_back(next().value);
      op.hashes.push_back(RecordAccess::FieldHash(op.fields.back()));
    }
    return true;
  }

  bool parseNumber(const Item& it, Operand& op) {
    const std::string& s = it.value;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    // from_chars takes a leading minus but no plus.
    if (*b == '+') ++b;
    int64_t i = 0;
    auto [ip, iec] = std::from_chars(b, e, i);
    // An integer must use up the whole word and fit in 64 bits. "3.5" stops at the dot and
    // 9223372036854775808 is out of range, so both are tried as doubles; "0x1F" stops at the x
    // both times and is refused.
    if (iec == std::errc() && ip == e) {
      op.kind = Operand::Kind::Int;
      op.i = i;
      return true;
    }
    double d = 0;
    auto [dp, dec] = std::from_chars(b, e, d);
    if (dec == std::errc() && dp == e) {
      op.kind = Operand::Kind::Double;
      op.d = d;
      return true;
    }
    return fail(it.line, "bad number syntax: " + s);
  }

  std::string_view file_;
  std::string_view source_;
  std::vector<Item> items_;
  size_t pos_ = 0;
  int lastLine_ = 1;
  std::vector<std::unique_ptr<Template>>& out_;
  // The template being filled, whose counters hand out action and call slots.
  Template* cur_ = nullptr;
  // Used as a stack: a name may occur twice, and leaving a block cuts the end off.
  std::vector<std::string> vars_;
  int rangeDepth_ = 0;
  int nesting_ = 0;
  std::string error_;
};

}  // namespace

// `file` appears in error texts and `name` names the template made from the text outside
// definitions. That template is appended first, before parsing starts, so after an error
// `templates` still holds it and the definitions finished by then.
base::Error ParseFile(std::string_view file, std::string_view name, std::string_view text,
                      std::vector<std::unique_ptr<Template>>& templates) {
  return Parser(file, text, Lex(text), templates).Run(name);
}

}  // namespace htmltemplate
