/*
 * Walks a template's nodes with a Context that says where in the HTML the output stands, and
 * records how each printed value is escaped. Static text moves the context, an action reads it and
 * steps past its value, and branches start from the same context and must join into one. A call
 * walks the callee from the caller's context through Instantiate, which keeps one Instance per
 * template and starting context in the InstanceStore and reuses it. The first error stops the
 * walk, and EscapeTemplate then drops the instances this run added.
 */
#include "lib/htmltemplate/analyze.h"

#include <string>
#include <utility>

#include "lib/htmltemplate/tokenizer.h"

namespace htmltemplate {

size_t InstanceStore::KeyHash::operator()(const Key& k) const {
  const Context& c = k.start;
  // Every field, so that contexts that differ in any of them rarely share a bucket.
  const uint64_t fields[] = {
      static_cast<uint64_t>(c.state) | uint64_t{c.sub} << 8 | uint64_t(c.element) << 16 |
          uint64_t{c.endTag} << 24 | uint64_t(c.attr) << 32 | uint64_t(c.delim) << 40 |
          uint64_t(c.url) << 48 | uint64_t{c.foreign} << 56,
      uint64_t{c.select} | uint64_t{c.foreignCode} << 1 | uint64_t{c.schemeFromValue} << 2 |
          uint64_t{c.flags} << 8 | uint64_t(c.script) << 16 | uint64_t(c.fault) << 24,
      reinterpret_cast<uintptr_t>(k.tpl)};
  uint64_t h = 14695981039346656037u;
  for (uint64_t f : fields) h = (h ^ f) * 1099511628211u;
  // Multiplying carries bits only upward, so the high bits are folded back into the low ones,
  // which a hash table may use to pick the bucket.
  return static_cast<size_t>(h ^ (h >> 29));
}

Instance* InstanceStore::Find(const Template* tpl, const Context& start) const {
  auto it = index_.find(Key{tpl, start});
  return it == index_.end() ? nullptr : it->second;
}

// Does not look for an existing entry, so call Find first: emplace would keep the old one in the
// index. The unique_ptr keeps the instance's address fixed while the vector grows, which the
// index, the calls lists and the references held during a walk rely on.
Instance* InstanceStore::Add(const Template* tpl, const Context& start) {
  all_.push_back(std::make_unique<Instance>());
  Instance* inst = all_.back().get();
  inst->tpl = tpl;
  inst->start = start;
  index_.emplace(Key{tpl, start}, inst);
  return inst;
}

// The key is read from the instance, so its index entry goes before the instance is destroyed. `n`
// must be an earlier size(); a larger one would make resize add null entries.
void InstanceStore::Truncate(size_t n) {
  for (size_t i = n; i < all_.size(); ++i) index_.erase(Key{all_[i]->tpl, all_[i]->start});
  all_.resize(n);
}

void InstanceStore::Clear() {
  index_.clear();
  all_.clear();
}

namespace {

// Each call into another template in a new context may make a new instance; a chain this long
// means the contexts never settle (an attribute name growing through recursion, say).
constexpr int MaxCallDepth = 200;

// The state of one EscapeTemplate run. The loop stack and both counters carry on through calls,
// since a callee is walked inside its caller's walk.
class Analyzer {
 public:
  Analyzer(const TemplateLookup& lookup, InstanceStore& store) : lookup_(lookup), store_(store) {}

  // A finished instance is returned as it is. One still being walked means recursion: it is handed
  // back unfinished with `recursed` set, and the outer walk of that same instance later checks the
  // guess made about its end.
  base::Result<const Instance*> Instantiate(const Template& tpl, const Context& start) {
    if (Instance* existing = store_.Find(&tpl, start)) {
      if (!existing->done) existing->recursed = true;
      return {existing, {}};
    }
    if (depth_ >= MaxCallDepth) {
      return {nullptr, failure(tpl, tpl.line, "templates call each other too deeply to escape")};
    }
    // Stored before its body is walked, so that a recursive call in the same context finds it
    // instead of starting over. The vectors get their full size now, because walkNode keeps
    // pointers into escapings that a later resize could break.
    Instance* inst = store_.Add(&tpl, start);
    inst->escapings.resize(static_cast<size_t>(tpl.actions));
    inst->calls.resize(static_cast<size_t>(tpl.calls));
    ++depth_;
    Context end = start;
    base::Error err = walk(tpl.body, *inst, end);
    --depth_;
    // Recursive calls were taken to leave the context as they found it. If the template starts in
    // Text but ends in an attribute value, say, the nodes after such a call were judged in the
    // wrong context, so it fails.
    if (err.ok() && inst->recursed && !(end == start)) {
      err = failure(tpl, tpl.line,
                    "cannot work out the context after recursive template \"" + tpl.name + "\"");
    }
    inst->end = end;
    // Set even after an error: the error goes straight up through every caller, and EscapeTemplate
    // drops the instance before another run can look it up.
    inst->done = true;
    if (!err.ok()) return {nullptr, err};
    return {inst, {}};
  }

