// The commands a real copy runs around rsync, as a whole transcript: the
// probe of both ends before the first copy, and, before each attempt, the
// flags cleared on the destination and a sparse giant sent by its data
// extents and left out of rsync.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane_agent/rsync/copy_probe.h"
#include "corvane_agent/rsync/rsync.h"
#include "corvane_agent/runtime.h"
#include "support/log_capture.h"
#include "support/recording_command_runner.h"
#include "support/test_clocks.h"
#include "support/work_dir.h"

namespace corvane_agent {
namespace {

using corvane_test::ScriptedCommand;

const Argv kSsh = {"ssh", "-o", "StrictHostKeyChecking=accept-new", "-v", "root@10.0.0.2"};

// Appends the remote command as one argument, which leaves its `&&` and `if` for the destination's
// shell to read.
Argv ssh(const std::string& command) {
  Argv argv = kSsh;
  argv.push_back(command);
  return argv;
}

TEST(CopyPlan, ProbeOfAnOldDestinationLeavesOutAclsAndAttributes) {
  corvane_test::WorkDir dir;
  corvane_test::VirtualClock clock;
  corvane_test::LogCapture log;
  // The answers stand in the order of the commands below: the local version, the destination's
  // version, then the removal of the probe file, which prints nothing.
  corvane_test::RecordingCommandRunner runner({
      {.output = "rsync  version 3.2.7  protocol version 31\nCapabilities:\n    hardlinks, ACLs, xattrs\n"},
      {.output = "rsync  version 3.0.4  protocol version 30\nCapabilities:\n    hardlinks, no ACLs, no xattrs\n"},
      {},
  });
  CopyFeatures features;
  Runtime runtime(clock);
  EXPECT_EQ(0, runtime.run([&] {
    features = probe_copy_features(runner, runtime, dir.path(), {"/data", "/mnt/datadisk1", "10.0.0.2", "root", 0, {}});
  }));
  EXPECT_EQ((std::vector<Argv>{
                {"rsync", "--version"}, ssh("rsync --version"), ssh("rm -f -- /mnt/datadisk1/.corvane-copy-probe")}),
            runner.commands());
  // One end without support is enough: the local rsync lists ACLs and xattrs, the destination's
  // neither, so -A and -X go while -H and -S stay.
  EXPECT_EQ((std::vector<std::string>{"-H", "-S"}), features.options());
  EXPECT_EQ(1u, log.matching("WARNING - the copy into /mnt/datadisk1 leaves out -A").size());
}

TEST(CopyPlan, ASparseGiantGoesRoundRsync) {
  corvane_test::WorkDir dir;
  const std::filesystem::path src = dir.path() / "data";
  dir.write("data/var/log/lastlog", "");
  dir.write("data/plain", "plain\n");
  dir.write("excludes/default_exclude.txt", "");
  const int fd = open((src / "var/log/lastlog").c_str(), O_WRONLY);
  // Four bytes at offset 0, then a length of 3 << 30 = 3221225472, leave the rest a hole, so a
  // single dd from offset 0 is expected.
  ASSERT_EQ(4, pwrite(fd, "rec1", 4, 0));
  ASSERT_EQ(0, ftruncate(fd, 3LL << 30));
  close(fd);
  corvane_test::VirtualClock clock;
  corvane_test::RecordingCommandRunner runner(std::vector<ScriptedCommand>(5));
  Runtime runtime(clock);
  EXPECT_EQ(0, runtime.run([&] {
    CopyFeatures features;
    features.acls = false;
    Rsync rsync(runner, runtime, dir.path(), {src.string(), "/mnt/datadisk1", "10.0.0.2", "root", 0, {}},
                CopyPlan{features, true});
    EXPECT_EQ(std::nullopt, rsync.start_sync());
    while (!rsync.finished()) runtime.sleep(0.1);
    EXPECT_EQ(std::nullopt, rsync.after_copy());  // no flagged file: nothing to do
  }));
  struct stat st {};
  // Allocated blocks, owner and mtime differ between machines, so the expected commands take them
  // from the file; 8 blocks, for example, give count=4096.
  ASSERT_EQ(0, stat((src / "var/log/lastlog").c_str(), &st));
  const std::string temp = "/mnt/datadisk1/var/log/lastlog.corvane-sparse";
  // The order matters: the giant gets its full length, then its data, then owner, mode and time,
  // since a later write would change the mtime; mv then puts the complete file in place.
  // conv=notrunc keeps dd from cutting that length off, and pipefail reports a failed read that
  // ssh's own status would hide. rsync comes last, and its --exclude also shields the sent file
  // from --delete.
  EXPECT_EQ(
      (std::vector<Argv>{
          ssh("if [ -f /mnt/datadisk1.corvane-clear-flags.sh ]; then sh /mnt/datadisk1.corvane-clear-flags.sh; fi"),
          ssh("mkdir -p -- /mnt/datadisk1/var/log && rm -f -- " + temp + " && truncate -s 3221225472 -- " + temp),
          {"bash", "-c",
           "set -o pipefail; dd if=" + (src / "var/log/lastlog").string() +
               " bs=1048576 iflag=skip_bytes,count_bytes skip=0 count=" + std::to_string(st.st_blocks * 512) +
               " status=none | ssh -o StrictHostKeyChecking=accept-new -v root@10.0.0.2 'dd of=" + temp +
               " bs=1048576 oflag=seek_bytes seek=0 conv=notrunc status=none'"},
          ssh("chown " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " -- " + temp +
              " && chmod 644 -- " + temp + " && touch -m -d @" + std::to_string(st.st_mtim.tv_sec) + "." +
              fmt::format("{:09d}", st.st_mtim.tv_nsec) + " -- " + temp + " && mv -f -- " + temp +
              " /mnt/datadisk1/var/log/lastlog"),
          {"rsync", "-a", "--timeout=1000", "--partial", "--delete", "--info=progress2", "--numeric-ids", "-z",
           "--compress-level=6", "-H", "-S", "-X", src.string() + "/", "root@10.0.0.2:/mnt/datadisk1",
           "--exclude=/var/log/lastlog", "--exclude-from=./excludes/default_exclude.txt"},
      }),
      runner.commands());
}

}  // namespace
}  // namespace corvane_agent
