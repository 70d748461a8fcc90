// The site's template set: found in the template directories at start, parsed once, and
// shared read-only by every page afterwards.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/htmltemplate/htmltemplate.h"

namespace server {

// The template directories, relative to the working directory, in the order they are read.
inline constexpr std::array<std::string_view, 2> templateDirs = {"./web/tpl", "./web/data"};

// `path` cleaned lexically: runs of "/" become one, "." segments go, ".." goes with the segment
// before it; "./web/tpl/home.html" gives "web/tpl/home.html".
std::string cleanPath(std::string_view path);

// The entries of directory `dir` (dot files and directories included) whose name is at least
// five bytes and ends in ".html", by name in byte order, each joined to `dir` and cleaned.
// A directory that cannot be listed has none.
std::vector<std::string> templateFilesIn(std::string_view dir);

// The template files of `dirs`: in each directory, in order, every entry (dot files and
// directories included) whose name is at least five bytes and ends in ".html", by name in byte
// order, as a cleaned path. Each is announced on `fd` with one whole line
// "Template found:  PATH". A directory that cannot be listed adds nothing and says nothing.
std::vector<std::string> listTemplateFiles(std::span<const std::string_view> dirs, int fd);

// Reads and parses `files`, in order, into `set`; the error names the file (and line).
base::Error parseTemplateFiles(std::span<const std::string> files, htmltemplate::Set& set);

// The template set of the files that listTemplateFiles(dirs, fd) finds, parsed in that order.
// On error (no file found, a file that cannot be read, a parse error) the set is empty and the
// error text, one line naming the file (and the line where it failed), is what start-up logs.
base::Result<htmltemplate::Set> getTemplates(std::span<const std::string_view> dirs, int fd);
// The same for templateDirs, announcing on standard output.
base::Result<htmltemplate::Set> getTemplates();

// Builds the process's template set with getTemplates() and keeps it for templates(). Call once
// at start, before any thread uses templates(); returns getTemplates()'s error.
base::Error LoadTemplates();

// The process's template set: empty until LoadTemplates succeeded, immutable afterwards.
const htmltemplate::Set& templates();

}  // namespace server
