/*
 * Compares a planned file system with the source's used size plus a margin and words the warning
 * when it falls short. used_bytes_of supplies the used size, and its -1 makes copy_room_warning
 * stay silent.
 */
#include "corvane_agent/copy_room.h"

#include <sys/statvfs.h>

#include <algorithm>

#include <fmt/format.h>

namespace corvane_agent {

// No changed file is larger than all the data there is.
long long copy_room(long long used_bytes) {
  // With 50 GiB used the room is 5 GiB; with 5 GiB the tenth is too small and the 1 GiB minimum
  // holds; with 200 MiB the outer min cuts it to 200 MiB.
  return std::min(used_bytes, std::max(COPY_ROOM_MIN, used_bytes / COPY_ROOM_SHARE));
}

std::optional<std::string> copy_room_warning(const std::string& mount_point, long long planned_bytes,
                                             long long used_bytes) {
  if (used_bytes < 0 || planned_bytes <= 0) return std::nullopt;
  const long long room = copy_room(used_bytes);
  // An exact fit passes: 50 GiB used needs 55 GiB planned.
  if (planned_bytes >= used_bytes + room) return std::nullopt;
  return fmt::format(
      "the destination file system for {} ({} bytes) is smaller than the source's used size ({} bytes) plus {} bytes "
      "of room for rewriting changed files; a copy pass may fail with rsync status 11 (No space left on device)",
      mount_point, planned_bytes, used_bytes, room);
}

long long used_bytes_of(const std::string& mount_point) {
  struct statvfs stats {};
  if (mount_point.empty() || statvfs(mount_point.c_str(), &stats) != 0) return -1;
  // f_bfree also counts the free blocks reserved for root, so these are not taken for used space.
  // The block counts are in units of f_frsize, not f_bsize.
  return static_cast<long long>((stats.f_blocks - stats.f_bfree) * stats.f_frsize);
}

}  // namespace corvane_agent
