/*
 * Judges source paths and works out what each copy leaves out, working on strings and lists alone
 * without touching the file system. is_plain_absolute_path is the base test: the two fault
 * functions turn it into a message or nothing, and mount_result_faults runs them over a whole
 * mount result. plan_root_copy and nested_left_out compare paths through at_or_below, which works
 * on the text only and so relies on normalised paths.
 */
#include "corvane_agent/source_paths.h"

#include <algorithm>

#include <fmt/format.h>

#include "norvoqel/log_value.h"
#include "norvoqel/text_util.h"

namespace corvane_agent {

bool is_plain_absolute_path(std::string_view path) {
  if (!path.starts_with('/') || norvoqel::has_control_character(path)) return false;
  if (path == "/") return true;
  size_t start = 1;
  for (;;) {
    // Walks the segments between slashes. A trailing slash fails through the empty-segment test:
    // for "/a/" the second round starts at 3, the end of the text, and gets an empty segment.
    // "/a//b" fails the same way.
    const size_t end = path.find('/', start);
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::optional<std::string> source_path_fault(std::string_view path, const std::vector<std::string>& own_mount_points) {
  const std::string shown = norvoqel::py_quote(path);
  if (!is_plain_absolute_path(path)) return fmt::format("source path {} is not a plain absolute path", shown);
  // The root passes without being looked up in own_mount_points; any other path needs an exact
  // match there, so a plain directory inside a mounted file system is refused.
  if (path == "/") return std::nullopt;
  if (std::find(own_mount_points.begin(), own_mount_points.end(), path) == own_mount_points.end()) {
    return fmt::format("source path {} is not a mounted file system of this machine", shown);
  }
  return std::nullopt;
}

std::optional<std::string> excluded_path_fault(std::string_view path) {
  const std::string shown = norvoqel::py_quote(path);
  if (!is_plain_absolute_path(path) || path == "/") {
    return fmt::format("left-out path {} is not a plain absolute path below /", shown);
  }
  return std::nullopt;
}

namespace {

// Whether `path` is `dir` or lies below it.
bool at_or_below(std::string_view path, std::string_view dir) {
  // The "/" required after the prefix keeps "/mnt2" from counting as below "/mnt". `dir` must not
  // be "/": for "/boot" the character at index 1 is "b", so the test would say no.
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// The directories whose contents the copy of "/" leaves out (root_exclude.txt).
constexpr std::string_view kEmptiedByRootList[] = {"/proc", "/sys", "/dev", "/run", "/tmp", "/mnt", "/media"};

bool emptied_by_root_list(std::string_view path) {
  return std::any_of(std::begin(kEmptiedByRootList), std::end(kEmptiedByRootList),
                     [&](std::string_view dir) { return at_or_below(path, dir); });
}

}  // namespace

RootCopyPlan plan_root_copy(const SrcToDest& src_to_dest, const std::vector<std::string>& own,
                            const std::vector<std::string>& others) {
  RootCopyPlan plan;
  // Skips a path already covered by an entry at or above it, which also drops duplicates. Only
  // earlier entries count: "/data" followed by "/data/a" keeps one entry, the reverse order keeps
  // both.
  const auto add = [&plan](const std::string& path) {
    const bool covered = std::any_of(plan.left_out.begin(), plan.left_out.end(),
                                     [&](const std::string& out) { return at_or_below(path, out); });
    if (!covered) plan.left_out.push_back(path);
  };
  // The map's keys go in before `others`, so a foreign mount point below a separately copied tree
  // is covered already and adds nothing.
  for (const auto& [src, dest] : src_to_dest.entries()) {
    if (src != "/") add(src);
  }
  for (const std::string& path : others) {
    if (path != "/" && !emptied_by_root_list(path)) add(path);
  }
  for (const std::string& path : own) {
    const auto& entries = src_to_dest.entries();
    const bool copied = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == path; });
    const bool listed = std::find(plan.left_behind.begin(), plan.left_behind.end(), path) != plan.left_behind.end();
    // Only /mnt matters here: an uncopied "/data" travels with the tree it lies in, while an
    // uncopied "/mnt/data" would be lost without notice, so it is listed for the caller.
    if (!copied && !listed && at_or_below(path, "/mnt")) plan.left_behind.push_back(path);
  }
  return plan;
}

std::vector<std::string> nested_left_out(std::string_view src, const MountResult& result) {
  std::vector<std::string> patterns;
  // Cutting off src.size() characters keeps the slash that anchors the pattern: "/boot/efi" under
  // "/boot" gives "/efi". A path named by both the map and the data disk list gives one pattern.
  const auto add = [&](const std::string& path) {
    if (path == src || !at_or_below(path, src)) return;
    std::string pattern = path.substr(src.size());
    if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) patterns.push_back(std::move(pattern));
  };
  for (const auto& [path, dest] : result.src_to_dest.entries()) add(path);
  for (const std::string& path : result.data_disk_mount_point) add(path);
  return patterns;
}

std::vector<std::string> mount_result_faults(const MountResult& result,
                                             const std::vector<std::string>& own_mount_points) {
  // Collects faults instead of stopping at the first, so one pass reports all refused items. An
  // empty list means that no item was refused.
  std::vector<std::string> faults;
  for (const auto& [src, dest] : result.src_to_dest.entries()) {
    if (auto fault = source_path_fault(src, own_mount_points)) faults.push_back(std::move(*fault));
  }
  for (const std::string& path : result.data_disk_mount_point) {
    if (auto fault = excluded_path_fault(path)) faults.push_back(std::move(*fault));
  }
  return faults;
}

}  // namespace corvane_agent
