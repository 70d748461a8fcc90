/*
 * Keeps templates by name, works out once how one escapes as a page, and runs the result. Parse
 * turns a file into definitions, picks one per name, drops what was prepared earlier and then
 * installs them. Execute looks up the entry and goes through Prepare, which escapes the template
 * under a mutex the first time and publishes the outcome through an atomic pointer, so later calls
 * take no lock. Reads walks the parsed nodes instead and needs nothing prepared.
 */
#include "lib/htmltemplate/set.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "lib/htmltemplate/analyze.h"
#include "lib/htmltemplate/exec.h"
#include "lib/htmltemplate/parse.h"

namespace htmltemplate {
namespace {

// What executing a template as a page needs, worked out once.
struct Prepared {
  const Instance* instance = nullptr;
  base::Error error;
};

struct Entry {
  std::unique_ptr<Template> tpl;
  // Points into Impl::prepared, or is null while nothing is prepared; mutable because Prepare
  // fills it through a const Entry.
  mutable std::atomic<const Prepared*> prepared{nullptr};
};

// Only '/' separates: "views/home.html" gives "home.html", and a path without one is returned
// whole.
std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

struct Set::Impl {
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> templates;

  // Filled at first execution under `mu`; read through Entry::prepared without it.
  mutable std::mutex mu;
  mutable InstanceStore store;
  mutable std::vector<std::unique_ptr<Prepared>> prepared;

  // Takes no lock, so the lookup Prepare hands to EscapeTemplate can run while `mu` is held.
  const Template* Find(std::string_view name) const {
    auto it = templates.find(name);
    return it == templates.end() ? nullptr : it->second->tpl.get();
  }

  const Prepared* Prepare(const Entry& entry) const {
    // Acquire pairs with the release store below: a thread that sees the pointer also sees the
    // finished Prepared.
    const Prepared* p = entry.prepared.load(std::memory_order_acquire);
    if (p != nullptr) return p;
    std::lock_guard<std::mutex> lock(mu);
    // Another thread may have prepared the entry while this one waited; the mutex already gives
    // the ordering, so relaxed is enough.
    p = entry.prepared.load(std::memory_order_relaxed);
    if (p != nullptr) return p;
    auto made = std::make_unique<Prepared>();
    const Template& tpl = *entry.tpl;
    base::Result<const Instance*> r = EscapeTemplate(
        tpl, Context{}, [this](std::string_view name) { return Find(name); }, store);
    made->error = r.error;
    if (r.error.ok()) {
      const Context& end = r.value->end;
      // This is asked of the template as a page only. One that fails here is still found by
      // templates that call it, since Find ignores this error.
      if (PageMayEnd(end)) {
        made->instance = r.value;
      } else {
        made->error = base::Error::Failure(
            "template: " + tpl.file + ":" + std::to_string(tpl.line) + ": \"" + tpl.name +
            "\" ends in " + std::string(Describe(end)) + ", not in element text");
      }
    }
    p = made.get();
    // The vector holds pointers, so its growth leaves `p` valid; the object lasts until Parse
    // clears the vector.
    prepared.push_back(std::move(made));
    entry.prepared.store(p, std::memory_order_release);
    return p;
  }
};

Set::Set() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

base::Error Set::Parse(std::string_view fileName, std::string_view text) {
  std::vector<std::unique_ptr<Template>> defs;
  base::Error err = ParseFile(fileName, baseName(fileName), text, defs);
  if (!err.ok()) return err;

  // One definition per name from this file: the non-empty one if there is one.
  std::map<std::string_view, Template*> chosen;
  for (const auto& t : defs) {
    auto [it, fresh] = chosen.try_emplace(t->name, t.get());
    if (fresh) continue;
    if (!t->empty && !it->second->empty) {
      return base::Error::Failure("template: " + std::string(fileName) + ":" +
                                  std::to_string(t->line) + ": template \"" + t->name +
                                  "\" is defined twice in this file");
    }
    // An empty definition gives way to a later non-empty one; between two empty ones the first
    // stays.
    if (!t->empty) it->second = t.get();
  }

  // Executions so far were worked out against the old definitions.
  impl_->store.Clear();
  // Entries point into `prepared`, so their pointers are reset along with it; otherwise Prepare
  // would return a destroyed object.
  impl_->prepared.clear();
  for (auto& [name, entry] : impl_->templates) entry->prepared.store(nullptr);

  for (auto& t : defs) {
    auto it = chosen.find(t->name);
    if (it == chosen.end() || it->second != t.get()) continue;
    auto existing = impl_->templates.find(t->name);
    if (existing != impl_->templates.end()) {
      // An empty definition can add a new name but does not replace a template that is already
      // there.
      if (t->empty) continue;
      existing->second->tpl = std::move(t);
      continue;
    }
    auto entry = std::make_unique<Entry>();
    std::string name = t->name;
    entry->tpl = std::move(t);
    impl_->templates.emplace(std::move(name), std::move(entry));
  }
  return {};
}

bool Set::Has(std::string_view name) const { return impl_->Find(name) != nullptr; }

std::vector<std::string> Set::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, entry] : impl_->templates) names.push_back(name);
  return names;
}

namespace {

bool pipeNames(const Pipeline& pipe, std::string_view field);

bool operandNames(const Operand& op, std::string_view field) {
  for (const std::string& f : op.fields) {
    if (f == field) return true;
  }
  return op.pipe != nullptr && pipeNames(*op.pipe, field);
}

bool pipeNames(const Pipeline& pipe, std::string_view field) {
  for (const Command& cmd : pipe.cmds) {
    for (const Operand& op : cmd.args) {
      if (operandNames(op, field)) return true;
    }
  }
  return false;
}

// Whether `nodes` name `field`; the templates they call are added to `calls`.
bool nodesName(const std::vector<Node>& nodes, std::string_view field,
               std::vector<std::string_view>& calls) {
  for (const Node& n : nodes) {
    if (n.kind == Node::Kind::Template) calls.push_back(n.text);
    if (pipeNames(n.pipe, field)) return true;
    if (nodesName(n.body, field, calls) || nodesName(n.elseBody, field, calls)) return true;
    for (const Node& branch : n.chain) {
      if (pipeNames(branch.pipe, field) || nodesName(branch.body, field, calls)) return true;
    }
  }
  return false;
}

}  // namespace

bool Set::Reads(std::string_view name, std::string_view field) const {
  std::vector<std::string_view> pending{name};
  std::set<std::string_view> seen;
  while (!pending.empty()) {
    const std::string_view next = pending.back();
    pending.pop_back();
    // Templates may call one another in a cycle; a name is walked only the first time, so the loop
    // ends.
    if (!seen.insert(next).second) continue;
    const Template* tpl = impl_->Find(next);
    if (tpl != nullptr && nodesName(tpl->body, field, pending)) return true;
  }
  return false;
}

void Set::PrepareAll() const {
  for (const auto& [name, entry] : impl_->templates) impl_->Prepare(*entry);
}

base::Error Set::Execute(std::string_view name, const Value& data, std::string& out) const {
  auto it = impl_->templates.find(name);
  if (it == impl_->templates.end()) {
    return base::Error::Failure("template: \"" + std::string(name) + "\" is undefined");
  }
  const Prepared* p = impl_->Prepare(*it->second);
  if (!p->error.ok()) return p->error;
  // An ok error means Prepare has set `instance`, so it is not null here.
  return Run(*p->instance, data, out);
}

}  // namespace htmltemplate
