// The destination disks the console planned (the volume items of a task
// detail), read once into typed records. The mount step writes the device
// it found for each disk and the path of each partition it made.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "norvoqel/json.h"
#include "norvoqel/result.h"

namespace corvane_agent {

struct PartitionItem {
  long long part_size = 0;  // bytes
  std::string file_system;  // "" for none
  std::string mount_point;  // source mount point; "" when not mounted
  std::string partition;    // written by the mount step
  bool operator==(const PartitionItem&) const = default;
};

struct VolumeItem {
  std::optional<std::string> volume_id;  // a cloud volume's id; absent or "" when matched by size
  long long size = 0;                    // bytes
  std::string file_system;               // whole-disk file system; "" for none
  std::string mount_point;               // of that whole-disk file system
  std::vector<PartitionItem> partitions;
  std::string device;  // written by the mount step
  bool operator==(const VolumeItem&) const = default;

  bool has_volume_id() const { return volume_id && !volume_id->empty(); }
};

// Reads the volume items (keys already in snake_case). Every key that the
// mount step reads must be present; null reads as absent (volume_id) or ""
// (texts). A missing key, a size that is no whole number of bytes, or a
// value of the wrong type is a failure naming the item and the key.
norvoqel::Result<std::vector<VolumeItem>> read_volume_items(const norvoqel::Json& items);

// The items in the task detail's form, with what the mount step wrote.
norvoqel::Json volume_items_json(const std::vector<VolumeItem>& items);

}  // namespace corvane_agent
