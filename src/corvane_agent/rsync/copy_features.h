// Which of rsync's fidelity options a copy can use: hard links (-H),
// sparse files (-S), ACLs (-A) and extended attributes (-X). Each needs
// both rsyncs to support it, and ACLs and attributes also need the
// destination file system to accept them. The decision is made from
// `rsync --version` of both ends and from a probe file under the
// destination directory; what is left out is said in one warning line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_agent {

// What `rsync --version` says: the version and whether the build has the
// capabilities (older builds without them print "no ACLs", "no xattrs",
// "no hardlinks"; rsync before 3.0 knows neither option).
struct RsyncBuild {
  std::string version;  // "3.2.7"; empty when the text was not rsync's
  int major = 0, minor = 0;
  bool hard_links = false;
  bool acls = false;
  bool xattrs = false;
  bool operator==(const RsyncBuild&) const = default;
};

RsyncBuild parse_rsync_version(std::string_view text);

// What a probe of the destination file system found: an ACL and a user.*
// attribute set on a probe file by rsync itself. None: not probed.
struct DestinationAcceptance {
  std::optional<bool> acls;
  std::optional<bool> xattrs;
};

struct CopyFeatures {
  bool hard_links = true;
  bool sparse = true;
  bool acls = true;
  bool xattrs = true;
  // Why each option left out is left out, in option order.
  std::vector<std::string> left_out;

  // The options, in the order -H -S -A -X.
  std::vector<std::string> options() const;
  bool operator==(const CopyFeatures&) const = default;
};

CopyFeatures decide_copy_features(const RsyncBuild& here, const RsyncBuild& there,
                                  const DestinationAcceptance& destination);

// The one warning line, or none when nothing is left out.
std::optional<std::string> copy_features_warning(std::string_view dest_path, const CopyFeatures& features);

}  // namespace corvane_agent
