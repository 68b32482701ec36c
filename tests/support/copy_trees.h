// Source trees for copy tests, and a listing that compares copies exactly:
// every entry's type, mode, numeric owner and group, and its content or
// link target.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvane_test {

// One line per entry below `root` (the root itself as "."), sorted:
// "path type mode uid:gid content", where content is a file's bytes (or
// their size and a checksum when large) or a link's target.
std::vector<std::string> tree_listing(const std::filesystem::path& root);

// Writes `content` to `path` (parents created) with `mode` and owner.
void plant_file(const std::filesystem::path& path, const std::string& content, mode_t mode = 0644, uid_t uid = 0,
                gid_t gid = 0);
// `size` bytes that do not compress.
std::string random_bytes(size_t size);

// A tree with what a copy must keep: nested directories, modes, owners
// that name no account here, an empty directory, a hard-to-quote name and
// symbolic links (relative, absolute and dangling).
void plant_sample_tree(const std::filesystem::path& root);

}  // namespace corvane_test
