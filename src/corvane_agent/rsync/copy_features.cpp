/*
 * Reads the version text of two rsync builds into RsyncBuild values, then compares them option by
 * option. An option is dropped when either side lacks it or the destination was found to refuse
 * it, and its reason is recorded in the same step. The warning is built from those reasons, so it
 * is absent exactly when nothing was dropped.
 */
#include "corvane_agent/rsync/copy_features.h"

#include <charconv>

#include <fmt/format.h>

namespace corvane_agent {

namespace {

// Finds `word` as a whole item of the capability list. A rejected match does not end the search:
// in "no ACLs, ACLs" the first is negated and the second counts.
bool says(std::string_view text, std::string_view word) {
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool starts =
        at == 0 || text[at - 1] == ' ' || text[at - 1] == ',' || text[at - 1] == '\t' || text[at - 1] == '\n';
    const size_t end = at + word.size();
    const bool ends = end == text.size() || text[end] == ',' || text[end] == ' ' || text[end] == '\n';
    const bool negated = at >= 3 && text.substr(at - 3, 3) == "no ";
    if (starts && ends && !negated) return true;
  }
  return false;
}

}  // namespace

RsyncBuild parse_rsync_version(std::string_view text) {
  RsyncBuild build;
  const std::string_view marker = "rsync  version ";
  size_t at = text.find(marker);
  if (at == std::string_view::npos) {
    at = text.find("rsync version ");
    if (at == std::string_view::npos) return build;
    // The length of the single-space marker just found.
    at += 14;
  } else {
    at += marker.size();
  }
  while (at < text.size() && text[at] == ' ') ++at;
  size_t end = at;
  while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
  build.version = std::string(text.substr(at, end - at));
  const char* p = build.version.data();
  const char* stop = p + build.version.size();
  // "3.2.7" gives major 3, stops at the dot and gives minor 2; the rest is ignored. Text that does
  // not start with a number leaves both at 0.
  auto [next, error] = std::from_chars(p, stop, build.major);
  if (error == std::errc() && next < stop && *next == '.') std::from_chars(next + 1, stop, build.minor);
  // Capabilities are listed from 3.0 on; a build without one says "no X".
  const bool modern = build.major >= 3;
  // A 2.6.9 build counts as having hard links whatever its text lists; major 0, no version read,
  // does not.
  build.hard_links = says(text, "hardlinks") || (!modern && build.major > 0);
  build.acls = modern && says(text, "ACLs");
  build.xattrs = modern && says(text, "xattrs");
  return build;
}

std::vector<std::string> CopyFeatures::options() const {
  std::vector<std::string> words;
  if (hard_links) words.push_back("-H");
  if (sparse) words.push_back("-S");
  if (acls) words.push_back("-A");
  if (xattrs) words.push_back("-X");
  return words;
}

CopyFeatures decide_copy_features(const RsyncBuild& here, const RsyncBuild& there,
                                  const DestinationAcceptance& destination) {
  // Starts with every option on; each one switched off below also adds its reason to left_out.
  CopyFeatures f;
  // Returns an empty string when both sides have the capability, otherwise which side lacks it.
  auto side = [&](bool h, bool t) -> std::string {
    if (!h && !t)
      return fmt::format("neither rsync ({} here, {} on the destination) supports it",
                         here.version.empty() ? "unknown" : here.version,
                         there.version.empty() ? "unknown" : there.version);
    if (!h)
      return fmt::format("this machine's rsync {} does not support it",
                         here.version.empty() ? "(unknown)" : here.version);
    if (!t)
      return fmt::format("the destination's rsync {} does not support it",
                         there.version.empty() ? "(unknown)" : there.version);
    return "";
  };
  if (std::string why = side(here.hard_links, there.hard_links); !why.empty()) {
    f.hard_links = false;
    f.left_out.push_back("-H (hard links arrive as separate files): " + why);
  }
  // No capability is parsed for -S, so a known version on both sides is what decides.
  if (here.version.empty() || there.version.empty()) {
    f.sparse = false;
    f.left_out.push_back("-S (holes are written as zeros): " + side(!here.version.empty(), !there.version.empty()));
  }
  if (std::string why = side(here.acls, there.acls); !why.empty()) {
    f.acls = false;
    f.left_out.push_back("-A (ACLs are lost; the group bits show the ACL mask): " + why);
  } else if (destination.acls == false) {
    // Reached only when the probe answered no; an unprobed destination holds no value, which does
    // not equal false, and -A stays.
    f.acls = false;
    f.left_out.push_back(
        "-A (ACLs are lost; the group bits show the ACL mask): the destination file system "
        "does not accept ACLs");
  }
  if (std::string why = side(here.xattrs, there.xattrs); !why.empty()) {
    f.xattrs = false;
    f.left_out.push_back("-X (extended attributes and file capabilities are lost): " + why);
  } else if (destination.xattrs == false) {
    f.xattrs = false;
    f.left_out.push_back(
        "-X (extended attributes and file capabilities are lost): the destination file system "
        "does not accept extended attributes");
  }
  return f;
}

std::optional<std::string> copy_features_warning(std::string_view dest_path, const CopyFeatures& features) {
  if (features.left_out.empty()) return std::nullopt;
  return fmt::format("the copy into {} leaves out {}", dest_path, fmt::join(features.left_out, "; "));
}

}  // namespace corvane_agent
