// The process's memory limit, from its control groups and the machine's memory.
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/budget/budget.h"

namespace budget {
namespace {

namespace fs = std::filesystem;

// Null means the file could not be opened; an empty file gives an empty string. Reading the stream
// to its end needs no size up front, which suits files under /proc, as they report a size of zero.
std::optional<std::string> readFile(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps empty parts: "0::/a" split by ':' is "0", "" and "/a", and an empty text is one empty
// part. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(by);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Accepts only a whole decimal number, once trailing newlines and spaces are trimmed. "max", an
// empty text and a value past 64 bits all give null, which the callers take as no limit stated.
std::optional<uint64_t> number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

struct Mount {
  std::string root;   // the mounted sub-tree of the hierarchy
  std::string point;  // where it is mounted
  std::string type;
  std::string options;  // super options: the v1 controllers
};

std::vector<Mount> cgroupMounts(const fs::path& root) {
  std::vector<Mount> mounts;
  const auto text = readFile(root / "proc/self/mountinfo");
  if (!text) return mounts;
  for (std::string_view line : split(*text, '\n')) {
    // The number of optional fields before " - " varies, so each side is split by itself. "30 25
    // 0:26 / /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2 rw" gives root "/", point
    // "/sys/fs/cgroup", type "cgroup2" and options "rw".
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto left = split(line.substr(0, dash), ' ');
    const auto right = split(line.substr(dash + 3), ' ');
    if (left.size() < 5 || right.size() < 3) continue;
    if (right[0] != "cgroup" && right[0] != "cgroup2") continue;
    mounts.push_back(
        {std::string(left[3]), std::string(left[4]), std::string(right[0]), std::string(right[2])});
  }
  return mounts;
}

// The group's folder under a mount, allowing for a mount of a sub-tree (cgroup namespaces).
fs::path underMount(const fs::path& root, const Mount& m, std::string_view group) {
  // Under a mount whose root is "/docker/abc", the group "/docker/abc/web" is found at "/web".
  if (m.root != "/" && group.starts_with(m.root)) group.remove_prefix(m.root.size());
  // Appending an absolute path would replace `root`, so the mount point is made relative first.
  fs::path p = root / fs::path(m.point).relative_path();
  // Dropping ".." keeps the result at or below the mount point, where the upward walk of v2Limit
  // expects to start.
  for (std::string_view part : split(group, '/')) {
    if (!part.empty() && part != "..") p /= std::string(part);
  }
  return p;
}

bool hasController(std::string_view list, std::string_view name) {
  for (std::string_view c : split(list, ',')) {
    if (c == name) return true;
  }
  return false;
}

// The smallest memory.max or memory.high from the group up to the mount's top.
uint64_t v2Limit(const fs::path& root, const Mount& m, std::string_view group) {
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  const fs::path top = root / fs::path(m.point).relative_path();
  for (fs::path dir = underMount(root, m, group);; dir = dir.parent_path()) {
    for (const char* file : {"memory.max", "memory.high"}) {
      if (const auto text = readFile(dir / file)) {
        if (const auto v = number(*text)) limit = std::min(limit, *v);
      }
    }
    // Tested after the reads, so that the mount's top is read too. The other two conditions end
    // the walk when no parent is left.
    if (dir == top || !dir.has_relative_path() || dir == dir.parent_path()) break;
  }
  return limit;
}

uint64_t v1Limit(const fs::path& root, const Mount& m, std::string_view group) {
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  const fs::path dir = underMount(root, m, group);
  if (const auto text = readFile(dir / "memory.limit_in_bytes")) {
    // An unlimited v1 group states a huge number rather than "max"; it parses, and then loses to
    // physical memory in ProcessLimit.
    if (const auto v = number(*text)) limit = std::min(limit, *v);
  }
  // The tightest limit of the group's ancestors as well.
  if (const auto stat = readFile(dir / "memory.stat")) {
    for (std::string_view line : split(*stat, '\n')) {
      constexpr std::string_view key = "hierarchical_memory_limit ";
      if (!line.starts_with(key)) continue;
      if (const auto v = number(line.substr(key.size()))) limit = std::min(limit, *v);
    }
  }
  return limit;
}

uint64_t physicalMemory(const fs::path& root) {
  const auto text = readFile(root / "proc/meminfo");
  if (!text) return std::numeric_limits<uint64_t>::max();
  for (std::string_view line : split(*text, '\n')) {
    if (!line.starts_with("MemTotal:")) continue;
    // 9 is the length of "MemTotal:". "MemTotal:       24000000 kB" leaves 24000000, which returns
    // 24576000000 bytes.
    line.remove_prefix(9);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.ends_with(" kB")) line.remove_suffix(3);
    if (const auto kib = number(line)) return *kib * 1024;
  }
  return std::numeric_limits<uint64_t>::max();
}

}  // namespace

// Starts from physical memory and merges each group limit with std::min, so a group can only lower
// the result. When proc/self/cgroup cannot be read, physical memory is the answer.
uint64_t ProcessLimit(std::string_view rootText) {
  const fs::path root(rootText);
  uint64_t limit = physicalMemory(root);
  const auto own = readFile(root / "proc/self/cgroup");
  if (!own) return limit;
  const std::vector<Mount> mounts = cgroupMounts(root);
  for (std::string_view line : split(*own, '\n')) {
    const auto parts = split(line, ':');
    if (parts.size() < 3) continue;
    const std::string_view controllers = parts[1];
    // The path may itself hold ':'.
    const std::string_view group = line.substr(parts[0].size() + parts[1].size() + 2);
    for (const Mount& m : mounts) {
      // A v2 line names no controllers ("0::/a"). A v1 line must name memory and so must the
      // mount's options, since v1 controllers can be mounted as separate hierarchies.
      if (controllers.empty() && m.type == "cgroup2") {
        limit = std::min(limit, v2Limit(root, m, group));
      } else if (m.type == "cgroup" && hasController(controllers, "memory") &&
                 hasController(m.options, "memory")) {
        limit = std::min(limit, v1Limit(root, m, group));
      }
    }
  }
  return limit;
}

}  // namespace budget
