#include "lib/htmltemplate/exec.h"

#include <fmt/format.h>

#include "lib/htmltemplate/escape.h"
#include "lib/htmltemplate/funcs.h"

namespace htmltemplate {
namespace {

// Template calls nest at most this deep, so that a template calling itself without end
// fails instead of exhausting the stack.
constexpr int MaxDepth = 200;

enum class Flow { Normal, Break, Continue };

class Executor {
 public:
  explicit Executor(std::string& out) : out_(out) {}

  base::Error Call(const Instance& inst, const Value& dot) {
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
    base::Error err = runList(inst.tpl->body, inst, dot, flow);
    --depth_;
    vars_.resize(savedSize);
    frame_ = savedFrame;
    tpl_ = savedTpl;
    return err;
  }

 private:
  struct Var {
    std::string_view name;
    Value value;
  };

  static base::Error failAt(const Template& t, int line, const std::string& reason) {
    return base::Error::Failure("template: " + t.file + ":" + std::to_string(line) + ": " + reason);
  }
  base::Error fail(int line, const std::string& reason) const {
    return failAt(*tpl_, line, reason);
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

  base::Error runList(const std::vector<Node>& nodes, const Instance& inst, const Value& dot,
                      Flow& flow) {
    if (levels_ >= MaxLevels) {
      return fail(
          nodes.empty() ? tpl_->line : nodes[0].line,
          "blocks and calls nest too deeply (more than " + std::to_string(MaxLevels) + " levels)");
    }
    ++levels_;
    base::Error err = runNodes(nodes, inst, dot, flow);
    --levels_;
    return err;
  }

  base::Error runNodes(const std::vector<Node>& nodes, const Instance& inst, const Value& dot,
                       Flow& flow) {
    const size_t mark = vars_.size();
    for (const Node& n : nodes) {
      base::Error err = runNode(n, inst, dot, flow);
      if (!err.ok() || flow != Flow::Normal) {
        vars_.resize(mark);
        return err;
      }
    }
    vars_.resize(mark);
    return {};
  }

  base::Error runNode(const Node& n, const Instance& inst, const Value& dot, Flow& flow) {
    switch (n.kind) {
      case Node::Kind::Text:
        out_.append(n.text);
        return {};
      case Node::Kind::Action: {
        Value v;
        // {{.Field}} is most of what pages print, so it skips the general evaluation.
        const Operand* only = n.dotField ? &n.pipe.cmds[0].args[0] : nullptr;
        base::Error err = only ? field(n.line, dot, only->fields[0], only->hashes[0], v)
                               : evalPipeline(n.pipe, dot, v);
        if (!err.ok()) return err;
        if (!n.pipe.decl.empty()) {
          bind(n.pipe, v);
          return {};
        }
        if (!PrintEscaped(v, inst.escapings[static_cast<size_t>(n.index)], out_)) {
          return fail(n.line, fmt::format("can't print a value of type {}", v.TypeName()));
        }
        return {};
      }
      case Node::Kind::If:
      case Node::Kind::With: {
        Value v;
        base::Error err = evalPipeline(n.pipe, dot, v);
        if (!err.ok()) return err;
        const size_t mark = vars_.size();
        bind(n.pipe, v);
        if (v.Truth()) {
          err = runList(n.body, inst, n.kind == Node::Kind::With ? v : dot, flow);
        } else {
          err = runList(n.elseBody, inst, dot, flow);
        }
        vars_.resize(mark);
        return err;
      }
      case Node::Kind::Range:
        return runRange(n, inst, dot, flow);
      case Node::Kind::Break:
        flow = Flow::Break;
        return {};
      case Node::Kind::Continue:
        flow = Flow::Continue;
        return {};
      case Node::Kind::Template: {
        Value v;
        if (n.hasPipe) {
          base::Error err = evalPipeline(n.pipe, dot, v);
          if (!err.ok()) return err;
        }
        return Call(*inst.calls[static_cast<size_t>(n.index)], v);
      }
    }
    return {};
  }

  // One pass of a range body with the element (and its key) bound; false to stop the loop.
  bool iterate(const Node& n, const Instance& inst, const Value& key, const Value& element,
               size_t slots, base::Error& err) {
    const std::vector<std::string>& decl = n.pipe.decl;
    const Value* values[2] = {decl.size() == 2 ? &key : &element, &element};
    for (size_t i = 0; i < decl.size(); ++i) {
      Value* slot = n.pipe.assign ? findVar(decl[i]) : &vars_[slots + i].value;
      if (slot != nullptr) *slot = *values[i];
    }
    Flow flow = Flow::Normal;
    err = runList(n.body, inst, element, flow);
    return err.ok() && flow != Flow::Break;
  }

  base::Error runRange(const Node& n, const Instance& inst, const Value& dot, Flow& flow) {
    Value v;
    base::Error err = evalPipeline(n.pipe, dot, v);
    if (!err.ok()) return err;
    const size_t slots = vars_.size();
    if (!n.pipe.assign) {
      for (const std::string& name : n.pipe.decl) vars_.push_back({name, Value()});
    }
    bool ran = false;
    if (v.kind() == Value::Kind::List) {
      const Value::List& list = v.AsList();
      for (size_t i = 0; i < list.size(); ++i) {
        ran = true;
        if (!iterate(n, inst, Value::Int(static_cast<int64_t>(i)), list[i], slots, err)) break;
      }
    } else if (v.kind() == Value::Kind::Map) {
      for (const auto& [key, element] : v.AsMap()) {
        ran = true;
        if (!iterate(n, inst, Value::TextRef(key), element, slots, err)) break;
      }
    } else if (v.kind() != Value::Kind::Null) {
      err = fail(n.line, fmt::format("range can't iterate over a value of type {}", v.TypeName()));
    }
    vars_.resize(slots);
    if (err.ok() && !ran) err = runList(n.elseBody, inst, dot, flow);
    return err;
  }

  base::Error evalPipeline(const Pipeline& p, const Value& dot, Value& result) {
    if (p.cmds.size() == 1) return evalCommand(p.line, p.cmds[0], dot, nullptr, result);
    Value v;
    for (size_t i = 0; i < p.cmds.size(); ++i) {
      Value next;
      base::Error err = evalCommand(p.line, p.cmds[i], dot, i == 0 ? nullptr : &v, next);
      if (!err.ok()) return err;
      v = std::move(next);
    }
    result = std::move(v);
    return {};
  }

  base::Error evalCommand(int line, const Command& cmd, const Value& dot, const Value* piped,
                          Value& result) {
    const Operand& head = cmd.args[0];
    if (head.kind != Operand::Kind::Func) return evalOperand(line, head, dot, result);
    const size_t count = cmd.args.size() - 1 + (piped != nullptr ? 1 : 0);
    if (head.func == Func::And || head.func == Func::Or) {
      if (count == 0) return fail(line, head.text + " needs at least one argument");
      // Stops at the first operand that decides the result, which is also the result.
      for (size_t i = 1; i <= count; ++i) {
        Value v;
        if (i < cmd.args.size()) {
          base::Error err = evalOperand(line, cmd.args[i], dot, v);
          if (!err.ok()) return err;
        } else {
          v = *piped;
        }
        const bool decides = head.func == Func::And ? !v.Truth() : v.Truth();
        if (decides || i == count) {
          result = std::move(v);
          return {};
        }
      }
      return {};
    }
    std::vector<Value> args(count);
    for (size_t i = 1; i < cmd.args.size(); ++i) {
      base::Error err = evalOperand(line, cmd.args[i], dot, args[i - 1]);
      if (!err.ok()) return err;
    }
    if (piped != nullptr) args.back() = *piped;
    base::Error err = CallFunc(head.func, head.text, args, result);
    if (!err.ok()) return fail(line, "error calling " + head.text + ": " + err.text());
    return {};
  }

  base::Error evalOperand(int line, const Operand& op, const Value& dot, Value& result) {
    Value base;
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
        base::Error err = evalPipeline(*op.pipe, dot, base);
        if (!err.ok()) return err;
        return fieldChain(line, base, op, result);
      }
      case Operand::Kind::Text:
        result = Value::TextRef(op.text);
        return {};
      case Operand::Kind::Int:
        result = Value::Int(op.i);
        return {};
      case Operand::Kind::Double:
        result = Value::Double(op.d);
        return {};
      case Operand::Kind::Bool:
        result = Value::Bool(op.b);
        return {};
      case Operand::Kind::Nil:
        result = Value();
        return {};
      case Operand::Kind::Func:
        break;
    }
    return fail(line, "unexpected function name " + op.text);
  }

