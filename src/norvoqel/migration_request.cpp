/*
 * Assembles a migration request from the rows of a disk structure listing and from values probed
 * on the host. The row check comes first, because the later helpers index columns without checking
 * the row's length. The rows are then scanned repeatedly: for disks with several mounts, for the
 * system disk, for the disks to take along and for each disk's partitions. The jsonable methods
 * turn the finished structures into ordered JSON.
 */
#include "norvoqel/migration_request.h"

#include <algorithm>

#include <fmt/format.h>

#include "norvoqel/host_inventory.h"
#include "norvoqel/log.h"
#include "norvoqel/mounted_file_systems.h"

namespace norvoqel {
namespace {

constexpr size_t ROW_FIELDS = 7;
constexpr std::string_view DEFAULT_SYSTEM_DISK = "/dev/vda1";

// Column positions within a row. The enum is unscoped so that its names work directly as indexes,
// and the highest, 6, is why a row needs ROW_FIELDS = 7 fields.
enum Field { DISK = 0, DISK_SIZE = 1, PARTITION = 2, PART_SIZE = 3, ENTRY_TYPE = 4, FILE_SYSTEM = 5, MOUNT_POINT = 6 };

bool is_disk_row(const DiskPartRow& row) { return row[ENTRY_TYPE] == "disk"; }
// The rows spell a missing mount point as the text "null" and a missing file system as "none"; the
// helpers below turn both into empty strings for the request.
bool is_mounted(const DiskPartRow& row) { return row[MOUNT_POINT] != "null"; }
std::string file_system_of(const DiskPartRow& row) { return row[FILE_SYSTEM] == "none" ? "" : row[FILE_SYSTEM]; }
std::string mount_point_of(const DiskPartRow& row) { return is_mounted(row) ? row[MOUNT_POINT] : ""; }

struct TakenDisk {
  std::string device;
  std::string size;
  std::string file_system;
  std::string mount_point;
};

// Gives one entry per disk that has a mount anywhere, in the order in which the disks first
// qualify. The first qualifying row settles the entry's fields.
std::vector<TakenDisk> disks_taken_in(const std::vector<DiskPartRow>& rows) {
  std::vector<TakenDisk> taken;
  for (const auto& row : rows) {
    const auto already =
        std::find_if(taken.begin(), taken.end(), [&](const TakenDisk& d) { return d.device == row[DISK]; });
    if (already != taken.end()) continue;
    // An unmounted disk row is only passed over; a later partition row can still bring its disk
    // in.
    if (is_disk_row(row) && !is_mounted(row)) continue;
    // Looks at all rows of the disk, not just this one. If partition 1 is unmounted and partition
    // 2 is mounted at /data, the row of partition 1 already adds the disk.
    const bool disk_has_mount = std::any_of(rows.begin(), rows.end(), [&](const DiskPartRow& other) {
      return other[DISK] == row[DISK] && is_mounted(other);
    });
    if (!disk_has_mount) continue;
    if (is_disk_row(row)) {
      taken.push_back({row[DISK], row[DISK_SIZE], file_system_of(row), mount_point_of(row)});
    } else {
      taken.push_back({row[DISK], row[DISK_SIZE], "", ""});
    }
  }
  return taken;
}

Json partition_entry(const DiskPartRow& row) {
  Json entry = Json::object();
  entry["partition"] = row[PARTITION];
  entry["part_size"] = row[PART_SIZE];
  entry["file_system"] = file_system_of(row);
  entry["mount_point"] = mount_point_of(row);
  entry["partition_windows_show"] = "C";
  entry["default_option"] = "true";
  // The partition mounted at / is the one the request marks as not changeable. These flags are the
  // texts "true" and "false", not JSON booleans.
  entry["change_option"] = row[MOUNT_POINT] == "/" ? "false" : "true";
  return entry;
}

Json device_entry(const TakenDisk& disk, const std::string& system_disk, const std::vector<DiskPartRow>& rows) {
  Json partitions = Json::array();
  for (const auto& row : rows) {
    // Unmounted partitions of a taken disk are listed too, with an empty mount point.
    if (row[DISK] == disk.device && !is_disk_row(row)) partitions.push_back(partition_entry(row));
  }
  Json entry = Json::object();
  entry["device"] = disk.device;
  entry["size"] = disk.size;
  entry["default_option"] = "true";
  entry["change_option"] = disk.device == system_disk ? "false" : "true";
  entry["device_type"] = "basic";
  entry["device_style"] = "MBR";
  entry["file_system"] = disk.file_system;
  entry["mount_point"] = disk.mount_point;
  entry["partition_info"] = std::move(partitions);
  return entry;
}

}  // namespace

Json SourceConfig::jsonable() const {
  // Json keeps insertion order, so the order of these assignments is the order of the members in
  // the written text.
  Json out = Json::object();
  // An absent CPU value is written as null, so the key is present either way.
  out["cpu"] = cpu ? Json(*cpu) : Json();
  out["memory"] = memory;
  out["system_disk_size"] = system_disk_size;
  out["data_disks_size"] = data_disks_size;
  out["start_mode"] = start_mode;
  out["cpu_architecture"] = cpu_architecture;
  out["suppot_keep_diskstruct"] = suppot_keep_diskstruct;
  out["device_info"] = device_info;
  return out;
}

Json MigrationRequest::jsonable() const {
  Json out = Json::object();
  out["version"] = version;
  out["ip"] = ip;
  out["mac"] = mac;
  out["source_config"] = source_config.jsonable();
  out["os_info"] = os_info;
  out["target_image_info"] = target_image_info;
  out["image_family"] = image_family;
  out["ssh_pub_key"] = ssh_pub_key;
  return out;
}

Result<void> check_disk_part_rows(const std::vector<DiskPartRow>& disk_part_info) {
  for (size_t i = 0; i < disk_part_info.size(); ++i) {
    const auto& row = disk_part_info[i];
    // Only short rows are refused; extra fields pass and are ignored. The row number in the
    // message counts from 0, and an empty list passes.
    if (row.size() < ROW_FIELDS) {
      return fail(
          fmt::format("disk structure row {} has {} field(s) where {} are needed: {}; get_diskstruct.sh must "
                      "print seven fields separated by single spaces on every line",
                      i, row.size(), ROW_FIELDS, log_text(row)));
    }
  }
  return {};
}

// Tells whether two successive mounted rows belong to the same disk; unmounted rows between them
// are ignored. Mounts on vda1 and vda3 of one disk give true, one mount each on two disks gives
// false. This relies on a disk's rows standing together in the listing.
bool get_is_keep_diskstruct(const std::vector<DiskPartRow>& disk_part_info) {
  const DiskPartRow* previous_mounted = nullptr;
  for (const auto& row : disk_part_info) {
    if (!is_mounted(row)) continue;
    if (previous_mounted != nullptr && (*previous_mounted)[DISK] == row[DISK]) return true;
    previous_mounted = &row;
  }
  return false;
}

Json get_mntedpart_info(const std::vector<DiskPartRow>& disk_part_info) {
  // The default holds only when no row is mounted at /; if several are, the last one wins.
  std::string system_disk(DEFAULT_SYSTEM_DISK);
  for (const auto& row : disk_part_info) {
    if (row[MOUNT_POINT] == "/") system_disk = row[DISK];
  }
  const std::vector<TakenDisk> taken = disks_taken_in(disk_part_info);
  std::vector<std::string> disk_list;
  for (const auto& disk : taken) disk_list.push_back(disk.device);
  log::info("sysdisk={},disk_list is:{}", system_disk, disk_list);
  Json devices = Json::array();
  for (const auto& disk : taken) devices.push_back(device_entry(disk, system_disk, disk_part_info));
  log::info("devices_info is:{}", devices);
  return devices;
}

// Expects rows that have passed check_disk_part_rows. start_mode and cpu_architecture are not set
// here and keep the values SourceConfig starts with.
Result<SourceConfig> build_source_config(const std::vector<DiskPartRow>& disk_part_info, HostProbe& host) {
  SourceConfig config;
  config.cpu = get_cpu(host);
  config.memory = get_memory(host);
  DiskSizes sizes;
  TRY_ASSIGN(sizes, get_disk_size(host));
  config.system_disk_size = sizes.system_disk_size;
  config.data_disks_size = std::move(sizes.data_disks_size);
  config.suppot_keep_diskstruct = get_is_keep_diskstruct(disk_part_info);
  config.device_info = get_mntedpart_info(disk_part_info);
  return config;
}

Result<MigrationRequest> build_migration_request(const std::vector<DiskPartRow>& disk_part_info, HostProbe& host) {
  // Checking before the first probe means that malformed rows are reported without querying the
  // host.
  TRY(check_disk_part_rows(disk_part_info));
  MigrationRequest request;
  TRY_ASSIGN(request.ip, get_ip_address(host));
  request.mac = get_mac_address(host);
  TRY_ASSIGN(request.source_config, build_source_config(disk_part_info, host));
  TRY_ASSIGN(request.os_info, get_os_info(host));
  TRY_ASSIGN(request.target_image_info, get_dstimg_property(host));
  TRY_ASSIGN(request.image_family, get_transvm_img(host));
  TRY_ASSIGN(request.ssh_pub_key, get_ssh_pub_key(host));
  return request;
}

}  // namespace norvoqel
