// Readers of what the destination's block-device tools print: lsblk,
// findmnt and the sector-size query. Pure functions on the output text; the
// commands themselves are run by the mount step and the data-disk cleanup.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane_agent {

// Whether `name` can be a kernel's block-device name: not empty, no "/",
// no control character, and no leading "-" (a name the destination printed
// becomes an operand of its commands, where a "-" would make it an
// option). Every reader below leaves out the names that cannot.
bool is_device_name(std::string_view name);

// A whole disk and its size in bytes, as the kernel names it ("vdb",
// "nvme0n1").
struct FreeDisk {
  std::string name;
  long long size = 0;
  bool operator==(const FreeDisk&) const = default;
};

// The disks of `lsblk --bytes -o NAME,TYPE,SIZE,MOUNTPOINT` that are free:
// no mount point of their own, and no partition line or mounted line of
// any type under them before the next disk line. In listing order.
std::vector<FreeDisk> parse_free_disks(std::string_view lsblk_output);

// The first field of every "disk" line of `lsblk --bytes -n -o NAME,TYPE`.
std::vector<std::string> parse_whole_disks(std::string_view lsblk_output);

// The partition names ("vdb1") of `lsblk -n -o NAME,TYPE DEVICE`, without
// the tree-drawing characters.
std::set<std::string> parse_partition_names(std::string_view lsblk_output);

// The mount points of `findmnt -r` lines: on each line, the first word that
// begins with "/" followed by a non-blank character.
std::set<std::string> parse_mount_points(std::string_view findmnt_output);

// The disk that holds a root source of `findmnt -n -o SOURCE /`:
// "/dev/vda1" gives "vda", "/dev/nvme0n1p2" gives "nvme0n1", "/dev/sda"
// gives "sda". A btrfs subvolume suffix ("[/@]") is ignored. A source that
// is no partition or disk of /dev (a logical volume, say) gives a name that
// matches no disk; see disks_under_root.
std::string system_disk_name(std::string_view root_source);

// The whole disks of `lsblk -n -s -r -o NAME,TYPE SOURCE` (the root source
// and every device it is built on): the disks that really carry a root file
// system on LVM, RAID or device-mapper.
std::vector<std::string> parse_disks_under(std::string_view lsblk_output);

// The block devices the destination itself runs on, from
// `findmnt -r -n -o SOURCE,TARGET`: the source of every mount whose target
// is not one of the agent's own directories (/mnt/sysdisk, /mnt/datadiskN
// and what lies below them) and that names a device of /dev (a btrfs
// subvolume suffix "[/@]" dropped). In listing order, each once.
std::vector<std::string> parse_sources_in_use(std::string_view findmnt_output);

// Whether `target` is one of the agent's own mount directories or lies
// below one.
bool is_agent_mount_dir(std::string_view target);

// The swap devices of /proc/swaps (swap files, which lie on a mounted file
// system, are left out).
std::vector<std::string> parse_swap_devices(std::string_view proc_swaps);

// The sector size the destination printed for a disk: the number, or no
// value when the text is empty or holds anything but decimal digits (or is
// too large to be a size).
std::optional<long long> parse_sector_size(std::string_view output);

}  // namespace corvane_agent
