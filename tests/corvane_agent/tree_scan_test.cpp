// The walk of a source tree before each copy: which files are sparse
// giants (left out of rsync, sent by their data extents), which carry
// inode flags, what it skips; the scripts that set and clear the flags on
// the destination; and the room warning of the mount step.
#include "corvane_agent/rsync/tree_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "corvane_agent/copy_room.h"
#include "corvane_agent/rsync/tree_fixups.h"
#include "support/child_process.h"
#include "support/work_dir.h"

namespace corvane_agent {
namespace {

namespace fs = std::filesystem;

void sparse_file(const fs::path& path, long long size, const std::vector<long long>& data_at) {
  fs::create_directories(path.parent_path());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  for (long long at : data_at) ASSERT_EQ(4096, pwrite(fd, std::string(4096, 'x').data(), 4096, at));
  ASSERT_EQ(0, ftruncate(fd, size));
  close(fd);
}

TEST(TreeScan, GiantsAndFlags) {
  if (geteuid() != 0) GTEST_SKIP() << "chattr needs root";
  corvane_test::WorkDir dir;
  const fs::path top = dir.path() / "tree";
  sparse_file(top / "var/log/lastlog", 512LL << 30, {0, (512LL << 30) - 4096});
  sparse_file(top / "small-hole", (1LL << 30) - 4096, {0});  // below the giant size
  sparse_file(top / "skipped/lastlog", 2LL << 30, {0});      // in a tree copied on its own
  std::ofstream(top / "dense") << std::string(1 << 20, 'd');
  std::ofstream(top / "pinned") << "x";
  fs::create_directories(top / "logdir");
  for (const auto& [flag, path] : {std::pair{"+i", "pinned"}, {"+a", "logdir"}}) {
    corvane_test::ChildOptions quiet;
    quiet.output = corvane_test::Redirect::null();
    if (corvane_test::run_child({"chattr", flag, (top / path).string()}, quiet).status != 0) {
      GTEST_SKIP() << "this file system takes no inode flags";
    }
  }

  const TreeScan scan = scan_tree(top, {(top / "skipped").string()});
  for (const char* path : {"pinned", "logdir"}) {
    corvane_test::run_child({"chattr", "-i", "-a", (top / path).string()});
  }
  ASSERT_EQ(1u, scan.giants.size());
  EXPECT_EQ("var/log/lastlog", scan.giants[0].path);
  EXPECT_EQ(512LL << 30, scan.giants[0].size);
  EXPECT_EQ((std::vector<std::pair<long long, long long>>{{0, 4096}, {(512LL << 30) - 4096, 4096}}),
            scan.giants[0].extents);
  ASSERT_EQ(2u, scan.flagged.size());
  std::vector<std::string> flagged;
  for (const auto& f : scan.flagged) flagged.push_back(f.path + " " + f.flags);
  std::sort(flagged.begin(), flagged.end());
  EXPECT_EQ((std::vector<std::string>{"logdir a", "pinned i"}), flagged);
}

TEST(TreeFixups, FlagScriptsQuoteEveryPath) {
  const FixupPlace place{"root", "10.0.0.2", "/mnt/sysdisk/", "/"};
  const TreeScan scan{{}, {{"etc/resolv.conf", "i"}, {"var/log/it's here", "ad"}}};
  EXPECT_EQ(
      "set -e\n"
      "chattr +i -- /mnt/sysdisk/etc/resolv.conf\n"
      "chattr +ad -- '/mnt/sysdisk/var/log/it'\"'\"'s here'\n",
      set_flags_script(place, scan));
  EXPECT_EQ(
      "chattr -ia -- /mnt/sysdisk/etc/resolv.conf 2>/dev/null\n"
      "chattr -ia -- '/mnt/sysdisk/var/log/it'\"'\"'s here' 2>/dev/null\n"
      "exit 0\n",
      clear_flags_script(place, scan));
  EXPECT_EQ("/mnt/sysdisk.corvane-clear-flags.sh", clear_flags_script_path(place));
}

TEST(CopyRoom, WarnsWhenTheRewriteRoomIsMissing) {
  const long long gib = 1LL << 30;
  EXPECT_EQ(std::nullopt, copy_room_warning("/", 20 * gib, 10 * gib));
  EXPECT_EQ(std::nullopt, copy_room_warning("/", 11 * gib, 10 * gib));
  EXPECT_EQ(std::nullopt, copy_room_warning("/", 2 * gib, -1));
  EXPECT_EQ(
      "the destination file system for /data (10737418240 bytes) is smaller than the source's used size "
      "(10737418240 bytes) plus 1073741824 bytes of room for rewriting changed files; a copy pass may fail with "
      "rsync status 11 (No space left on device)",
      copy_room_warning("/data", 10 * gib, 10 * gib).value_or(""));
  // A small file system needs no more room than its data: a 300 MB /boot
  // holding 17 MB does not warn.
  EXPECT_EQ(std::nullopt, copy_room_warning("/boot", 314572800, 16922624));
  EXPECT_NE(std::nullopt, copy_room_warning("/boot", 314572800, 160000000));
  EXPECT_EQ(10 * gib, copy_room(100 * gib));
  EXPECT_EQ(gib, copy_room(5 * gib));
  EXPECT_EQ(16922624, copy_room(16922624));
  EXPECT_EQ(1, copy_room(1));
}

}  // namespace
}  // namespace corvane_agent
