// What the mount step leaves for the copy and boot steps, kept in the local
// machine-state file so that a restarted agent need not mount again.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "norvoqel/json.h"

namespace corvane_agent {

// Source mount point to destination directory, in the order of the mounts.
// Setting a mount point again replaces its directory in its first place.
class SrcToDest {
 public:
  void set(const std::string& mount_point, const std::string& directory);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  bool operator==(const SrcToDest&) const = default;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct MountResult {
  SrcToDest src_to_dest;
  // The source paths the copy of the root file system leaves out.
  std::vector<std::string> data_disk_mount_point;
  bool operator==(const MountResult&) const = default;
};

// The forms the machine-state file and the log hold: an object of texts in
// mount order, and a list of texts.
norvoqel::Json src_to_dest_json(const SrcToDest& src_to_dest);
norvoqel::Json data_disk_mount_point_json(const std::vector<std::string>& paths);
// {"src_to_dest": ..., "data_disk_mount_point": ...}
norvoqel::Json mount_result_json(const MountResult& result);

// A stored result; members that are not texts are left out, a null map or
// list reads as empty.
MountResult mount_result_of_stored(const norvoqel::Json& src_to_dest, const norvoqel::Json& data_disk_mount_point);

}  // namespace corvane_agent
