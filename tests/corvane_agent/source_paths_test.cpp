// Which source paths of the console's plan a copy may take.
#include "corvane_agent/source_paths.h"

#include <gtest/gtest.h>

namespace corvane_agent {
namespace {

// One mount point holds a space, which is legal in a path and must not cause a refusal.
const std::vector<std::string> kOwnMountPoints = {"/", "/boot", "/data", "/srv/my data"};

// The form is checked before the mount list: "/data/" names a mounted file system but is refused
// for its slash, while "/etc" has a good form and fails as not mounted. In the messages a line
// break is shown as \n, and a path with single quotes is put in double quotes, so the fault stays
// on one line.
TEST(SourcePaths, OnlyThisMachinesOwnFileSystems) {
  for (const char* allowed : {"/", "/boot", "/data", "/srv/my data"}) {
    EXPECT_EQ(std::nullopt, source_path_fault(allowed, kOwnMountPoints)) << allowed;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"--rsh=sh -c 'touch /tmp/x' x", "source path \"--rsh=sh -c 'touch /tmp/x' x\" is not a plain absolute path"},
      {"data", "source path 'data' is not a plain absolute path"},
      {"", "source path '' is not a plain absolute path"},
      {"/data/", "source path '/data/' is not a plain absolute path"},
      {"//data", "source path '//data' is not a plain absolute path"},
      {"/data/../etc", "source path '/data/../etc' is not a plain absolute path"},
      {"/./data", "source path '/./data' is not a plain absolute path"},
      {"/data\n", "source path '/data\\n' is not a plain absolute path"},
      {"/proc", "source path '/proc' is not a mounted file system of this machine"},
      {"/etc", "source path '/etc' is not a mounted file system of this machine"},
  };
  for (const auto& [path, fault] : refused) EXPECT_EQ(fault, source_path_fault(path, kOwnMountPoints)) << path;
}

// A left-out path need not be one of the machine's own mount points, so no list is passed. "/" is
// refused here although it is a valid source, because leaving it out would leave out the whole
// copy.
TEST(SourcePaths, LeftOutPathsArePlainPathsBelowTheRoot) {
  EXPECT_EQ(std::nullopt, excluded_path_fault("/data"));
  EXPECT_EQ(std::nullopt, excluded_path_fault("/mnt/nfs share"));
  for (const char* refused : {"/", "", "data", "/a/../b", "/a//b", "-x"}) {
    EXPECT_NE(std::nullopt, excluded_path_fault(refused)) << refused;
  }
}

// Faults of the sources come first, in the order they were set, then those of the left-out paths.
// "/" is accepted as a source and refused in the second list, and "/data" passes in both.
TEST(SourcePaths, EveryRefusedItemOfAMountResultInOrder) {
  MountResult result;
  result.src_to_dest.set("/", "/mnt/sysdisk");
  result.src_to_dest.set("/etc", "/mnt/datadisk1");
  result.src_to_dest.set("/data", "/mnt/datadisk2");
  result.src_to_dest.set("../x", "/mnt/datadisk3");
  result.data_disk_mount_point = {"/data", "/"};
  EXPECT_EQ((std::vector<std::string>{"source path '/etc' is not a mounted file system of this machine",
                                      "source path '../x' is not a plain absolute path",
                                      "left-out path '/' is not a plain absolute path below /"}),
            mount_result_faults(result, kOwnMountPoints));
}

// The copy of "/" leaves out what is copied on its own and what is not
// this machine's; every other file system of the machine travels with the
// copy of the tree it lies in, unless the root's own list empties that
// tree.
TEST(RootCopy, LeavesOutExactlyWhatIsCopiedOnItsOwnAndWhatIsNotOwn) {
  SrcToDest map;
  for (const char* path : {"/", "/boot", "/boot/efi", "/srv", "/srv/mirror", "/var"}) map.set(path, "/mnt/x");
  const std::vector<std::string> own = {"/",           "/boot",      "/boot/efi", "/srv",
                                        "/srv/mirror", "/var",       "/home",     "/var/lib/x",
                                        "/mnt/backup", "/media/usb", "/tmp",      "/mnt/backup/inner"};
  const std::vector<std::string> others = {"/proc",         "/sys", "/dev",     "/dev/shm",   "/run",
                                           "/run/user/0",   "/tmp", "/mnt/nfs", "/nfs/share", "/nfs/share/deeper",
                                           "/var/cache/ram"};
  const RootCopyPlan plan = plan_root_copy(map, own, others);
  // Only the top of each left-out tree is named: "/boot" covers "/boot/efi", "/var" covers
  // "/var/cache/ram" and "/nfs/share" covers the one below it. "/home" is in neither list because
  // it travels with the root. Paths such as "/proc" and "/mnt/nfs" are not repeated here either.
  EXPECT_EQ((std::vector<std::string>{"/boot", "/srv", "/var", "/nfs/share"}), plan.left_out);
  // These two are the machine's own file systems, but they lie in a tree that the root copy
  // empties and have no copy of their own. They are reported apart from the left-out paths.
  EXPECT_EQ((std::vector<std::string>{"/mnt/backup", "/mnt/backup/inner"}), plan.left_behind);
}

// Results are relative to the source: for "/boot", "/boot/efi" becomes "/efi". Unlike the root
// copy, deeper paths are listed too, so "/srv" gives both "/a" and "/a/b". "/srvx" merely begins
// with the same letters and is not below "/srv". Paths are taken from both lists, and "/srv/a",
// which is in both, appears once. Brackets are not escaped at this stage.
TEST(NestedCopy, LeavesOutWhatIsCopiedOnItsOwnBelowIt) {
  MountResult result;
  for (const char* path : {"/", "/boot", "/boot/efi", "/srv", "/srv/a", "/srv/a/b", "/srvx", "/data[1]"}) {
    result.src_to_dest.set(path, "/mnt/x");
  }
  result.data_disk_mount_point = {"/boot", "/srv", "/srvx", "/data[1]", "/data[1]/nfs", "/srv/a"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/boot", {"/efi"}}, {"/boot/efi", {}}, {"/srv", {"/a", "/a/b"}},
      {"/srv/a", {"/b"}},  {"/srvx", {}},     {"/data[1]", {"/nfs"}},
  };
  for (const auto& [src, expected] : cases) EXPECT_EQ(expected, nested_left_out(src, result)) << src;
}

}  // namespace
}  // namespace corvane_agent
