// Works out, before any output, how every value a template prints is escaped: once per
// template and starting context, following calls into other templates.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "lib/htmltemplate/context.h"
#include "lib/htmltemplate/node.h"

namespace htmltemplate {

// One template escaped for one starting context.
struct Instance {
  const Template* tpl = nullptr;
  Context start;
  Context end;
  std::vector<Escaping> escapings;     // by Node::index of its actions
  std::vector<const Instance*> calls;  // by Node::index of its {{template}} nodes
  bool done = false;
  bool recursed = false;  // reached again while still being worked out
};

// The instances worked out so far; they refer to each other, so they live together. Found by
// template and starting context in one step, so that escaping a set stays linear in its calls.
class InstanceStore {
 public:
  // The instance of `tpl` started in `start`, or null.
  Instance* Find(const Template* tpl, const Context& start) const;
  // A new instance of `tpl` started in `start`, owned by the store.
  Instance* Add(const Template* tpl, const Context& start);
  size_t size() const { return all_.size(); }
  // Drops the instances added after the first `n`.
  void Truncate(size_t n);
  void Clear();

 private:
  struct Key {
    const Template* tpl;
    Context start;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  std::vector<std::unique_ptr<Instance>> all_;
  std::unordered_map<Key, Instance*, KeyHash> index_;
};

using TemplateLookup = std::function<const Template*(std::string_view name)>;

// The instance of `tpl` started in `start`, with those of every template it calls, kept in
// `store`; or the error that makes it impossible to escape, leaving `store` as it was.
base::Result<const Instance*> EscapeTemplate(const Template& tpl, const Context& start,
                                             const TemplateLookup& lookup, InstanceStore& store);

}  // namespace htmltemplate
