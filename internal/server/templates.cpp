/*
 * Finds template files, reads and parses them, and holds the resulting set for the process.
 * Listing a directory, cleaning the joined paths, reading and parsing are separate steps that
 * getTemplates chains. LoadTemplates stores its result in a function-local static, which
 * templates() then hands out by const reference. The store has no lock of its own, so loading has
 * to come before any concurrent reading.
 */
#include "internal/server/templates.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/log/log.h"

namespace server {
namespace {

// The set is built empty on the first call and is the same object on every later one;
// LoadTemplates assigns to it through this reference.
htmltemplate::Set& processTemplates() {
  static htmltemplate::Set set;
  return set;
}

std::vector<std::string> entriesOf(std::string_view dir) {
  std::vector<std::string> names;
  DIR* d = opendir(std::string(dir).c_str());
  // An unreadable directory looks the same as an empty one to the caller.
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  // std::string compares bytes as unsigned, which is byte order.
  std::sort(names.begin(), names.end());
  return names;
}

base::Error readFile(const std::string& path, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::Failure("cannot read template " + path + ": " + strerror(errno));
  char buf[65536];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it delivered anything, so it is tried again.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the value is kept for the message. A directory named like a
      // template ends up here: it opens read-only, but reading it fails.
      const int saved = errno;
      close(fd);
      return base::Error::Failure("cannot read template " + path + ": " + strerror(saved));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return {};
}

}  // namespace

// Works on the text alone, with `parts` as a stack of kept segments. "a/./b/../c.html" pushes "a",
// skips ".", pushes "b", pops it at "..", pushes "c.html" and gives "a/c.html".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    // Without a further slash, find returns npos, and min makes the last segment end at the end of
    // the path.
    const size_t slash = std::min(path.find('/', i), path.size());
    const std::string_view seg = path.substr(i, slash - i);
    i = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." already on the stack is not popped, so "../.." keeps both. In a rooted path with
      // nothing left to pop, ".." is dropped: "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::vector<std::string> templateFilesIn(std::string_view dir) {
  std::vector<std::string> files;
  for (const std::string& name : entriesOf(dir)) {
    if (name.size() < 5 || !name.ends_with(".html")) continue;
    files.push_back(cleanPath(std::string(dir) + "/" + name));
  }
  return files;
}

std::vector<std::string> listTemplateFiles(std::span<const std::string_view> dirs, int fd) {
  std::vector<std::string> files;
  for (std::string_view dir : dirs) {
    for (std::string& path : templateFilesIn(dir)) {
      logging::WriteWhole(fd, "Template found:  " + path + "\n");
      files.push_back(std::move(path));
    }
  }
  return files;
}

base::Result<htmltemplate::Set> getTemplates(std::span<const std::string_view> dirs, int fd) {
  // The files are announced before any is parsed, so the output names them even when parsing then
  // fails.
  const std::vector<std::string> files = listTemplateFiles(dirs, fd);
  if (files.empty()) {
    std::string where;
    for (std::string_view d : dirs) where += (where.empty() ? "" : " or ") + std::string(d);
    return {{}, base::Error::Failure("no template files (*.html) found in " + where)};
  }
  htmltemplate::Set set;
  base::Error err = parseTemplateFiles(files, set);
  if (!err.ok()) return {{}, err};
  return {std::move(set), {}};
}

base::Error parseTemplateFiles(std::span<const std::string> files, htmltemplate::Set& set) {
  for (const std::string& path : files) {
    std::string text;
    base::Error err = readFile(path, text);
    if (err.ok()) err = set.Parse(path, text);
    // Stops at the first bad file, with the earlier ones already in `set`; getTemplates therefore
    // returns a fresh empty set on error.
    if (!err.ok()) return err;
  }
  return {};
}

base::Result<htmltemplate::Set> getTemplates() { return getTemplates(templateDirs, STDOUT_FILENO); }

base::Error LoadTemplates() {
  base::Result<htmltemplate::Set> r = getTemplates();
  if (r.error.ok()) {
    // Reached only on success, so a failed load leaves the process's set as it was.
    processTemplates() = std::move(r.value);
    // Pages then never wait on the set's first-use lock.
    processTemplates().PrepareAll();
  }
  return r.error;
}

const htmltemplate::Set& templates() { return processTemplates(); }

}  // namespace server