 private:
  static base::Error failure(const Template& tpl, int line, const std::string& reason) {
    return base::Error::Failure("template: " + tpl.file + ":" + std::to_string(line) + ": " +
                                reason);
  }

  base::Error joinBranches(const Instance& inst, const Node& n, const Context& a, const Context& b,
                           Context& joined) {
    if (Join(a, b, joined)) return {};
    return failure(*inst.tpl, n.line,
                   "branches end in different contexts: " + std::string(Describe(a)) + " and " +
                       std::string(Describe(b)));
  }

  // `c` is updated in place. An empty list leaves it unchanged, which is how a missing else still
  // counts as a branch. Nested blocks and calls both come through here, so levels_ bounds the
  // native recursion of the two together.
  base::Error walk(const std::vector<Node>& nodes, Instance& inst, Context& c) {
    if (levels_ >= MaxLevels) {
      return failure(*inst.tpl, nodes.empty() ? inst.tpl->line : nodes[0].line,
                     "blocks and calls nest too deeply to escape (more than " +
                         std::to_string(MaxLevels) + " levels)");
    }
    ++levels_;
    base::Error err;
    for (const Node& n : nodes) {
      err = walkNode(n, inst, c);
      if (!err.ok()) break;
    }
    --levels_;
    return err;
  }

  // How `n` is named in error texts.
  static std::string source(const Node& n) {
    switch (n.kind) {
      case Node::Kind::Text:
      case Node::Kind::Action:
        return n.text;
      case Node::Kind::If:
        return "{{if}}";
      case Node::Kind::Range:
        return "{{range}}";
      case Node::Kind::With:
        return "{{with}}";
      case Node::Kind::Template:
        return "{{template \"" + n.text + "\"}}";
      case Node::Kind::Break:
        return "{{break}}";
      case Node::Kind::Continue:
        return "{{continue}}";
    }
    return "";
  }

  base::Error walkNode(const Node& n, Instance& inst, Context& c) {
    // The pointer lasts for one following sibling: it is taken out here, and only an action at a
    // URL's start sets it again. The first node of a branch body therefore sees null, as does the
    // node after a block or after a variable declaration.
    Escaping* before = std::exchange(lastAtURLStart_, nullptr);
    base::Error err = walkOne(n, inst, c, before);
    if (n.kind != Node::Kind::Action) lastAtURLStart_ = nullptr;
    return err;
  }

