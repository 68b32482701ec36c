/*
 * Describes a directory tree as sorted text lines, so that two trees can be compared as plain
 * vectors, and builds trees worth comparing. Listing never follows symbolic links; planting sets
 * modes and numeric owners explicitly, which needs the right to give files away.
 */
#include "support/copy_trees.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

namespace corvane_test {

namespace fs = std::filesystem;

namespace {

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Short content stays legible in a failed comparison, while larger content shrinks to its size and
// a checksum: the 204800-byte sample blob becomes one short line. The unsigned char keeps bytes
// above 0x7f from being sign-extended into the sum.
std::string shown_content(const std::string& bytes) {
  if (bytes.size() <= 64) return "'" + bytes + "'";
  unsigned long long sum = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : bytes) sum = (sum ^ c) * 1099511628211ULL;
  return fmt::format("{} bytes fnv {:016x}", bytes.size(), sum);
}

std::string entry_line(const fs::path& root, const fs::path& path) {
  struct stat st {};
  // lstat() describes a link itself, so a dangling one is listed like any other. An entry that
  // cannot be examined gets a line of its own instead of ending the listing.
  if (lstat(path.c_str(), &st) != 0) return path.string() + " unreadable";
  const std::string name = path == root ? "." : path.lexically_relative(root).string();
  std::string type = "other";
  std::string content;
  if (S_ISDIR(st.st_mode)) {
    type = "dir";
  } else if (S_ISLNK(st.st_mode)) {
    type = "link";
    content = "-> " + fs::read_symlink(path).string();
  } else if (S_ISREG(st.st_mode)) {
    type = "file";
    content = shown_content(read_bytes(path));
  }
  // A link's own mode is not kept by copies on Linux (it is always 0777).
  const unsigned mode = S_ISLNK(st.st_mode) ? 0777 : st.st_mode & 07777;
  return fmt::format("{} {} {:04o} {}:{} {}", name, type, mode, st.st_uid, st.st_gid, content);
}

}  // namespace

std::vector<std::string> tree_listing(const fs::path& root) {
  std::vector<std::string> lines{entry_line(root, root)};
  // The iterator does not descend into linked directories by default, so a link to a directory
  // stays one line and cannot lead out of the tree.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    lines.push_back(entry_line(root, it->path()));
  }
  // Directory order is unspecified and may differ between a tree and its copy.
  std::sort(lines.begin(), lines.end());
  return lines;
}

void plant_file(const fs::path& path, const std::string& content, mode_t mode, uid_t uid, gid_t gid) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  // Set explicitly because the umask limits the mode a new file gets, and an existing file keeps
  // its old one.
  chmod(path.c_str(), mode);
  if (lchown(path.c_str(), uid, gid) != 0)
    throw fs::filesystem_error("lchown", path, std::error_code(errno, std::generic_category()));
}

std::string random_bytes(size_t size) {
  // Seeded with the size, so the same size gives the same bytes in every run.
  std::mt19937_64 generator(size);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const auto word = generator();
    // Each word supplies 8 bytes, lowest first, and the second condition cuts the last one short:
    // for size 10 the second word fills only 2.
    for (size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<char>(word >> (8 * j));
  }
  return bytes;
}

void plant_sample_tree(const fs::path& root) {
  plant_file(root / "etc/app.conf", "listen 80\n", 0640, 0, 4242);
  plant_file(root / "srv/site/index.html", "<h1>site</h1>\n", 0644, 4321, 4321);
  plant_file(root / "srv/site/run.sh", "#!/bin/sh\necho run\n", 0755, 4321, 8765);
  plant_file(root / "srv/site/secret", "s3cret", 0600, 54321, 54321);
  plant_file(root / "srv/site/sticky dir/it's \"odd\" $x", "odd name", 0604, 1, 2);
  plant_file(root / "var/blob.bin", random_bytes(200 * 1024), 0644);
  fs::create_directories(root / "var/empty");
  chmod((root / "var/empty").c_str(), 01777);
  // Links come after the files because create_symlink() does not create parents; it also throws if
  // the name exists, so the root must be fresh.
  fs::create_symlink("site/index.html", root / "srv/home");
  fs::create_symlink("/srv/site", root / "srv/absolute");
  fs::create_symlink("../nowhere", root / "srv/dangling");
  lchown((root / "srv/home").c_str(), 4321, 4321);
}

}  // namespace corvane_test
