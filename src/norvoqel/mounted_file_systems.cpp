/*
 * Splits the mount table by whether the kernel lists an entry's type without "nodev", and turns
 * the device-backed side into sizes and partition records. One parser with a flag serves both
 * public filters, so no entry lands in both lists. Functions that need sizes go through
 * mounted_sizes, which asks the host for the table, then the types, then one size per mount.
 * Nothing is kept between calls.
 */
#include "norvoqel/mounted_file_systems.h"

#include <set>
#include <sstream>

#include "norvoqel/log.h"
#include "norvoqel/text_util.h"

namespace norvoqel {
namespace {

// "\040" -> " ", as the kernel escapes white space and backslashes.
std::string decode_mount_field(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // The length test comes first so that i + 3 stays inside the field, and a first digit of at
    // most 3 keeps the value within one byte (\377 is 255). For "\040" the sum is 0 * 64 + 4 * 8 +
    // 0 = 32, a space.
    const bool octal = field[i] == '\\' && field.size() - i >= 4 && field[i + 1] >= '0' && field[i + 1] <= '3' &&
                       field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7';
    if (octal) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      // Three here plus the loop's own step pass over the four characters of the escape.
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::set<std::string> device_backed_types(std::string_view file_system_types) {
  std::set<std::string> types;
  std::istringstream lines{std::string(file_system_types)};
  for (std::string line; std::getline(lines, line);) {
    // Device-backed types stand on lines that start with a tab, such as "\text4", which is why the
    // type is trimmed before it is stored.
    if (line.starts_with("nodev")) continue;
    const std::string type = trim_text(line);
    if (!type.empty()) types.insert(type);
  }
  return types;
}

struct MountedSize {
  MountEntry entry;
  long long size;
};

Result<std::vector<MountedSize>> mounted_sizes(HostProbe& host) {
  std::string table;
  TRY_ASSIGN(table, host.mount_table());
  std::string types;
  TRY_ASSIGN(types, host.file_system_types());
  std::vector<MountedSize> sizes;
  for (auto& entry : device_backed_mounts(table, types)) {
    long long size = 0;
    // A single size that cannot be read fails the whole list; callers never get a partial one.
    TRY_ASSIGN(size, host.file_system_size(entry.mount_point));
    sizes.push_back({std::move(entry), size});
  }
  return sizes;
}

// The mount-table entries that are (`device_backed`) or are not device
// backed, in order.
std::vector<MountEntry> mounts_of_kind(std::string_view mount_table, std::string_view file_system_types,
                                       bool device_backed) {
  const std::set<std::string> types = device_backed_types(file_system_types);
  std::vector<MountEntry> mounts;
  std::istringstream lines{std::string(mount_table)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string device;
    std::string mount_point;
    std::string type;
    // Fields are split before they are decoded, since a decoded space would cut a mount point in
    // two. Lines with fewer than three fields appear in neither list.
    if (!(fields >> device >> mount_point >> type)) continue;
    // A device called "none" counts as not device backed even when its type is listed.
    if ((device != "none" && types.contains(type)) != device_backed) continue;
    mounts.push_back({decode_mount_field(device), decode_mount_field(mount_point), type});
  }
  return mounts;
}

}  // namespace

std::vector<MountEntry> device_backed_mounts(std::string_view mount_table, std::string_view file_system_types) {
  return mounts_of_kind(mount_table, file_system_types, true);
}

std::vector<MountEntry> other_mounts(std::string_view mount_table, std::string_view file_system_types) {
  return mounts_of_kind(mount_table, file_system_types, false);
}

MountPoints source_mount_points(HostProbe& host) {
  MountPoints points;
  const auto table = host.mount_table();
  const auto types = host.file_system_types();
  if (!table || !types) {
    log::warning("the source's mounted file systems cannot be read: {}", table ? types.error() : table.error());
    return points;
  }
  for (const auto& entry : device_backed_mounts(*table, *types)) points.own.push_back(entry.mount_point);
  for (const auto& entry : other_mounts(*table, *types)) points.others.push_back(entry.mount_point);
  return points;
}

Result<DiskSizes> get_disk_size(HostProbe& host) {
  std::vector<MountedSize> sizes;
  TRY_ASSIGN(sizes, mounted_sizes(host));
  DiskSizes result;
  for (const auto& [entry, size] : sizes) {
    // Only the exact path "/" is the system disk; if it is listed more than once, the last size
    // stands.
    if (entry.mount_point == "/") {
      result.system_disk_size = size;
    } else {
      result.data_disks_size.push_back(size);
    }
  }
  return result;
}

Result<Json> get_partition_info(HostProbe& host) {
  std::vector<MountedSize> sizes;
  TRY_ASSIGN(sizes, mounted_sizes(host));
  Json records = Json::array();
  for (const auto& [entry, size] : sizes) {
    Json record = Json::object();
    record["device"] = entry.device;
    record["size"] = size;
    // The mount table gives no parent disk, so device and partition carry the same path, and both
    // sizes the same number.
    record["partition"] = entry.device;
    record["part_size"] = size;
    record["file_system"] = entry.file_system;
    record["mount_point"] = entry.mount_point;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace norvoqel
