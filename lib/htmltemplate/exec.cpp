#include "lib/htmltemplate/exec.h"

#include <fmt/format.h>

#include <cmath>

#include "lib/base/ascii.h"
#include "lib/htmltemplate/escape.h"
#include "lib/htmltemplate/funcs.h"
#include "lib/htmltemplate/record_access.h"

namespace htmltemplate {
namespace {

// Template calls nest at most this deep, so that a template calling itself without end
// fails instead of exhausting the stack.
constexpr int MaxDepth = 200;

// JSON values nest at most this deep in a JSON script.
constexpr int MaxJSONDepth = 100;

// Appends `v` as a JSON value for a JSON script: a scalar as itself (text quoted, a number
// that JSON cannot hold and the zero instant as null), a list or map with its elements; false
// for a record or nesting deeper than MaxJSONDepth.
[[gnu::noinline]] bool printJSON(const Value& v, std::string& out, int depth) {
  switch (v.kind()) {
    case Value::Kind::List: {
      if (depth >= MaxJSONDepth) return false;
      out.push_back('[');
      const char* sep = "";
      for (const Value& e : v.AsList()) {
        out.append(sep);
        sep = ",";
        if (!printJSON(e, out, depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Value::Kind::Map: {
      if (depth >= MaxJSONDepth) return false;
      out.push_back('{');
      const char* sep = "";
      for (const auto& [key, e] : v.AsMap()) {
        out.append(sep);
        sep = ",";
        out.push_back('"');
        EscapeJSONString(key, out);
        out.append("\":");
        if (!printJSON(e, out, depth + 1)) return false;
      }
      out.push_back('}');
      return true;
    }
    case Value::Kind::Record:
      return false;
    case Value::Kind::Null:
      out.append("null");
      return true;
    case Value::Kind::Double:
      if (!std::isfinite(v.AsDouble())) {
        out.append("null");
        return true;
      }
      break;
    case Value::Kind::Time:
      if (!v.AsTime().set) {
        out.append("null");
        return true;
      }
      break;
    default:
      break;
  }
  ScalarBuffer buffer;
  std::string_view text;
  ScalarText(v, buffer, text);
  const bool quoted = v.kind() == Value::Kind::Text || v.kind() == Value::Kind::Html ||
                      v.kind() == Value::Kind::Time;
  if (!quoted) {
    out.append(text);
    return true;
  }
  out.push_back('"');
  EscapeJSONString(text, out);
  out.push_back('"');
  return true;
}

// Appends `v` escaped as `e` says; false when `v` cannot be printed (a list, map or record).
// Inline, as it runs for every value a page prints.
inline bool printEscaped(const Value& v, const Escaping& e, std::string& out) {
  ScalarBuffer buffer;
  std::string_view text;
  const bool html = v.kind() == Value::Kind::Html;
  if (v.kind() == Value::Kind::Text || html) {
    text = v.AsText();  // most values: no need to go through the general conversion
  } else if (!ScalarText(v, buffer, text)) {
    return e.mode == Mode::JSON && printJSON(v, out, 0);
  }
  // The two commonest places first, as plain branches: an indirect jump on the mode
  // mispredicts as the actions of a page go round their places.
  if (e.mode == Mode::Text && !html) {
    EscapeHTML(text, out);
    return true;
  }
  if (e.mode == Mode::UrlPath) {
    NormalizeURL(text, out, e.unquoted);
    return true;
  }
  switch (e.mode) {
    case Mode::Text:
      out.append(text);  // trusted HTML
      return true;
    case Mode::RCData:
      EscapeHTML(text, out, html);
      return true;
    case Mode::Attr: {
      std::string stripped;
      if (html) {
        stripped = StripTags(text);
        text = stripped;
      }
      if (e.unquoted) {
        EscapeUnquoted(text, out, html);
      } else {
        EscapeHTML(text, out, html);
      }
      return true;
    }
    case Mode::UrlStart:
      if (!SchemeAllowed(text)) text = "#ZgotmplZ";
      NormalizeURL(text, out, e.unquoted);
      return true;
    case Mode::UrlSchemeTail:
      // Whatever came before may be the start of a scheme: the value may not finish one.
      if (HasScheme(text)) text = "#ZgotmplZ";
      NormalizeURL(text, out, e.unquoted);
      return true;
    case Mode::UrlPath:
      NormalizeURL(text, out, e.unquoted);
      return true;
    case Mode::UrlQuery:
      if (e.unquoted && text.empty()) {
        out.append("ZgotmplZ");
      } else {
        QueryEscape(text, out);
      }
      return true;
    case Mode::UrlScheme:
      // The value is the whole scheme: only the two that load a page are allowed.
      if (!base::EqualFold(text, "http") && !base::EqualFold(text, "https")) text = "#ZgotmplZ";
      out.append(text);
      return true;
    case Mode::JSON:
      return printJSON(v, out, 0);
    case Mode::JSONString:
      EscapeJSONString(text, out);
      return true;
  }
  return true;
}

enum class Flow { Normal, Break, Continue };

class Executor {
 public:
  explicit Executor(std::string& out) : out_(out) {}

  base::Error Run(const Instance& root, const Value& data) {
    if (call(root, data)) return {};
    return std::move(error_);
  }

 private:
  struct Var {
    std::string_view name;
    Value value;
  };

  // Every step below returns false on failure, with the first failure's text in error_: the
  // walk over a page then builds no error value for each node it passes.
  bool failAt(const Template& t, int line, const std::string& reason) {
    if (error_.ok()) {
      error_ =
          base::Error::Failure("template: " + t.file + ":" + std::to_string(line) + ": " + reason);
    }
    return false;
  }
  bool fail(int line, const std::string& reason) { return failAt(*tpl_, line, reason); }

  bool call(const Instance& inst, const Value& dot) {
    if (depth_ >= MaxDepth) {
      return failAt(*inst.tpl, inst.tpl->line,
                    "templates nest too deeply (more than " + std::to_string(MaxDepth) + " calls)");
    }
    const size_t savedFrame = frame_;
    const size_t savedSize = vars_.size();
    const Template* savedTpl = tpl_;
    frame_ = savedSize;
    tpl_ = inst.tpl;
    vars_.push_back({"$", dot});
    ++depth_;
    Flow flow = Flow::Normal;
    const bool ok = runList(inst.tpl->body, inst, dot, flow);
    --depth_;
    vars_.resize(savedSize);
    frame_ = savedFrame;
    tpl_ = savedTpl;
    return ok;
  }

  Value* findVar(std::string_view name) {
    for (size_t i = vars_.size(); i > frame_; --i) {
      if (vars_[i - 1].name == name) return &vars_[i - 1].value;
    }
    return nullptr;
  }

  void bind(const Pipeline& p, const Value& v) {
    for (const std::string& name : p.decl) {
      if (p.assign) {
        if (Value* slot = findVar(name)) *slot = v;
      } else {
        vars_.push_back({name, v});
      }
    }
  }

  bool runList(const std::vector<Node>& nodes, const Instance& inst, const Value& dot, Flow& flow) {
    if (levels_ >= MaxLevels) {
      return fail(
          nodes.empty() ? tpl_->line : nodes[0].line,
          "blocks and calls nest too deeply (more than " + std::to_string(MaxLevels) + " levels)");
    }
    ++levels_;
    const bool ok = runNodes(nodes, inst, dot, flow);
    --levels_;
    return ok;
  }

  bool runNodes(const std::vector<Node>& nodes, const Instance& inst, const Value& dot,
                Flow& flow) {
    const size_t mark = vars_.size();
    bool ok = true;
    for (const Node& n : nodes) {
      // Text and actions are most of every page: tested before the general dispatch, they
      // cost a well-predicted branch each instead of an indirect jump.
      if (n.kind == Node::Kind::Text) {
        out_.append(n.text);
        continue;
      }
      ok = n.kind == Node::Kind::Action ? runAction(n, inst, dot) : runNode(n, inst, dot, flow);
      if (!ok || flow != Flow::Normal) break;
    }
    if (vars_.size() != mark) vars_.resize(mark);
    return ok;
  }

  bool runNode(const Node& n, const Instance& inst, const Value& dot, Flow& flow) {
    switch (n.kind) {
      case Node::Kind::Text:
        out_.append(n.text);
        return true;
      case Node::Kind::Action:
        return runAction(n, inst, dot);
      case Node::Kind::If:
      case Node::Kind::With:
        return runBranch(n, inst, dot, flow);
      case Node::Kind::Range:
        return runRange(n, inst, dot, flow);
      case Node::Kind::Break:
        flow = Flow::Break;
        return true;
      case Node::Kind::Continue:
        flow = Flow::Continue;
        return true;
      case Node::Kind::Template: {
        Value v;
        if (n.hasPipe && !evalPipeline(n.pipe, dot, v)) return false;
        return call(*inst.calls[static_cast<size_t>(n.index)], v);
      }
    }
    return true;
  }

  bool runAction(const Node& n, const Instance& inst, const Value& dot) {
    Value v;
    // {{.Field}} is most of what pages print, so it skips the general evaluation.
    if (n.dotField) {
      if (!dotField(n, dot, v)) return false;
    } else if (!evalPipeline(n.pipe, dot, v)) {
      return false;
    }
    if (!n.pipe.decl.empty()) {
      bind(n.pipe, v);
      return true;
    }
    if (!printEscaped(v, inst.escapings[static_cast<size_t>(n.index)], out_)) {
      return fail(n.line, fmt::format("can't print a value of type {}", v.TypeName()));
    }
    return true;
  }

  bool runBranch(const Node& n, const Instance& inst, const Value& dot, Flow& flow) {
    const size_t mark = vars_.size();
    // The head, then each {{else if}} in turn; their variables live to the {{end}}.
    for (size_t i = 0; i <= n.chain.size(); ++i) {
      const Node& branch = i == 0 ? n : n.chain[i - 1];
      Value v;
      bool ok = evalPipeline(branch.pipe, dot, v);
      if (ok) bind(branch.pipe, v);
      if (ok && v.Truth())
        ok = runList(branch.body, inst, n.kind == Node::Kind::With ? v : dot, flow);
      if (!ok || v.Truth()) {
        vars_.resize(mark);
        return ok;
      }
    }
    const bool ok = runList(n.elseBody, inst, dot, flow);
    vars_.resize(mark);
    return ok;
  }

  enum class Pass { Next, Stop, Failed };

  // One pass of a range body with the element (and its key) bound.
  Pass iterate(const Node& n, const Instance& inst, const Value& key, const Value& element,
               size_t slots) {
    const std::vector<std::string>& decl = n.pipe.decl;
    const Value* values[2] = {decl.size() == 2 ? &key : &element, &element};
    for (size_t i = 0; i < decl.size(); ++i) {
      Value* slot = n.pipe.assign ? findVar(decl[i]) : &vars_[slots + i].value;
      if (slot != nullptr) *slot = *values[i];
    }
    Flow flow = Flow::Normal;
    if (!runList(n.body, inst, element, flow)) return Pass::Failed;
    return flow == Flow::Break ? Pass::Stop : Pass::Next;
  }

  bool runRange(const Node& n, const Instance& inst, const Value& dot, Flow& flow) {
    Value v;
    if (!evalPipeline(n.pipe, dot, v)) return false;
    const size_t slots = vars_.size();
    if (!n.pipe.assign) {
      for (const std::string& name : n.pipe.decl) vars_.push_back({name, Value()});
    }
    bool ran = false;
    Pass pass = Pass::Next;
    if (v.kind() == Value::Kind::List) {
      const Value::List& list = v.AsList();
      for (size_t i = 0; i < list.size(); ++i) {
        ran = true;
        const Value key = n.pipe.decl.size() == 2 ? Value::Int(static_cast<int64_t>(i)) : Value();
        pass = iterate(n, inst, key, list[i], slots);
        if (pass != Pass::Next) break;
      }
    } else if (v.kind() == Value::Kind::Map) {
      for (const auto& [key, element] : v.AsMap()) {
        ran = true;
        pass = iterate(n, inst, Value::TextRef(key), element, slots);
        if (pass != Pass::Next) break;
      }
    } else if (v.kind() != Value::Kind::Null) {
      fail(n.line, fmt::format("range can't iterate over a value of type {}", v.TypeName()));
      pass = Pass::Failed;
    }
    vars_.resize(slots);
    if (pass == Pass::Failed) return false;
    return ran || runList(n.elseBody, inst, dot, flow);
  }

  bool evalPipeline(const Pipeline& p, const Value& dot, Value& result) {
    if (p.cmds.size() == 1) return evalCommand(p.line, p.cmds[0], dot, nullptr, result);
    Value v;
    for (size_t i = 0; i < p.cmds.size(); ++i) {
      Value next;
      if (!evalCommand(p.line, p.cmds[i], dot, i == 0 ? nullptr : &v, next)) return false;
      v = std::move(next);
    }
    result = std::move(v);
    return true;
  }

  // `and` and `or`: stop at the first operand that decides the result, which is also the result.
  bool evalLogic(int line, const Command& cmd, const Value& dot, const Value* piped, size_t count,
                 Value& result) {
    const Operand& head = cmd.args[0];
    if (count == 0) return fail(line, head.text + " needs at least one argument");
    for (size_t i = 1; i <= count; ++i) {
      Value v;
      if (i < cmd.args.size()) {
        if (!evalOperand(line, cmd.args[i], dot, v)) return false;
      } else {
        v = *piped;
      }
      const bool decides = head.func == Func::And ? !v.Truth() : v.Truth();
      if (decides || i == count) {
        result = std::move(v);
        return true;
      }
    }
    return true;
  }

  bool evalCommand(int line, const Command& cmd, const Value& dot, const Value* piped,
                   Value& result) {
    const Operand& head = cmd.args[0];
    if (head.kind != Operand::Kind::Func) return evalOperand(line, head, dot, result);
    const size_t count = cmd.args.size() - 1 + (piped != nullptr ? 1 : 0);
    if (head.func == Func::And || head.func == Func::Or) {
      return evalLogic(line, cmd, dot, piped, count, result);
    }
    std::vector<Value> args(count);
    for (size_t i = 1; i < cmd.args.size(); ++i) {
      if (!evalOperand(line, cmd.args[i], dot, args[i - 1])) return false;
    }
    if (piped != nullptr) args.back() = *piped;
    base::Error err = CallFunc(head.func, head.text, args, result);
    if (!err.ok()) return fail(line, "error calling " + head.text + ": " + err.text());
    return true;
  }

  bool evalOperand(int line, const Operand& op, const Value& dot, Value& result) {
    switch (op.kind) {
      case Operand::Kind::Dot:
      case Operand::Kind::Field:
        return fieldChain(line, dot, op, result);
      case Operand::Kind::Variable: {
        const Value* v = findVar(op.text);
        if (v == nullptr) return fail(line, "undefined variable \"" + op.text + "\"");
        return fieldChain(line, *v, op, result);
      }
      case Operand::Kind::Pipe: {
        Value base;
        if (!evalPipeline(*op.pipe, dot, base)) return false;
        return fieldChain(line, base, op, result);
      }
      case Operand::Kind::Text:
        result = Value::TextRef(op.text);
        return true;
      case Operand::Kind::Int:
        result = Value::Int(op.i);
        return true;
      case Operand::Kind::Double:
        result = Value::Double(op.d);
        return true;
      case Operand::Kind::Bool:
        result = Value::Bool(op.b);
        return true;
      case Operand::Kind::Nil:
        result = Value();
        return true;
      case Operand::Kind::Func:
        break;
    }
    return fail(line, "unexpected function name " + op.text);
  }

  // The fields of `op` looked up one after the other, starting at `start`.
  bool fieldChain(int line, const Value& start, const Operand& op, Value& result) {
    const std::vector<std::string>& fields = op.fields;
    if (fields.empty()) {
      result = start;
      return true;
    }
    if (fields.size() == 1) return field(line, start, fields[0], op.hashes[0], result);
    Value hold = start;
    for (size_t i = 0; i < fields.size(); ++i) {
      Value next;
      if (!field(line, hold, fields[i], op.hashes[i], next)) return false;
      hold = std::move(next);
    }
    result = std::move(hold);
    return true;
  }

  // {{.Name}} on a record finds its field where it found it the last time.
  bool dotField(const Node& n, const Value& dot, Value& result) {
    const Operand& only = n.pipe.cmds[0].args[0];
    if (dot.kind() != Value::Kind::Record) {
      return field(n.line, dot, only.fields[0], only.hashes[0], result);
    }
    const RecordType& type = dot.recordType();
    int slot = n.fieldCache.SlotFor(RecordAccess::Id(type));
    if (slot < 0) {
      slot = RecordAccess::SlotOf(type, only.fields[0], only.hashes[0]);
      if (slot < 0) return field(n.line, dot, only.fields[0], only.hashes[0], result);
      n.fieldCache.Remember(RecordAccess::Id(type), slot);
    }
    RecordAccess::GetSlot(type, dot.record(), slot, result);
    return true;
  }

  bool field(int line, const Value& v, const std::string& name, uint64_t hash, Value& result) {
    if (v.kind() == Value::Kind::Record) {
      if (RecordAccess::Get(v.recordType(), v.record(), name, hash, result)) return true;
    } else if (v.kind() == Value::Kind::Map) {
      auto it = v.AsMap().find(name);
      result = it != v.AsMap().end() ? it->second : Value();
      return true;
    }
    return fail(line, fmt::format("can't evaluate field {} in type {}", name, v.TypeName()));
  }

  std::string& out_;
  std::vector<Var> vars_;
  size_t frame_ = 0;
  int depth_ = 0;
  int levels_ = 0;
  const Template* tpl_ = nullptr;
  base::Error error_;
};

}  // namespace

base::Error Run(const Instance& root, const Value& data, std::string& out) {
  return Executor(out).Run(root, data);
}

}  // namespace htmltemplate
