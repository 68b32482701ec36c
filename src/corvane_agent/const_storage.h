// Sizes that decide how a destination disk is partitioned.
#pragma once

namespace corvane_agent {

// Disks up to this size (2 TiB) get an MBR table through fdisk; larger ones
// a GPT table through gdisk.
inline constexpr long long ONE_TB = 2199023255552LL;

// Sector size of cloud volumes, and the fall-back when a disk's is unknown.
inline constexpr long long DEFAULT_SECTOR_SIZE_B = 512;
// Sector size of local NVMe disks.
inline constexpr long long ADVANCED_SECTOR_SIZE_B = 4096;

}  // namespace corvane_agent
