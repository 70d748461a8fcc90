// Turns the text of one template file into its templates: the file's own (named `name`) and
// one per {{define}} or {{block}}, in the order they appear.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/htmltemplate/node.h"

namespace htmltemplate {

// Parses `text`; errors read "template: FILE:LINE: reason" with `file` as given. On error
// `templates` holds what was parsed before it.
base::Error ParseFile(std::string_view file, std::string_view name, std::string_view text,
                      std::vector<std::unique_ptr<Template>>& templates);

}  // namespace htmltemplate
