// Works out, before any output, how every value a template prints is escaped: once per
// template and starting context, following calls into other templates.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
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

// The instances worked out so far; they refer to each other, so they live together.
struct InstanceStore {
  std::vector<std::unique_ptr<Instance>> all;
};

using TemplateLookup = std::function<const Template*(std::string_view name)>;

// The instance of `tpl` started in `start`, with those of every template it calls, kept in
// `store`; or the error that makes it impossible to escape, leaving `store` as it was.
base::Result<const Instance*> EscapeTemplate(const Template& tpl, const Context& start,
                                             const TemplateLookup& lookup, InstanceStore& store);

}  // namespace htmltemplate
