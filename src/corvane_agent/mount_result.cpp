/*
 * Writes the mount step's result as JSON and rebuilds it from stored JSON through the same set()
 * that fills the map during mounting.
 */
#include "corvane_agent/mount_result.h"

#include "corvane_agent/constants.h"

namespace corvane_agent {

using norvoqel::Json;

// The linear search keeps the order of first insertion: "/data" set to /mnt/datadisk1 and later to
// /mnt/datadisk2 stays one entry, with the second directory.
void SrcToDest::set(const std::string& mount_point, const std::string& directory) {
  for (auto& [point, dir] : entries_) {
    if (point == mount_point) {
      dir = directory;
      return;
    }
  }
  entries_.emplace_back(mount_point, directory);
}

Json src_to_dest_json(const SrcToDest& src_to_dest) {
  Json map = Json::object();
  for (const auto& [point, dir] : src_to_dest.entries()) map[point] = dir;
  return map;
}

Json data_disk_mount_point_json(const std::vector<std::string>& paths) {
  Json list = Json::array();
  for (const std::string& path : paths) list.push_back(path);
  return list;
}

Json mount_result_json(const MountResult& result) {
  Json json = Json::object();
  json[SRC_TO_DEST] = src_to_dest_json(result.src_to_dest);
  json[DATA_DISK_MOUNT_POINT] = data_disk_mount_point_json(result.data_disk_mount_point);
  return json;
}

// The kind is tested before each conversion, so a single entry of another kind, say a number, is
// dropped while its neighbours are kept.
MountResult mount_result_of_stored(const Json& src_to_dest, const Json& data_disk_mount_point) {
  MountResult result;
  if (src_to_dest.is_object()) {
    for (const auto& [point, dir] : src_to_dest.items()) {
      if (dir.is_string()) result.src_to_dest.set(point, dir.get<std::string>());
    }
  }
  if (data_disk_mount_point.is_array()) {
    for (const Json& path : data_disk_mount_point) {
      if (path.is_string()) result.data_disk_mount_point.push_back(path.get<std::string>());
    }
  }
  return result;
}

}  // namespace corvane_agent
