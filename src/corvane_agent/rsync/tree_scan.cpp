/*
 * Walks a source tree once and records what a plain copy would handle badly: paths with inode
 * flags, and huge files that are mostly holes, with their data extents. scan_tree drives the walk,
 * asks flag_letters about each file and directory, and calls data_extents only for files that
 * is_sparse_giant accepts. The recorded paths are relative to the top.
 */
#include "corvane_agent/rsync/tree_scan.h"

#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace corvane_agent {

namespace {

std::string relative_to(const std::string& top, const char* path) {
  std::string rel(path);
  rel.erase(0, top.size());
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  return rel;
}

// The data extents of an open file, by SEEK_DATA and SEEK_HOLE.
std::vector<std::pair<long long, long long>> data_extents(int fd, long long size) {
  std::vector<std::pair<long long, long long>> extents;
  off_t at = 0;
  while (at < size) {
    const off_t start = lseek(fd, at, SEEK_DATA);
    // lseek fails with ENXIO when only a hole is left, which ends the list. A file with data in
    // bytes 0 to 4095 and a hole after them gives the one pair {0, 4096}.
    if (start < 0) break;
    off_t end = lseek(fd, start, SEEK_HOLE);
    if (end < 0) end = size;
    extents.emplace_back(start, end - start);
    at = end;
  }
  return extents;
}

// The flags statx reports, without opening the file.
std::string flag_letters(const char* path) {
  struct statx stx {};
  if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, 0, &stx) != 0) return "";
  const auto has = [&stx](unsigned long long bit) {
    // The mask tells which bits the file system reports at all; a bit outside it carries no
    // information and counts as unset.
    return (stx.stx_attributes_mask & bit) && (stx.stx_attributes & bit);
  };
  std::string letters;
  if (has(STATX_ATTR_IMMUTABLE)) letters += "i";
  if (has(STATX_ATTR_APPEND)) letters += "a";
  if (has(STATX_ATTR_NODUMP)) letters += "d";
  return letters;
}

}  // namespace

bool is_sparse_giant(long long size, long long allocated) {
  // Multiplying the allocated size avoids the rounding of an integer division.
  return size >= SPARSE_GIANT_SIZE && allocated * SPARSE_GIANT_DATA_SHARE <= size;
}

TreeScan scan_tree(const std::filesystem::path& top_path, const std::vector<std::string>& skipped) {
  TreeScan scan;
  std::string top = top_path.lexically_normal().string();
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  char* roots[] = {top.data(), nullptr};
  // The walk does not follow symbolic links, stays on the top's file system, and leaves the
  // process's working directory alone.
  FTS* fts = fts_open(roots, FTS_PHYSICAL | FTS_XDEV | FTS_NOCHDIR, nullptr);
  if (fts == nullptr) return scan;
  while (FTSENT* entry = fts_read(fts)) {
    if (entry->fts_info == FTS_DP) continue;
    // Entries of `skipped` must be spelled as fts builds them, the normalized top followed by the
    // relative path, since they are compared as whole strings. Only directories below the top can
    // be skipped.
    if (entry->fts_info == FTS_D && entry->fts_level > 0 &&
        std::find(skipped.begin(), skipped.end(), entry->fts_path) != skipped.end()) {
      fts_set(fts, entry, FTS_SKIP);
      continue;
    }
    // Symbolic links, devices, sockets and entries fts could not read are passed over.
    if (entry->fts_info != FTS_F && entry->fts_info != FTS_D) continue;
    const struct stat& st = *entry->fts_statp;
    // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
    // bytes.
    const bool giant = entry->fts_info == FTS_F && is_sparse_giant(st.st_size, st.st_blocks * 512LL);
    const std::string rel = relative_to(top, entry->fts_path);
    if (std::string flags = flag_letters(entry->fts_accpath); !flags.empty() && !rel.empty()) {
      scan.flagged.push_back({rel, flags});
    }
    if (!giant) continue;
    // O_NOFOLLOW refuses a symbolic link put in the file's place since the walk saw it. A file
    // that cannot be opened is not listed as a giant.
    const int fd = open(entry->fts_accpath, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    scan.giants.push_back({rel, st.st_size, st.st_blocks * 512LL, st.st_uid, st.st_gid, st.st_mode & 07777,
                           st.st_mtim.tv_sec, st.st_mtim.tv_nsec, data_extents(fd, st.st_size)});
    close(fd);
  }
  fts_close(fts);
  return scan;
}

}  // namespace corvane_agent
