// Whether a destination file system has room for the copy. rsync writes a
// changed file to a new file beside the old one and renames it over it
// (no update in place: see rsync_args.h), so while the largest files that
// change between passes are rewritten, each takes its room twice. The
// mount step warns when a planned file system is smaller than the source's
// used size plus COPY_ROOM_SHARE of it (at least COPY_ROOM_MIN, at most
// the used size itself, since no changed file is larger): a pass
// that runs out of room ends with rsync's status 11 ("No space left on
// device") and is retried as any failed pass.
#pragma once

#include <optional>
#include <string>

namespace corvane_agent {

inline constexpr long long COPY_ROOM_MIN = 1LL << 30;
inline constexpr long long COPY_ROOM_SHARE = 10;  // one tenth of the used size

long long copy_room(long long used_bytes);

// The warning line, or none when the planned size holds the copy; none too
// when the used size is not known (negative).
std::optional<std::string> copy_room_warning(const std::string& mount_point, long long planned_bytes,
                                             long long used_bytes);

// The used size of the file system mounted at `mount_point`; -1 when it
// cannot be read.
long long used_bytes_of(const std::string& mount_point);

}  // namespace corvane_agent
