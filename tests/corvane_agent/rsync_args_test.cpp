// The rsync command of a copy: its exact words for the root file system
// and a data disk, the values that must stay one word, the values refused,
// and a local run of the words to show what rsync makes of the excludes
// and that its output reads as progress.
#include "corvane_agent/rsync/rsync_args.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "corvane_agent/rsync/progress_reader.h"
#include "support/child_process.h"
#include "support/work_dir.h"

namespace corvane_agent {
namespace {

using Words = std::vector<std::string>;
namespace fs = std::filesystem;

// No --inplace (a changed file is written beside the old one and renamed
// over it, so no pass writes through an inode the source no longer shares)
// and no --no-i-r (rsync's memory does not grow with the tree); -H -S -A -X
// when both ends support them (copy_features_test.cpp).
const Words SYSDISK_OPTIONS = {"rsync",
                               "-a",
                               "-R",
                               "--timeout=1000",
                               "--partial",
                               "--delete",
                               "--info=progress2",
                               "--numeric-ids",
                               "-z",
                               "--compress-level=6",
                               "-H",
                               "-S",
                               "-A",
                               "-X"};
const Words DATADISK_OPTIONS = {"rsync",
                                "-a",
                                "--timeout=1000",
                                "--partial",
                                "--delete",
                                "--info=progress2",
                                "--numeric-ids",
                                "-z",
                                "--compress-level=6",
                                "-H",
                                "-S",
                                "-A",
                                "-X"};

Words operator+(Words words, const Words& more) {
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

RsyncTarget target(std::string src, std::string dest, long long bwlimit, ExcludeList excludes = {}) {
  return RsyncTarget{std::move(src), std::move(dest), "10.0.0.2", "root", bwlimit, std::move(excludes)};
}

TEST(RsyncArgs, PrefixesJoinTheirParts) {
  EXPECT_EQ(std::string(RSYNC_CMD_P1_SYSDISK) + std::string(RSYNC_CMD_P2), RSYNC_CMD_PREFIX_SYSDISK);
  EXPECT_EQ(std::string(RSYNC_CMD_P1_DATADISK) + std::string(RSYNC_CMD_P2), RSYNC_CMD_PREFIX_DATADISK);
}

TEST(RsyncArgs, WordsOfEachCase) {
  const Words from = {"--exclude-from=./excludes/default_exclude.txt"};
  const Words root_from = from + Words{"--exclude-from=./excludes/root_exclude.txt"};
  const struct {
    RsyncTarget target;
    Words argv;
  } cases[] = {
      {target("/", "/mnt/sysdisk", 10240, {{}, {"/data"}}),
       SYSDISK_OPTIONS + Words{"/", "root@10.0.0.2:/mnt/sysdisk", "--exclude=/data"} + root_from +
           Words{"--bwlimit=10240"}},
      {target("/data", "/mnt/datadisk1", 10240),
       DATADISK_OPTIONS + Words{"/data/", "root@10.0.0.2:/mnt/datadisk1"} + from + Words{"--bwlimit=10240"}},
      {target("/", "/mnt/sysdisk", -5), SYSDISK_OPTIONS + Words{"/", "root@10.0.0.2:/mnt/sysdisk"} + root_from},
      {target("/", "/mnt/sysdisk", 1, {{"/tmp\n", "/var/cache\n"}, {"/data", "/boot"}}),
       SYSDISK_OPTIONS +
           Words{"/", "root@10.0.0.2:/mnt/sysdisk", "--exclude=/tmp", "--exclude=/var/cache", "--exclude=/data",
                 "--exclude=/boot"} +
           root_from + Words{"--bwlimit=1"}},
      // Custom lines are read by shell rules: an empty line is an empty
      // pattern, unquoted white space makes more words, quotes keep it.
      {target("/srv", "/mnt/datadisk2", 0, {{"\n", "/a b\n", "'/c d'\n", "/e"}, {}}),
       DATADISK_OPTIONS +
           Words{"/srv/", "root@10.0.0.2:/mnt/datadisk2", "--exclude=", "--exclude=/a", "b", "--exclude=/c d",
                 "--exclude=/e"} +
           from},
      // Local paths stay one word whatever they hold.
      {target("/my data's", "/mnt/datadisk1", 0, {{}, {"/x y", "/d[1]", "/$(reboot)"}}),
       DATADISK_OPTIONS +
           Words{"/my data's/", "root@10.0.0.2:/mnt/datadisk1", "--exclude=/x y", "--exclude=/d\\[1]",
                 "--exclude=/$(reboot)"} +
           from},
  };
  for (const auto& c : cases) {
    const auto command = rsync_command(c.target);
    ASSERT_TRUE(command.ok()) << command.error();
    EXPECT_EQ(command->argv, c.argv) << command->text;
    EXPECT_EQ(command->text, rsync_command_text(c.target));
  }
}

TEST(RsyncArgs, TextAsLogged) {
  EXPECT_EQ(rsync_command_text(target("/", "/mnt/sysdisk", 10240, {{"/tmp\n"}, {"/data"}})),
            "rsync -a -R --timeout=1000 --partial --delete  --info=progress2 --numeric-ids -z --compress-level=6 -H -S "
            "-A -X / root@10.0.0.2:/mnt/sysdisk --exclude=/tmp\n  --exclude=/data  "
            "--exclude-from=./excludes/default_exclude.txt --exclude-from=./excludes/root_exclude.txt "
            "--bwlimit=10240");
}

// Options left out by the probe of both ends are left out of the words.
TEST(RsyncArgs, CopyOptionsFollowThePrefix) {
  RsyncTarget t = target("/data", "/mnt/datadisk1", 0);
  t.copy_options = {"-H", "-S"};
  const auto command = rsync_command(t);
  ASSERT_TRUE(command.ok()) << command.error();
  EXPECT_EQ(command->argv, (Words{"rsync", "-a", "--timeout=1000", "--partial", "--delete", "--info=progress2",
                                  "--numeric-ids", "-z", "--compress-level=6", "-H", "-S", "/data/",
                                  "root@10.0.0.2:/mnt/datadisk1", "--exclude-from=./excludes/default_exclude.txt"}));
}

TEST(RsyncArgs, DestinationForms) {
  RsyncTarget v6 = target("/", "/mnt/sysdisk", 0);
  v6.dest_ip = "fd00::2";
  EXPECT_EQ(rsync_destination(v6), "root@[fd00::2]:/mnt/sysdisk");
  RsyncTarget named = target("/", "/mnt/sysdisk", 0);
  named.dest_ip = "transit.example";
  named.user = "ubuntu";
  EXPECT_EQ(rsync_destination(named), "ubuntu@transit.example:/mnt/sysdisk");
}

// No word that comes from the console reaches rsync where it would read it
// as an option, and none moves the split between user, host and
// directory.
TEST(RsyncArgs, RefusedValuesStartNothing) {
  const struct {
    std::string user, ip, dest;
    ExcludeList excludes;
    std::string src = "/";
  } cases[] = {
      {"root", "10.0.0.2", "/mnt/datadisk1", {}, "--rsh=sh -c 'touch /tmp/x' x"},
      {"root", "10.0.0.2", "/mnt/datadisk1", {}, "-e"},
      {"root", "10.0.0.2", "/mnt/datadisk1", {}, "data"},
      {"root", "10.0.0.2", "/mnt/datadisk1", {}, "/data/"},
      {"root", "10.0.0.2", "/mnt/datadisk1", {}, "/data/../etc"},
      {"root", "10.0.0.2", "/mnt/datadisk1", {}, ""},
      {"-oProxyCommand=x", "10.0.0.2", "/mnt/sysdisk", {}},
      {"root", "-oProxyCommand=x", "/mnt/sysdisk", {}},
      {"ro ot", "10.0.0.2", "/mnt/sysdisk", {}},
      {"root", "10.0.0.2\n", "/mnt/sysdisk", {}},
      {"a@b", "10.0.0.2", "/mnt/sysdisk", {}},
      {"a:b", "10.0.0.2", "/mnt/sysdisk", {}},
      {"root", "x@10.0.0.2", "/mnt/sysdisk", {}},
      {"root", "10.0.0.2/x", "/mnt/sysdisk", {}},
      {"root", "", "/mnt/sysdisk", {}},
      {"root", "10.0.0.2", "mnt/sysdisk", {}},
      {"root", "10.0.0.2", "/mnt/sys disk", {}},
      {"root", "10.0.0.2", "/mnt/$(reboot)", {}},
      {"root", "[fd00::2]", "/mnt/sysdisk", {}},
      {"root", "10.0.0.2", "-mnt", {}},
      {"root", "10.0.0.2", "/mnt/sysdisk", {{"'/unclosed\n"}, {}}},
  };
  for (const auto& c : cases) {
    RsyncTarget t = target(c.src, c.dest, 0, c.excludes);
    t.user = c.user;
    t.dest_ip = c.ip;
    EXPECT_FALSE(rsync_command(t).ok()) << c.src << " " << c.user << " " << c.ip << " " << c.dest;
  }
}

struct LocalRun {
  int status = -1;
  std::string output;  // standard output
};

// Runs `argv` with its destination word replaced by `dest`, in `dir`.
LocalRun run_locally(Words argv, const std::string& remote, const fs::path& dest, const fs::path& dir) {
  for (std::string& word : argv) {
    if (word == remote) word = dest.string();
  }
  corvane_test::ChildOptions options;
  options.work_dir = dir;
  options.output = corvane_test::Redirect::capture();
  const corvane_test::ChildRun run = corvane_test::run_child(argv, options);
  return {run.status, run.output};
}

// Files under `root`, as relative paths, directories with a trailing "/".
Words tree(const fs::path& root) {
  Words names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.push_back(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The copy of "/" leaves out the runtime trees' contents, swap files and
// the data disks' mount points; a data disk's copy keeps every folder it
// has, those named like the root's included.
TEST(RsyncArgs, ShippedExcludesAndMountPointsLeaveOutWhatTheyShould) {
  corvane_test::WorkDir dir;
  fs::copy(fs::path(CORVANE_SOURCE_DIR) / "scripts" / "excludes", dir.path() / "excludes");
  const Words files = {"proc/1/status",   "sys/kernel/x", "dev/null",         "run/lock",     "tmp/a",
                       "mnt/c/d",         "media/e",      "lost+found/#12",   "swapfile",     "swap.img",
                       "etc/hostname",    "var/tmp/kept", "home/u/proc/kept", "d[1]/skipped", "d1/kept",
                       "my data/skipped", "my datb/kept"};
  for (const std::string& file : files) dir.write("src/" + file, "x");
  const fs::path src = dir.path() / "src";

  // The root's copy: its source "/" stands for the tree here, given with
  // rsync's "/./" so that -R keeps the same relative names.
  const RsyncTarget root = target("/", "/mnt/sysdisk", 0, {{}, {"/d[1]", "/my data"}});
  auto command = rsync_command(root);
  ASSERT_TRUE(command.ok()) << command.error();
  Words argv = command->argv;
  std::replace(argv.begin(), argv.end(), std::string("/"), (src / ".").string() + "/");
  const Words root_kept = {"d1/",          "d1/kept",      "dev/",
                           "etc/",         "etc/hostname", "home/",
                           "home/u/",      "home/u/proc/", "home/u/proc/kept",
                           "media/",       "mnt/",         "my datb/",
                           "my datb/kept", "proc/",        "run/",
                           "sys/",         "tmp/",         "var/",
                           "var/tmp/",     "var/tmp/kept"};
  LocalRun run = run_locally(argv, rsync_destination(root), dir.path() / "root-dest", dir.path());
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(tree(dir.path() / "root-dest"), root_kept);
  // rsync's own output reads as updates, the last one complete.
  ProgressLines lines;
  lines.add(run.output);
  const std::optional<ProgressUpdate> last = newest_progress(lines);
  ASSERT_TRUE(last.has_value()) << run.output;
  EXPECT_DOUBLE_EQ(last->progress, 1.0);

  // A data disk's copy, whose top level holds dev/, proc/, tmp/, swapfile
  // and the like: everything arrives.
  const RsyncTarget data = target(src.string(), "/mnt/datadisk1", 0);
  command = rsync_command(data);
  ASSERT_TRUE(command.ok()) << command.error();
  run = run_locally(command->argv, rsync_destination(data), dir.path() / "data-dest", dir.path());
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(tree(dir.path() / "data-dest"), tree(src));
}

}  // namespace
}  // namespace corvane_agent
