// Page templates with contextual HTML escaping: the values handed to templates (value.h), the
// field tables of C++ structs that templates read (record_type.h), and the template set that
// parses files once and executes named templates from many threads at once (set.h).
//   Set set;  base::Error err = set.Parse("home.html", "<p>{{.}}</p>");
//   std::string out;  err = set.Execute("home.html", Value::TextRef("a<b"), out);  // <p>a&lt;b</p>
#pragma once

#include "lib/htmltemplate/record_type.h"
#include "lib/htmltemplate/set.h"
#include "lib/htmltemplate/value.h"
