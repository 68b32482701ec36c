// Judging an rsync run by its exit status and what it wrote to standard
// error. The error lines are rsync 3.x's own, as it wrote them here for a
// vanished file, a file truncated while read, a path longer than the system
// allows, a full destination disk, refused attributes, an unreadable file,
// a lost connection and a time-out.
#include <gtest/gtest.h>

#include "corvane_agent/boot_report.h"
#include "corvane_agent/rsync/rsync_status.h"

namespace corvane_agent {
namespace {

// Closes rsync's output on status 23 and names no path, so it gives no cause by itself: the row
// with this line alone gets the bare status text and a pointer to the agent's log.
const std::string kSummary23 =
    "rsync error: some files/attrs were not transferred (see previous errors) (code 23) at main.c(1394) "
    "[sender=3.5.0]";
// 406 bytes: 200 + 1 + 200 + 5. The message for it holds the first 100 bytes, three dots and the
// last 97 (92 d's and "/leaf"), 200 bytes in all.
const std::string kLongPath = std::string(200, 'd') + "/" + std::string(200, 'd') + "/leaf";

struct Case {
  std::string name;
  // Negative when a signal ended rsync: -9 is read as signal 9, not as an exit code.
  int status;
  std::vector<std::string> lines;
  // Paths that already failed with an access error in an earlier attempt. The set can change the
  // verdict for the same output: the "Permission denied" line for /data/secret gives retry with an
  // empty set and end_path with /data/secret in it.
  std::set<std::string> access_before;
  RsyncVerdict verdict;
  std::string message;  // the console's English message for /data; "" for a copy
};

TEST(RsyncStatusTest, EachStatusClassGetsItsVerdictAndItsMessage) {
  // The status alone does not decide: 23 leads to retry or to end_path depending on the lines. A
  // cause that another attempt cannot cure wins over a curable one: with a read error on /data/big
  // and refused attributes on /mnt/datadisk1/. in one run, the verdict is end_path and the message
  // names just the refused path. For status 255 the ssh line, the first of the three, is quoted
  // after "rsync said:".
  const Case cases[] = {
      {"clean", 0, {}, {}, RsyncVerdict::copied, ""},
      {"vanished files are a complete copy",
       24,
       {"", R"(file has vanished: "/data/f2")", R"(file has vanished: "/data/f20")",
        "rsync warning: some files vanished before they could be transferred (code 24) at main.c(1394) "
        "[sender=3.5.0]"},
       {},
       RsyncVerdict::copied,
       ""},
      {"a file truncated while read is retried",
       23,
       {"", R"(rsync: [sender] read errors mapping "/data/big": No data available (61))", kSummary23},
       {},
       RsyncVerdict::retry,
       "The copy of /data failed: rsync status 23 (partial transfer due to error): files changed or vanished while "
       "they were read: /data/big. Stop the programs that write these files during the copy, or add the paths to "
       "excludes/custom_exclude.txt, then retry on the console."},
      {"a path too long ends the path",
       23,
       {"filename overflows max-path len by 125: " + kLongPath, kSummary23},
       {},
       RsyncVerdict::end_path,
       "The copy of /data failed: rsync status 23 (partial transfer due to error): a path is too long to be "
       "copied: " +
           std::string(100, 'd') + "..." + std::string(92, 'd') + "/leaf" +
           ". Add the paths to excludes/custom_exclude.txt, or shorten them on the source, then retry on the "
           "console."},
      {"refused attributes end the path, even beside a curable line",
       23,
       {R"(rsync: [sender] read errors mapping "/data/big": No data available (61))",
        R"(rsync: [generator] failed to set permissions on "/mnt/datadisk1/.": Operation not permitted (1))",
        kSummary23},
       {},
       RsyncVerdict::end_path,
       "The copy of /data failed: rsync status 23 (partial transfer due to error): the destination refuses an "
       "owner, mode, time, ACL or extended attribute: /mnt/datadisk1/.. Add the paths to "
       "excludes/custom_exclude.txt, or change their attributes on the source, then retry on the console."},
      {"a permission error is retried once",
       23,
       {R"(rsync: [sender] send_files failed to open "/data/secret": Permission denied (13))", kSummary23},
       {},
       RsyncVerdict::retry,
       "The copy of /data failed: rsync status 23 (partial transfer due to error): a file cannot be read or "
       "written (permission denied or I/O error): /data/secret. Check the paths on the source (permissions, disk "
       "errors in the kernel log), or add them to excludes/custom_exclude.txt, then retry on the console."},
      {"the same permission error twice ends the path",
       23,
       {R"(rsync: [sender] send_files failed to open "/data/secret": Permission denied (13))", kSummary23},
       {"/data/secret"},
       RsyncVerdict::end_path,
       "The copy of /data failed: rsync status 23 (partial transfer due to error): a file cannot be read or "
       "written (permission denied or I/O error) in two attempts: /data/secret. Check the paths on the source "
       "(permissions, disk errors in the kernel log), or add them to excludes/custom_exclude.txt, then retry on "
       "the console."},
      {"a 23 without lines is retried",
       23,
       {kSummary23},
       {},
       RsyncVerdict::retry,
       "The copy of /data failed: rsync status 23 (partial transfer due to error). See rsync's messages in the "
       "agent's log, then retry on the console."},
      {"a full disk ends the path",
       11,
       {R"(rsync: [receiver] write failed on "/mnt/datadisk1/f145": No space left on device (28))",
        "rsync error: error in file IO (code 11) at receiver.c(657) [receiver=3.5.0]", "",
        "rsync: [sender] write error: Broken pipe (32)"},
       {},
       RsyncVerdict::end_path,
       "The copy of /data failed: rsync status 11 (error in file I/O): the destination disk is full: "
       "/mnt/datadisk1/f145. Enlarge the destination disk, or leave data out with excludes/custom_exclude.txt, "
       "then retry on the console."},
      {"a lost connection is retried",
       255,
       {"ssh: connect to host 127.0.0.1 port 1: Connection refused",
        "rsync: connection unexpectedly closed (0 bytes received so far) [sender]",
        "rsync error: unexplained error (code 255) at io.c(285) [sender=3.5.0]"},
       {},
       RsyncVerdict::retry,
       "The copy of /data failed: rsync status 255 (the connection to the destination failed or was lost): rsync "
       "said: ssh: connect to host 127.0.0.1 port 1: Connection refused. Check the network and ssh from this "
       "machine to the destination VM, then retry on the console."},
      {"a time-out is retried",
       30,
       {"[sender] io timeout after 1000 seconds -- exiting",
        "rsync error: timeout in data send/receive (code 30) at io.c(248) [sender=3.5.0]"},
       {},
       RsyncVerdict::retry,
       "The copy of /data failed: rsync status 30 (timeout in data send/receive): no data moved for 1000 seconds. "
       "Check the network to the destination VM and its load, then retry on the console."},
      {"an end by a signal is retried",
       -9,
       {},
       {},
       RsyncVerdict::retry,
       "The copy of /data failed: rsync status -9 (ended by signal 9). See rsync's messages in the agent's log, "
       "then retry on the console."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RsyncJudgement judged = judge_rsync_run(c.status, c.lines, c.access_before);
    EXPECT_EQ(c.verdict, judged.verdict);
    if (c.verdict != RsyncVerdict::copied) {
      const BilingualText message = copy_failure_message("/data", judged);
      // Compared whole, so a change of wording or punctuation needs the table changed too. The
      // full stop follows the path directly: "/mnt/datadisk1/.." is the path "/mnt/datadisk1/."
      // and the end of the sentence, not a parent directory.
      EXPECT_EQ(c.message, message.english);
      // For the Chinese text one fragment with the path and the raw status, such as -9, is looked
      // for, so the rest of its wording can change without touching this test.
      EXPECT_NE(std::string::npos, message.chinese.find("复制 /data 失败：rsync 状态 " + std::to_string(c.status)))
          << message.chinese;
    }
  }
}

TEST(RsyncStatusTest, APermissionErrorIsHandedOnSoTheNextAttemptCanEndThePath) {
  const std::vector<std::string> lines = {
      R"(rsync: [sender] send_files failed to open "/data/secret": Permission denied (13))",
      R"(rsync: [sender] send_files failed to open "/data/disk.img": Input/output error (5))", kSummary23};
  const RsyncJudgement first = judge_rsync_run(23, lines, {});
  EXPECT_EQ(RsyncVerdict::retry, first.verdict);
  EXPECT_EQ((std::set<std::string>{"/data/secret", "/data/disk.img"}), first.access_failures);
  // Another file failing the second time is still worth a third attempt.
  const RsyncJudgement other = judge_rsync_run(23, {lines[0]}, {"/data/other"});
  // /data/secret is not in the set given, so a non-empty set by itself does not end the path; the
  // failing file has to be in it.
  EXPECT_EQ(RsyncVerdict::retry, other.verdict);
  // The caller carries the state between attempts: the set from the first judgement goes back in,
  // and both files are now found in it.
  const RsyncJudgement second = judge_rsync_run(23, lines, first.access_failures);
  EXPECT_EQ(RsyncVerdict::end_path, second.verdict);
  // Unlike access_failures, paths keeps the order of rsync's lines: a sorted set would put
  // /data/disk.img before /data/secret.
  EXPECT_EQ((std::vector<std::string>{"/data/secret", "/data/disk.img"}), second.paths);
}

TEST(RsyncStatusTest, TheVanishedWarningCountsEveryFileAndNamesTheFirstFew) {
  // The blank line that starts the output must not be counted as a file, nor the summary line at
  // the end: the expected total is 5, not 6 or 7.
  std::vector<std::string> lines = {""};
  for (int i = 0; i < 5; ++i) lines.push_back(R"(file has vanished: "/var/log/app/f)" + std::to_string(i) + "\"");
  lines.push_back(
      "rsync warning: some files vanished before they could be transferred (code 24) at main.c(1394) "
      "[sender=3.5.0]");
  const RsyncJudgement judged = judge_rsync_run(24, lines, {});
  EXPECT_EQ(RsyncVerdict::copied, judged.verdict);
  // Five files are counted but three named; the trailing "..." stands for f3 and f4. The run
  // counts as copied, so the text comes from vanished_warning and not from copy_failure_message.
  EXPECT_EQ(
      "5 files vanished while /var was copied (rsync status 24); the copy counts as complete, without them: "
      "/var/log/app/f0, /var/log/app/f1, /var/log/app/f2, ...",
      vanished_warning("/var", judged));
}

TEST(RsyncStatusTest, ManyPathsAreCountedAndLongOnesCutBetweenCharacters) {
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) {
    lines.push_back("rsync: [receiver] mkstemp \"/d/" + std::to_string(i) + "\" failed: File name too long (36)");
  }
  const BilingualText message = copy_failure_message("/", judge_rsync_run(23, lines, {}));
  EXPECT_NE(std::string::npos, message.english.find(": /d/0, /d/1, /d/2 (5 paths in all). ")) << message.english;
  EXPECT_NE(std::string::npos, message.chinese.find("（共 5 个路径）")) << message.chinese;
  // Both cuts fall inside a three-byte character: the head ends before it,
  // the tail begins after it.
  std::string wide = std::string(99, 'a');
  // 40 characters of three bytes make the string 99 + 120 + 11 = 230 bytes. A head of 100 bytes
  // would take one byte of the first character, which fills bytes 99 to 101, so the head falls
  // back to 99.
  for (int i = 0; i < 40; ++i) wide += "路";
  // These 11 bytes place the second cut. A tail of 97 bytes would begin at 230 - 97 = 133, inside
  // the character at 132 to 134, so it moves on to 135. With ten z it would begin at 132, between
  // two characters, and this edge would go untested.
  wide += std::string(11, 'z');
  const std::string cut = shortened_path(wide);
  EXPECT_EQ(std::string(99, 'a') + "..." + wide.substr(135), cut);
  // Both cuts move towards a shorter result, here 99 + 3 + 95 = 197 bytes, so the limit of 200
  // still holds.
  EXPECT_LE(cut.size(), 200u);
}

TEST(BootReportTest, TheMessagesCarryTheScriptsLastOwnLinesNotItsTrace) {
  const std::string err_log =
      "+ set -e\n+ TYPE=Debian\n+ grub-install --target=i386-pc /dev/vda\n"
      "Installing for i386-pc platform.\n"
      "grub-install: error: cannot find a device for /boot/grub (is /dev mounted?).\n"
      "+ exit 1\n";
  // Lines are picked by their missing "+ " mark and not by position: the last line of the log, "+
  // exit 1", says nothing of the cause.
  EXPECT_EQ((std::vector<std::string>{"Installing for i386-pc platform.",
                                      "grub-install: error: cannot find a device for /boot/grub (is /dev mounted?)."}),
            boot_failure_lines(err_log));
  const BilingualText message = boot_failure_message(err_log);
  // The lines are joined with " | " to keep the message on one line. The two full stops in
  // "mounted?).." are grub-install's own and the one that ends the sentence.
  EXPECT_EQ(
      "The boot repair failed (update_target.sh on the destination): Installing for i386-pc platform. | "
      "grub-install: error: cannot find a device for /boot/grub (is /dev mounted?).. Check the destination VM "
      "and the script's full output in the agent's log, then retry on the console.",
      message.english);
  // A trace alone: its last line.
  EXPECT_EQ(std::vector<std::string>{"+ exit 1"}, boot_failure_lines("+ a\n+ exit 1\n"));
}

}  // namespace
}  // namespace corvane_agent