  // The fields of `op` looked up one after the other, starting at `start`.
  base::Error fieldChain(int line, const Value& start, const Operand& op, Value& result) {
    const std::vector<std::string>& fields = op.fields;
    if (fields.empty()) {
      result = start;
      return {};
    }
    if (fields.size() == 1) return field(line, start, fields[0], op.hashes[0], result);
    Value hold = start;
    for (size_t i = 0; i < fields.size(); ++i) {
      Value next;
      base::Error err = field(line, hold, fields[i], op.hashes[i], next);
      if (!err.ok()) return err;
      hold = std::move(next);
    }
    result = std::move(hold);
    return {};
  }

  base::Error field(int line, const Value& v, const std::string& name, uint64_t hash,
                    Value& result) {
    if (v.kind() == Value::Kind::Record) {
      if (v.recordType().Get(v.record(), name, hash, result)) return {};
    } else if (v.kind() == Value::Kind::Map) {
      auto it = v.AsMap().find(name);
      result = it != v.AsMap().end() ? it->second : Value();
      return {};
    }
    return fail(line, fmt::format("can't evaluate field {} in type {}", name, v.TypeName()));
  }

  std::string& out_;
  std::vector<Var> vars_;
  size_t frame_ = 0;
  int depth_ = 0;
  int levels_ = 0;
  const Template* tpl_ = nullptr;
};

}  // namespace

bool PrintEscaped(const Value& v, const Escaping& e, std::string& out) {
  ScalarBuffer buffer;
  std::string_view text;
  if (!ScalarText(v, buffer, text)) return false;
  const bool html = v.kind() == Value::Kind::Html;
  switch (e.mode) {
    case Mode::Text:
      if (html) {
        out.append(text);
      } else {
        EscapeHTML(text, out);
      }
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
  }
  return true;
}

base::Error Run(const Instance& root, const Value& data, std::string& out) {
  return Executor(out).Call(root, data);
}

}  // namespace htmltemplate