  // `before`: the escaping of the node just before `n` when it printed at the start of a URL.
  base::Error walkOne(const Node& n, Instance& inst, Context& c, Escaping* before) {
    // Whatever an action, a branch or a call adds there could go on with the name.
    if (n.kind != Node::Kind::Text && (Pending(c) || c.state == State::AttrName)) {
      return failure(*inst.tpl, n.line,
                     "cannot escape " + source(n) + " in " + std::string(Describe(c)));
    }
    switch (n.kind) {
      case Node::Kind::Text:
        // Text right after a value at the URL's start may complete a scheme, which makes that
        // value part of it; the earlier action's mode is then changed to UrlScheme. With no such
        // action directly before, as when a branch printed the value, there is no single escaping
        // to change and the text is refused.
        c = Advance(std::move(c), n.text);
        if (c.schemeFromValue && before == nullptr) c.fault = Fault::SchemeFromValue;
        if (c.fault != Fault::None) {
          return failure(*inst.tpl, n.line, "cannot escape the text after a value: " + Describe(c));
        }
        if (c.schemeFromValue) {
          before->mode = Mode::UrlScheme;
          c.schemeFromValue = false;
        }
        return {};
      case Node::Kind::Action: {
        // A declaration prints nothing, so the context stands still and its slot in escapings
        // keeps the default.
        if (!n.pipe.decl.empty()) return {};
        std::string why;
        Escaping& e = inst.escapings[static_cast<size_t>(n.index)];
        if (!EscapingFor(c, e, why)) {
          return failure(*inst.tpl, n.line, "cannot escape " + n.text + " in " + why);
        }
        if (e.mode == Mode::UrlStart) lastAtURLStart_ = &e;
        c = AfterValue(std::move(c));
        return {};
      }
      case Node::Kind::If:
      case Node::Kind::With: {
        // Each arm is walked from the same `c` and folded into `joined` in turn. `c` is replaced
        // only at the end, once the else body, empty or not, has been joined too.
        Context joined = c;
        base::Error err = walk(n.body, inst, joined);
        for (const Node& branch : n.chain) {
          Context body = c;
          if (err.ok()) err = walk(branch.body, inst, body);
          if (err.ok()) err = joinBranches(inst, branch, joined, body, joined);
        }
        Context other = c;
        if (err.ok()) err = walk(n.elseBody, inst, other);
        if (err.ok()) err = joinBranches(inst, n, joined, other, c);
        return err;
      }
      case Node::Kind::Range: {
        // The body must work from `c` on the first pass and from wherever a pass ended on later
        // ones. With `c` in the Path of a URL and a body that ends in Query, the join is Unknown,
        // and the second walk refuses an action standing first in the body. That walk writes to
        // the same escapings slots, so the joined context decides the modes.
        loops_.push_back(c);
        Context body = c;
        base::Error err = walk(n.body, inst, body);
        Context joined;
        if (err.ok()) err = joinBranches(inst, n, c, body, joined);
        if (err.ok() && !(joined == c)) {
          // A second pass over the body starts where the first ended.
          loops_.back() = joined;
          body = joined;
          err = walk(n.body, inst, body);
          if (err.ok() && !(body == joined)) err = joinBranches(inst, n, joined, body, body);
        }
        loops_.pop_back();
        if (!err.ok()) return err;
        Context other = c;
        err = walk(n.elseBody, inst, other);
        if (err.ok()) err = joinBranches(inst, n, joined, other, c);
        return err;
      }
      case Node::Kind::Break:
      case Node::Kind::Continue:
        // A jump skips the rest of the body, so the context here must equal the one the innermost
        // range takes its passes to start in.
        if (!loops_.empty() && !(loops_.back() == c)) {
          return failure(*inst.tpl, n.line,
                         "{{break}} or {{continue}} in a different context than its {{range}}");
        }
        return {};
      case Node::Kind::Template: {
        const Template* callee = lookup_(n.text);
        if (callee == nullptr) {
          return failure(*inst.tpl, n.line, "no such template \"" + n.text + "\"");
        }
        base::Result<const Instance*> sub = Instantiate(*callee, c);
        if (!sub.error.ok()) return sub.error;
        inst.calls[static_cast<size_t>(n.index)] = sub.value;
        // An unfinished callee is a recursive call: its start stands in for its end, and
        // Instantiate checks that when the callee's walk is over.
        c = sub.value->done ? sub.value->end : sub.value->start;
        if (Pending(c)) {
          return failure(*inst.tpl, n.line,
                         source(n) + " ends in " + std::string(Describe(c)) +
                             ", which the text after it would go on with");
        }
        return {};
      }
    }
    return {};
  }

  const TemplateLookup& lookup_;
  InstanceStore& store_;
  // Where the enclosing ranges start a pass, innermost last.
  std::vector<Context> loops_;
  Escaping* lastAtURLStart_ = nullptr;  // the action just walked, when it printed there
  int depth_ = 0;
  int levels_ = 0;
};

}  // namespace

base::Result<const Instance*> EscapeTemplate(const Template& tpl, const Context& start,
                                             const TemplateLookup& lookup, InstanceStore& store) {
  // Instances made on the way to a failure may rest on assumptions that did not hold.
  const size_t mark = store.size();
  base::Result<const Instance*> r = Analyzer(lookup, store).Instantiate(tpl, start);
  // Instances below the mark come from earlier runs that succeeded, so they and the pointers to
  // them stay valid.
  if (!r.error.ok()) store.Truncate(mark);
  return r;
}

}  // namespace htmltemplate
