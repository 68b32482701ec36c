// One walk of a source tree before each copy of it, for what rsync cannot
// copy well by itself:
// - sparse giants: files of at least SPARSE_GIANT_SIZE whose holes make up
//   nearly all of them (lastlog and faillog indexed by a directory-service
//   UID, a 100 GB image with little data). rsync reads a hole as zeros
//   (-S only keeps it from being written), so a 546 GB lastlog would take
//   hours; these are left out of rsync and sent by their data extents.
// - inode flags: files and directories with the immutable (i) or
//   append-only (a) flag, which rsync neither copies nor can write through
//   on the destination, or the no-dump (d) flag, which rsync does not copy
//   either. They are read with statx, without opening the file.
// The walk stays on the tree's file system, does not follow symbolic links
// and skips the paths given (the trees copied on their own).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace corvane_agent {

inline constexpr long long SPARSE_GIANT_SIZE = 1LL << 30;
// At most this share of a giant is data: one sixteenth.
inline constexpr long long SPARSE_GIANT_DATA_SHARE = 16;

struct SparseGiant {
  std::string path;  // relative to the tree's top, no leading "/"
  long long size = 0;
  long long allocated = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  long long mtime_sec = 0;
  long mtime_nsec = 0;
  std::vector<std::pair<long long, long long>> extents;  // (offset, length) of the data
};

struct FlaggedPath {
  std::string path;   // relative to the tree's top, no leading "/"
  std::string flags;  // lsattr's letters, of "iad"
};

struct TreeScan {
  std::vector<SparseGiant> giants;
  std::vector<FlaggedPath> flagged;
};

bool is_sparse_giant(long long size, long long allocated);

// `skipped` are absolute paths of this machine.
TreeScan scan_tree(const std::filesystem::path& top, const std::vector<std::string>& skipped);

}  // namespace corvane_agent
