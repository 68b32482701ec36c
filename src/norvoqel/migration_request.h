// The registration body: MigrationRequest with its SourceConfig, and the
// disk description built from the disk-structure rows.
//
// A disk-structure row is one line of get_diskstruct.sh's output, seven
// fields: disk, disk size, partition, partition size, entry type ("disk"
// for the whole-disk row), file system ("none": none), mount point ("null":
// not mounted).
//
// build_migration_request gathers every value of the body at once, in
// member order (creating the ssh key pair if it is missing); a failure is
// one line for the operator, and nothing has been sent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "norvoqel/host_probe.h"
#include "norvoqel/json.h"
#include "norvoqel/result.h"

namespace norvoqel {

using DiskPartRow = std::vector<std::string>;

inline constexpr int MIGRATION_REQUEST_VERSION = 10003;

struct SourceConfig {
  std::optional<long long> cpu;
  long long memory = 0;
  long long system_disk_size = 0;
  std::vector<long long> data_disks_size;
  std::string start_mode = "LEGACY";
  std::string cpu_architecture = "x86_64";
  bool suppot_keep_diskstruct = false;
  Json device_info = Json::array();

  Json jsonable() const;
};

struct MigrationRequest {
  int version = MIGRATION_REQUEST_VERSION;
  std::string ip;
  std::string mac;
  SourceConfig source_config;
  std::string os_info;
  Json target_image_info = Json::object();
  std::string image_family;
  std::string ssh_pub_key;

  Json jsonable() const;
};

// Every row must have at least seven fields (see check_disk_part_rows).
Result<SourceConfig> build_source_config(const std::vector<DiskPartRow>& disk_part_info, HostProbe& host);
Result<MigrationRequest> build_migration_request(const std::vector<DiskPartRow>& disk_part_info, HostProbe& host);

// A failure naming the first row with fewer than seven fields.
Result<void> check_disk_part_rows(const std::vector<DiskPartRow>& disk_part_info);

// Whether some disk carries two or more mounted entries (rows grouped by
// disk). REQUIRES: rows of seven fields.
bool get_is_keep_diskstruct(const std::vector<DiskPartRow>& disk_part_info);

// The device entries of every disk with a mounted entry, each with all its
// partitions; logs the system disk with the disks taken in, then the
// result. REQUIRES: rows of seven fields.
Json get_mntedpart_info(const std::vector<DiskPartRow>& disk_part_info);

}  // namespace norvoqel
