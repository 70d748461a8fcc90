// The template set: parses template files once, then executes named templates from many
// threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/htmltemplate/value.h"

namespace htmltemplate {

// A set of named templates built from files, then executed. Parse must not run concurrently
// with anything else on the set; Execute is const and safe from any number of threads at once.
// A moved-from set may only be assigned to or destroyed.
//   Set set;  base::Error err = set.Parse("home.html", "<p>{{.}}</p>");
//   std::string out;  err = set.Execute("home.html", Value::TextRef("a<b"), out);  // <p>a&lt;b</p>
class Set {
 public:
  Set();
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;

  // Parses the text of one file into the set: the whole text becomes the template named by the
  // file's base name, each {{define "x"}} the template x. A later file's non-empty definition
  // replaces an earlier one; two non-empty definitions of one name in one file are an error.
  // Errors read "template: FILE:LINE: reason"; on error the set is unchanged.
  base::Error Parse(std::string_view fileName, std::string_view text);

  bool Has(std::string_view name) const;
  // The names of all templates, sorted.
  std::vector<std::string> Names() const;

  // Whether executing template `name` can read a field called `field` of any value: some
  // action of it, or of a template it calls, names that field. An undefined name reads nothing.
  // Lets a caller skip preparing values a page never prints.
  bool Reads(std::string_view name, std::string_view field) const;

  // Works out now how every template escapes as a page, so that no later execution takes a
  // lock; a template that cannot be escaped keeps its error for the executions that meet it.
  void PrepareAll() const;

  // Executes template `name` with `.` = data, appending its output to `out`. An undefined name
  // or a template that cannot be escaped fails before any output, the same way every time; an
  // error during execution leaves the output written so far in `out`.
  base::Error Execute(std::string_view name, const Value& data, std::string& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace htmltemplate
