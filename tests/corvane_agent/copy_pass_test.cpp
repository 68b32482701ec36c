// The copy pass on scripted transfers and the virtual clock: the figures the
// heartbeat carries while a path is copied, the retries of a failed path,
// holding a transfer while the console says "stop", and a stop of the agent
// in the middle of a copy.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/agent_harness.h"

namespace corvane_agent {
namespace {

using corvane_test::directive;
using corvane_test::ScriptedAttempt;
using Json = nlohmann::ordered_json;

// Puts a task's directive into the envelope in which the scripted console answers a heartbeat.
Json answer_with(Json task_metadata) { return {{"taskMetadata", std::move(task_metadata)}}; }

// The order of the set calls is the order in which the transcripts expect the copies: "/" first,
// then /data, then /home. The root is not among the data disk mount points.
MountResult three_paths() {
  MountResult result;
  result.src_to_dest.set("/", "/mnt/sysdisk");
  result.src_to_dest.set("/data", "/mnt/datadisk1");
  result.src_to_dest.set("/home", "/mnt/datadisk2");
  result.data_disk_mount_point = {"/data", "/home"};
  return result;
}

// What a heartbeat shows of the copy: "speed left_time progress step" with
// the step's record last.
std::string figures(const Json& body) {
  // dump() keeps the JSON type visible: a speed that is text shows its quotes, and an integer 0
  // reads 0 where a floating one would read 0.0. The caller must make sure that sub_task has a
  // record, because back() on an empty array is undefined.
  const Json& info = body["task_info"];
  return info["speed"].dump() + " " + info["left_time"].dump() + " " + info["progress"].dump() + " " +
         info["sub_task"].back()["progress"].dump();
}

// Prepares a machine with three file systems and a mount plan that copies all of them. Tests that
// run several cases build their own harness per case instead, so that no transcript, log or clock
// carries over from one case to the next.
class CopyPassTest : public ::testing::Test {
 protected:
  CopyPassTest() {
    // The plan, the used sizes, the mount table and the disk sizes have to agree. A source path
    // that is not a mounted file system is refused and then nothing is copied, which is why /home
    // gets its mount line here.
    h_.steps.mounted = three_paths();
    h_.steps.used = {{"/", 100}, {"/data", 200}, {"/home", 300}};
    h_.host.mounts += "/dev/vdc1 /home ext4 rw 0 0\n";
    h_.host.sizes["/home"] = 1 << 30;
  }
  // Answers "syncing" until the finished report, then ends the task; every
  // heartbeat during the copy step has its figures noted, each change once.
  void full_task() {
    // The function reads status_at when a heartbeat arrives, not when it is installed, so a test
    // may replace status_at before or after this call.
    h_.console.answer = [this](long seconds, const Json& body) {
      const Json& info = body["task_info"];
      // The emptiness check has to come first: early heartbeats may carry no record yet, and
      // figures() reads the last one.
      if (!info["sub_task"].empty() && info["sub_task"].back()["name"] == "syncing") {
        const std::string shown = figures(body);
        // Compares with the previous entry alone. Equal figures in a row collapse into one, while
        // figures that come back after a change would be noted again.
        if (seen_.empty() || seen_.back() != shown) seen_.push_back(shown);
      }
      return answer_with(directive(status_at(seconds)));
    };
  }
  // The console's status for a given second of the virtual clock; a test replaces it to steer the
  // agent in mid-copy.
  std::function<std::string(long)> status_at = [](long) { return std::string("syncing"); };
  // The transcript of the copy and boot steps only.
  std::vector<std::string> steps_only() const {
    std::vector<std::string> out;
    for (const auto& line : h_.transcript) {
      // Heartbeat and detail lines are found by a text inside the line because the time stands
      // before it. A mount line is recognised by its start, so a copy line that names a /mnt path
      // is kept.
      const bool step = line.find("s hb ") == std::string::npos && line.find("s detail ") == std::string::npos &&
                        line.find("mount ") != 0;
      if (step) out.push_back(line);
    }
    return out;
  }

  corvane_test::AgentHarness h_;
  std::vector<std::string> seen_;
};

// The watch reads one scripted entry every 2 seconds, the first at 0 s, so 42 % is first seen at 4
// s: 4 / 0.42 - 4 = 5.52, shown as 5. At 6 s the same 42 % gives 8.28, shown as 8, so the left
// time moves although the transfer does not. The two entries without a fraction look the same and
// are noted once. With one of three paths done, the step stands at (1 + 0.42) / 3 = 0.4733.
TEST_F(CopyPassTest, HeartbeatsCarryTheFiguresOfTheRunningPath) {
  // The second of three paths: no progress line yet, 42 %, then rsync's
  // own count past 100 %.
  h_.steps.attempts["/data"] = {ScriptedAttempt{
      .progress = {{0, std::nullopt}, {0, std::nullopt}, {0.42, "1.00MB/s"}, {0.42, "1.00MB/s"}, {1.5, "2.00MB/s"}}}};
  full_task();
  EXPECT_EQ(0, h_.run());
  // Before the first progress line speed and progress are the integer 0
  // and the left time 999999; then elapsed / f - elapsed, the fraction
  // dropped: 4 s at 42 % leaves 5 s, 6 s leaves 8 s; past 100 % nothing is
  // left (never below 0). The step's record shows (1 + f) / 3 and, past
  // 100 %, (1 + 1.0) / 3; the settled step shows 1.0.
  EXPECT_EQ((std::vector<std::string>{
                R"(0 999999 0 0.3333333333333333)",
                R"("1.00MB/s" 5 0.42 0.47333333333333333)",
                R"("1.00MB/s" 8 0.42 0.47333333333333333)",
                R"("2.00MB/s" 0 1.5 0.6666666666666666)",
                R"("2.00MB/s" 0 1.5 1.0)",
            }),
            seen_);
  // The path's own figure goes out as 1.5, unclamped, while the step's share counts it as 1.0. The
  // log line is the trace of that difference.
  EXPECT_EQ(std::vector<std::string>{"INFO - unexpected progress of rsync cmd output: 1.5"},
            h_.log.matching("unexpected progress"));
  // The list is written with brackets and single quotes, and the comparison is exact, so a change
  // of this notation breaks the test.
  EXPECT_EQ(std::vector<std::string>{"INFO - calc total_data_size dirs: ['/', '/data', '/home']"},
            h_.log.matching("calc total_data_size"));
}

// The console names what to copy, never a command, an option or a local
// path outside this machine's own file systems: a plan with such an item
// copies nothing at all and tells the console which items it refused, the
// plan the mount step made and a stored one alike.
TEST_F(CopyPassTest, APlanNamingWhatIsNotOneOfThisMachinesFileSystemsCopiesNothing) {
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored" : "mounted");
    corvane_test::AgentHarness h;
    // Two good items stand around and between the bad ones. Neither "/" nor /data may be copied,
    // which shows that the whole plan is checked before the first transfer starts.
    MountResult plan;
    plan.src_to_dest.set("/", "/mnt/sysdisk");
    plan.src_to_dest.set("--rsh=sh -c 'touch /tmp/x' x", "/mnt/datadisk1");
    plan.src_to_dest.set("/data", "/mnt/datadisk2");
    // A plain absolute path, so it passes the check of its form. It fails the second check because
    // /etc is a directory here and not a mount of its own.
    plan.src_to_dest.set("/etc", "/mnt/datadisk3");
    plan.data_disk_mount_point = {"/data"};
    if (stored) {
      // The saved state already says "syncing", so the run takes up the task at the copy step with
      // the plan from this file. The harness's mount result is left alone in this case, so the bad
      // items can come from the stored plan alone.
      h.dir.write("machine_state.json", Json{{"t-1",
                                              {{"machine_state", "syncing"},
                                               {"src_to_dest", src_to_dest_json(plan.src_to_dest)},
                                               {"data_disk_mount_point", Json::array({"/data"})},
                                               {"sub_task_id", "sub-1"}}}}
                                            .dump());
    } else {
      h.steps.mounted = plan;
    }
    // The first error report ends the task.
    std::vector<std::string> errors_heard;
    // The console keeps saying "syncing" until it hears an error, then "sync_finished". Keeping
    // the first message alone matters because later heartbeats repeat the error status.
    h.console.answer = [&](long, const Json& body) {
      const Json& info = body["task_info"];
      if (info["status"] == "error" && errors_heard.empty()) {
        errors_heard.push_back(info["sub_task"].back()["err_msg_english"].get<std::string>());
      }
      return answer_with(directive(errors_heard.empty() ? "syncing" : "sync_finished"));
    };
    EXPECT_EQ(0, h.run());
    // Looks for "copy " anywhere in a line, so an attempt on any path fails the test, not just one
    // on a refused item.
    for (const auto& line : h.transcript) EXPECT_EQ(std::string::npos, line.find("copy ")) << line;
    // The first path contains single quotes and is therefore shown in double quotes; /etc has none
    // and gets single ones.
    const std::string items =
        "source path \"--rsh=sh -c 'touch /tmp/x' x\" is not a plain absolute path; "
        "source path '/etc' is not a mounted file system of this machine";
    // The console hears one sentence with both items joined by "; ", whereas the log has one ERROR
    // line per item, in the order of the plan.
    EXPECT_EQ(std::vector<std::string>{"The copy was refused, nothing was copied: " + items + "."}, errors_heard);
    EXPECT_EQ((std::vector<std::string>{
                  "ERROR - the copy is refused: source path \"--rsh=sh -c 'touch /tmp/x' x\" is not a plain "
                  "absolute path",
                  "ERROR - the copy is refused: source path '/etc' is not a mounted file system of this machine"}),
              h.log.matching("copy is refused"));
  }
}

// A file system mounted inside another copied tree is copied on its own
// only: carried with its parent too, it would land twice, once in a file
// system sized for the parent.
TEST_F(CopyPassTest, ATreeCopiedOnItsOwnIsLeftOutOfTheCopyOfItsParent) {
  // /boot/efi lies inside /boot, which lies inside "/". The copy of "/" names just /boot and
  // /home, since leaving out /boot already leaves out what is below it. The copy of /boot names
  // '/efi', which is relative to the tree being copied and not to the machine's root.
  MountResult plan;
  plan.src_to_dest.set("/", "/mnt/sysdisk");
  plan.src_to_dest.set("/boot", "/mnt/datadisk1");
  plan.src_to_dest.set("/boot/efi", "/mnt/datadisk2");
  plan.src_to_dest.set("/home", "/mnt/datadisk3");
  // /boot/efi is missing from this list and is still copied on its own and left out of /boot, so
  // the exclusions follow from src_to_dest.
  plan.data_disk_mount_point = {"/boot", "/home"};
  h_.steps.mounted = plan;
  h_.host.mounts += "/dev/vda3 /boot/efi ext4 rw 0 0\n";
  h_.host.sizes["/boot/efi"] = 1 << 26;
  full_task();
  EXPECT_EQ(0, h_.run());
  EXPECT_EQ((std::vector<std::string>{
                "copy / to /mnt/sysdisk without ['/boot', '/home']", "copy /boot to /mnt/datadisk1 without ['/efi']",
                "copy /boot/efi to /mnt/datadisk2", "copy /home to /mnt/datadisk3",
                "boot linux-test {'/': '/mnt/sysdisk', '/boot': '/mnt/datadisk1', '/boot/efi': '/mnt/datadisk2', "
                "'/home': '/mnt/datadisk3'}"}),
            steps_only());
}

TEST_F(CopyPassTest, AFailedAttemptIsRetriedAfterThePauseAndBelowOneAttemptStillMeansOne) {
  struct Case {
    // Text spliced into the JSON object of user_cfg.json. It starts with a comma because it
    // follows the last fixed key; empty means that no retry setting is given.
    std::string cfg_extra;
    size_t failing;  // attempts of "/" that fail
    std::vector<std::string> steps;
    std::vector<std::string> errors;
  };
  const std::string root = "copy / to /mnt/sysdisk without ['/data', '/home']";
  const std::string rest[] = {"copy /data to /mnt/datadisk1", "copy /home to /mnt/datadisk2"};
  const std::string unexplained_23 =
      "The copy of / failed: rsync status 23 (partial transfer due to error). See rsync's messages in the agent's "
      "log, then retry on the console.";
  // One failure followed by a success leaves no final error. Two failures with two attempts
  // allowed end the path, and a setting of 0 still makes one attempt, logged as "after 1 times".
  // In both failing cases /data and /home are copied afterwards: a failed path does not end the
  // pass.
  const Case cases[] = {
      {"", 1, {root, "exit / 23", root, rest[0], rest[1]}, {"ERROR - rsync error with code: 23"}},
      {R"(, "rsync_retry_times": 2, "rsync_retry_interval": 10)",
       2,
       {root, "exit / 23", root, "exit / 23", rest[0], rest[1]},
       {"ERROR - rsync error with code: 23", "ERROR - rsync error with code: 23",
        "ERROR - final rsync error after 2 times", "ERROR - rsync failed: " + unexplained_23}},
      {R"(, "rsync_retry_times": 0)",
       1,
       {root, "exit / 23", rest[0], rest[1]},
       {"ERROR - rsync error with code: 23", "ERROR - final rsync error after 1 times",
        "ERROR - rsync failed: " + unexplained_23}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg_extra);
    corvane_test::AgentHarness h;
    // The raw string leaves the object open on purpose; the closing brace is added after the
    // case's extra keys.
    h.dir.write("user_cfg.json", R"({"host": "127.0.0.1:9", "ak": "ak", "sk": "sk")" + c.cfg_extra + "}");
    h.steps.mounted = three_paths();
    h.steps.used = {{"/", 100}, {"/data", 200}, {"/home", 300}};
    h.host.mounts += "/dev/vdc1 /home ext4 rw 0 0\n";
    h.host.sizes["/home"] = 1 << 30;
    // Scripts exactly as many failures as the case asks for. An attempt beyond the script
    // succeeds, which is how the first case gets its second, good copy of "/".
    h.steps.attempts["/"] = std::deque<ScriptedAttempt>(c.failing, ScriptedAttempt{.returncode = 23});
    // -1 stands for "no error heard yet", because 0 is a valid second on the virtual clock: a pass
    // that fails without a pause can report then.
    long error_report_at = -1;
    h.console.answer = [&](long seconds, const Json& body) {
      if (body["task_info"]["status"] == "error" && error_report_at < 0) error_report_at = seconds;
      const bool failed_once = error_report_at >= 0;
      return answer_with(directive(failed_once ? "sync_finished" : "syncing"));
    };
    // A limit in virtual seconds, far beyond the 10-second pause, so that a task which does not
    // finish still ends the run and fails on the checks below.
    h.terminate_at(600);
    EXPECT_EQ(0, h.run());
    std::vector<std::string> steps;
    for (const auto& line : h.transcript) {
      // Matches at the start of the line, which leaves heartbeats, mounts and the boot step out of
      // the comparison.
      if (line.find("copy ") == 0 || line.find("exit ") == 0) steps.push_back(line);
    }
    EXPECT_EQ(c.steps, steps);
    std::vector<std::string> errors;
    for (const auto& line : h.log.lines()) {
      if (line.find("ERROR - ") == 0 && line.find("rsync") != std::string::npos) errors.push_back(line);
    }
    EXPECT_EQ(c.errors, errors);
    // A pass that failed reports at once; the 10-second pause shows in the
    // second case's report time.
    if (c.failing == 2) {
      // Two attempts have one pause between them, so the report comes at 10 s. A pause after the
      // last attempt as well would move it to 20 s.
      EXPECT_EQ(10, error_report_at);
    }
  }
}

// Each class of rsync's exit statuses, fed with the lines rsync writes for
// it: what the pass does with the path (done, another attempt, ended at
// once), the one warning of a status 24, and what the console hears.
TEST_F(CopyPassTest, EachStatusIsActedOnForWhatItMeans) {
  // The closing line of a status 23 is the same for three different causes below. The pass
  // therefore has to tell them apart by the lines that come before it.
  const std::string summary23 =
      "rsync error: some files/attrs were not transferred (see previous errors) (code 23) at main.c(1394) "
      "[sender=3.5.0]";
  const std::string vanished =
      "file has vanished: \"/data/spool/q1\"\n"
      "file has vanished: \"/data/spool/q2\"\n"
      "rsync warning: some files vanished before they could be transferred (code 24) at "
      "main.c(1394) [sender=3.5.0]\n";
  // Starts with an empty line, for which the expected log has no "rsync said" entry. A file that
  // shrank while it was read may be whole on the next try, so this cause earns another attempt.
  const std::string truncated =
      "\nrsync: [sender] read errors mapping \"/data/log/app.log\": No data available (61)\n" + summary23 + "\n";
  // The path has 305 characters and is shortened for the console to 200: the first 100 ("deep/"
  // and 95 n), three dots, and the last 97. The log keeps it in full.
  const std::string too_long =
      "filename overflows max-path len by 125: deep/" + std::string(300, 'n') + "\n" + summary23 + "\n";
  const std::string denied =
      "rsync: [sender] send_files failed to open \"/data/secret\": Permission denied (13)\n" + summary23 + "\n";
  // The line that matters is the first one. The broken pipe at the end is a consequence of the
  // receiver's exit and must not be reported as the reason.
  const std::string full =
      "rsync: [receiver] write failed on \"/mnt/datadisk1/big\": No space left on device (28)\n"
      "rsync error: error in file IO (code 11) at receiver.c(657) [receiver=3.5.0]\n\n"
      "rsync: [sender] write error: Broken pipe (32)\n";
  // Here ssh's own line is the one that explains the failure, and the console message quotes it
  // instead of rsync's general closing line.
  const std::string lost =
      "ssh: connect to host 10.0.0.2 port 22: Connection timed out\n"
      "rsync: connection unexpectedly closed (0 bytes received so far) [sender]\n"
      "rsync error: unexplained error (code 255) at io.c(285) [sender=3.5.0]\n";
  struct Case {
    std::string name;
    std::deque<ScriptedAttempt> attempts;  // of /data
    std::vector<std::string> data_steps;   // the transcript's lines of /data
    std::string heard;                     // the console's English message; "" for a copy
    // Left empty when the case does not check the log, as with the lost connection; it does not
    // mean that nothing was logged.
    std::vector<std::string> log;          // the lines that tell of /data
  };
  const std::string copy = "copy /data to /mnt/datadisk1";
  // Logged once when a path is given up for good, after the line that says how many attempts were
  // made.
  const std::string advice =
      "ERROR - the copy failed; what to do: put right what the lines above name (the network to 10.0.0.9, free "
      "space on the destination: ssh root@10.0.0.9 df -h /mnt/sysdisk /mnt/datadisk*), then retry the task on the "
      "console: the agent waits for it and copies again";
  // The cases differ in how soon the pass gives up. An overlong path or a full disk ends it after
  // one attempt, the same permission error after the second, and a lost connection uses up all
  // three. A fourth try of the last case would find the script empty and succeed, so the expected
  // failure also pins the limit at three.
  const Case cases[] = {
      {"vanished files: copied, one warning",
       {ScriptedAttempt{.returncode = 24, .errors = vanished}},
       {copy, "exit /data 24"},
       "",
       {"WARNING - 2 files vanished while /data was copied (rsync status 24); the copy counts as complete, without "
        "them: /data/spool/q1, /data/spool/q2"}},
      {"a file truncated while read: retried, then copied",
       {ScriptedAttempt{.returncode = 23, .errors = truncated}, ScriptedAttempt{}},
       {copy, "exit /data 23", copy},
       "",
       {"WARNING - rsync said: rsync: [sender] read errors mapping \"/data/log/app.log\": No data available (61)",
        "WARNING - rsync said: " + summary23, "ERROR - rsync error with code: 23"}},
      {"a path too long: ended at once",
       {ScriptedAttempt{.returncode = 23, .errors = too_long}},
       {copy, "exit /data 23"},
       "The copy of /data failed: rsync status 23 (partial transfer due to error): a path is too long to be "
       "copied: deep/" +
           std::string(95, 'n') + "..." + std::string(97, 'n') +
           ". Add the paths to excludes/custom_exclude.txt, or shorten them on the source, then retry on the "
           "console.",
       {"WARNING - rsync said: filename overflows max-path len by 125: deep/" + std::string(300, 'n'),
        "WARNING - rsync said: " + summary23, "ERROR - rsync error with code: 23",
        "ERROR - the copy of /data ends after 1 attempts: another attempt cannot cure it", advice}},
      {"the same permission error twice: ended after the second attempt",
       {ScriptedAttempt{.returncode = 23, .errors = denied}, ScriptedAttempt{.returncode = 23, .errors = denied}},
       {copy, "exit /data 23", copy, "exit /data 23"},
       "The copy of /data failed: rsync status 23 (partial transfer due to error): a file cannot be read or "
       "written (permission denied or I/O error) in two attempts: /data/secret. Check the paths on the source "
       "(permissions, disk errors in the kernel log), or add them to excludes/custom_exclude.txt, then retry on "
       "the console.",
       {"WARNING - rsync said: rsync: [sender] send_files failed to open \"/data/secret\": Permission denied (13)",
        "WARNING - rsync said: " + summary23, "ERROR - rsync error with code: 23",
        "WARNING - rsync said: rsync: [sender] send_files failed to open \"/data/secret\": Permission denied (13)",
        "WARNING - rsync said: " + summary23, "ERROR - rsync error with code: 23",
        "ERROR - the copy of /data ends after 2 attempts: another attempt cannot cure it", advice}},
      {"a full disk: ended at once",
       {ScriptedAttempt{.returncode = 11, .errors = full}},
       {copy, "exit /data 11"},
       "The copy of /data failed: rsync status 11 (error in file I/O): the destination disk is full: "
       "/mnt/datadisk1/big. Enlarge the destination disk, or leave data out with excludes/custom_exclude.txt, "
       "then retry on the console.",
       {"WARNING - rsync said: rsync: [receiver] write failed on \"/mnt/datadisk1/big\": No space left on device "
        "(28)",
        "WARNING - rsync said: rsync error: error in file IO (code 11) at receiver.c(657) [receiver=3.5.0]",
        "WARNING - rsync said: rsync: [sender] write error: Broken pipe (32)", "ERROR - rsync error with code: 11",
        "ERROR - the copy of /data ends after 1 attempts: another attempt cannot cure it", advice}},
      {"a lost connection: every attempt, then its reason",
       std::deque<ScriptedAttempt>(3, ScriptedAttempt{.returncode = 255, .errors = lost}),
       {copy, "exit /data 255", copy, "exit /data 255", copy, "exit /data 255"},
       "The copy of /data failed: rsync status 255 (the connection to the destination failed or was lost): rsync "
       "said: ssh: connect to host 10.0.0.2 port 22: Connection timed out. Check the network and ssh from this "
       "machine to the destination VM, then retry on the console.",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvane_test::AgentHarness h;
    h.steps.mounted = three_paths();
    h.steps.used = {{"/", 100}, {"/data", 200}, {"/home", 300}};
    h.host.mounts += "/dev/vdc1 /home ext4 rw 0 0\n";
    h.host.sizes["/home"] = 1 << 30;
    h.steps.attempts["/data"] = c.attempts;
    std::vector<std::string> heard;
    bool copied = false;
    h.console.answer = [&](long, const Json& body) {
      const Json& info = body["task_info"];
      // The two branches have different value categories, so the result is a temporary Json that
      // the reference keeps alive to the end of the function. It is null when there is no record
      // yet, which the check for the settled step tests first.
      const Json& last = info["sub_task"].empty() ? Json() : info["sub_task"].back();
      // The error report; the heartbeats after it repeat the status.
      if (info["status"] == "error" && heard.empty()) heard.push_back(last["err_msg_english"].get<std::string>());
      // Progress 1.0 on the syncing record marks a copy step that settled as done. A case that
      // expects an error must not reach it.
      if (!last.is_null() && last["name"] == "syncing" && last["progress"] == 1.0) copied = true;
      return answer_with(directive(heard.empty() ? "syncing" : "sync_finished"));
    };
    h.terminate_at(600);
    EXPECT_EQ(0, h.run());
    std::vector<std::string> data_steps;
    for (const auto& line : h.transcript) {
      // The space after /data keeps out the /mnt/datadisk paths, and the second condition drops
      // the copy of "/", which may name /data as left out.
      if (line.find("/data ") != std::string::npos && line.find("copy / ") != 0) data_steps.push_back(line);
    }
    EXPECT_EQ(c.data_steps, data_steps);
    // An empty expectation stands for no error report at all, not for a report with an empty text.
    EXPECT_EQ(c.heard.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.heard}, heard);
    // Ties the two outcomes together: either the step settles at 1.0 or the console hears an
    // error, not both and not neither.
    EXPECT_EQ(c.heard.empty(), copied);
    // The other paths are copied whatever happened to /data.
    EXPECT_NE(h.transcript.end(), std::find(h.transcript.begin(), h.transcript.end(), "copy /home to /mnt/datadisk2"));
    if (!c.log.empty()) {
      std::vector<std::string> told;
      for (const auto& line : h.log.lines()) {
        // Some of rsync's lines do not name the path, such as the broken pipe or the closing line,
        // so they are picked by their prefix. The advice line is caught by the last condition,
        // because /mnt/datadisk contains "/data".
        const bool about_data = line.find("rsync said") != std::string::npos ||
                                line.find("rsync error with code") != std::string::npos ||
                                line.find("/data") != std::string::npos;
        // The final "rsync failed" line is left out here because it repeats the console's message
        // and is compared separately below.
        if (about_data && line.find("INFO - ") != 0 && line.find("rsync failed") == std::string::npos) {
          told.push_back(line);
        }
      }
      EXPECT_EQ(c.log, told);
    }
    if (!c.heard.empty()) {
      // Also proves that the final error is logged once, with the same words the console hears.
      EXPECT_EQ(std::vector<std::string>{"ERROR - rsync failed: " + c.heard}, h.log.matching("rsync failed"));
    }
  }
}

// A boot repair that fails tells the console the script's last own lines.
TEST_F(CopyPassTest, AFailedBootRepairTellsTheConsoleTheScriptsLastLines) {
  // The script's output as a shell trace: lines that start with "+ " are the commands themselves.
  // The message must carry the line between them, although "+ exit 1" comes last.
  h_.steps.boot_failures = {
      "+ grub-install /dev/vda\ngrub-install: error: /usr/lib/grub/i386-pc/modinfo.sh doesn't "
      "exist. Please specify --target or --directory.\n+ exit 1\n"};
  std::vector<std::string> heard;
  h_.console.answer = [&](long, const Json& body) {
    const Json& info = body["task_info"];
    if (info["status"] == "error" && heard.empty()) {
      const Json& last = info["sub_task"].back();
      // The record's name is part of the check, so the failure must be filed under the booting
      // step and not under the finished copy. Both languages have to quote the same line of the
      // script.
      heard.push_back(last["name"].get<std::string>() + ": " + last["err_msg_english"].get<std::string>() + " / " +
                      last["err_msg_chinese"].get<std::string>());
    }
    return answer_with(directive(heard.empty() ? "syncing" : "sync_finished"));
  };
  EXPECT_EQ(0, h_.run());
  const std::string said =
      "grub-install: error: /usr/lib/grub/i386-pc/modinfo.sh doesn't exist. Please specify --target or --directory.";
  EXPECT_EQ(std::vector<std::string>{"booting: The boot repair failed (update_target.sh on the destination): " + said +
                                     ". Check the destination VM and the script's full output in the agent's log, "
                                     "then retry on the console. / 引导修复失败（目的端 update_target.sh）：" +
                                     said + "。请检查目的端虚机及 agent 日志中脚本的完整输出，然后在控制台重试。"},
            heard);
}

// The watch looks at a running transfer every 2 seconds; a transfer that
// tells of its end wakes it at once, so each of the three paths ends the
// pause it would otherwise wait out: the copy step settles 6 seconds sooner.
TEST_F(CopyPassTest, TheWatchWakesAtOnceWhenTheTransferSignalsItsEnd) {
  // Filled in the order of the loop: index 0 is the run without the end signal, index 1 the run
  // with it.
  std::vector<long> settled_at;
  for (const bool signals_end : {false, true}) {
    corvane_test::AgentHarness h;
    h.steps.mounted = three_paths();
    h.steps.used = {{"/", 100}, {"/data", 200}, {"/home", 300}};
    h.host.mounts += "/dev/vdc1 /home ext4 rw 0 0\n";
    h.host.sizes["/home"] = 1 << 30;
    for (const char* path : {"/", "/data", "/home"}) {
      // One progress entry per path makes the watch pause once per path. Without the signal that
      // pause lasts its full 2 seconds, and 3 paths times 2 seconds give the expected 6.
      h.steps.attempts[path] = {ScriptedAttempt{.progress = {{0.5, "1.00MB/s"}}, .signals_end = signals_end}};
    }
    long settled = -1;
    h.console.answer = [&](long seconds, const Json& body) {
      const Json& records = body["task_info"]["sub_task"];
      // Takes the first heartbeat that shows the settled step; later ones repeat the record and
      // must not move the time.
      if (settled < 0 && !records.empty() && records.back()["name"] == "syncing" && records.back()["progress"] == 1.0) {
        settled = seconds;
      }
      return answer_with(directive("syncing"));
    };
    EXPECT_EQ(0, h.run());
    settled_at.push_back(settled);
  }
  // Must stop the test on failure, since the next line indexes both entries.
  ASSERT_EQ(2u, settled_at.size());
  // If neither run settled, both values would be -1 and the difference 0, so that case fails here
  // too.
  EXPECT_EQ(6, settled_at[0] - settled_at[1]) << settled_at[0] << " " << settled_at[1];
}

TEST_F(CopyPassTest, StopHoldsTheTransferUntilTheConsoleSaysLastSyncing) {
  // Ten entries at 2 seconds apiece keep the transfer running for about 20 s, well past the stop
  // at 3 s and the release at 9 s.
  h_.steps.attempts["/data"] = {ScriptedAttempt{.progress = std::vector<SyncExecuteInfo>(10, {0.5, "1.00MB/s"})}};
  // The console says "stop" from second 3 up to but not including 9. Several heartbeats may hear
  // it, yet the transcript must show one suspend and one resume, with no second copy of /data.
  status_at = [](long seconds) {
    return std::string(seconds >= 3 && seconds < 9 ? "stop" : seconds >= 9 ? "last_syncing" : "syncing");
  };
  std::vector<std::string> statuses;
  // Notes the status the agent itself reports, each change once. "stop" must not turn up among
  // them: the agent goes on showing "syncing" while the transfer is held.
  h_.console.answer = [&](long seconds, const Json& body) {
    const std::string status = body["task_info"]["status"];
    if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
    return answer_with(directive(status_at(seconds)));
  };
  EXPECT_EQ(0, h_.run());
  EXPECT_EQ(
      (std::vector<std::string>{"copy / to /mnt/sysdisk without ['/data', '/home']", "copy /data to /mnt/datadisk1",
                                "suspend /data", "resume /data", "copy /home to /mnt/datadisk2",
                                "boot linux-test {'/': '/mnt/sysdisk', "
                                "'/data': '/mnt/datadisk1', '/home': '/mnt/datadisk2'}"}),
      steps_only());
  EXPECT_EQ((std::vector<std::string>{"", "syncing", "last_syncing"}), statuses);
}

TEST_F(CopyPassTest, AStopOfTheAgentEndsTheRunningTransferAndReportsNothing) {
  // A hundred entries last about 200 s, so the stop at 20 s falls in the middle of the copy of
  // /data.
  h_.steps.attempts["/data"] = {ScriptedAttempt{.progress = std::vector<SyncExecuteInfo>(100, {0.5, "1.00MB/s"})}};
  full_task();
  h_.terminate_at(20);
  EXPECT_EQ(0, h_.run());
  // The running transfer is reaped, and neither /home nor the boot step starts after it.
  EXPECT_EQ((std::vector<std::string>{"copy / to /mnt/sysdisk without ['/data', '/home']",
                                      "copy /data to /mnt/datadisk1", "reap /data"}),
            steps_only());
  // Being stopped is not a failure of the copy: no error is logged for the path, only the warning
  // checked next.
  EXPECT_TRUE(h_.log.matching("rsync failed").empty());
  EXPECT_EQ(std::vector<std::string>{"WARNING - the copy was stopped with the agent; the next start copies again"},
            h_.log.matching("stopped with the agent"));
  EXPECT_EQ(std::vector<std::string>{"INFO - end sync task, self.terminated: True"}, h_.log.matching("end sync task"));
  // The saved state has to stay at "syncing", since that is what makes the next start enter the
  // copy step again.
  EXPECT_NE(std::string::npos, h_.dir.read("machine_state.json").find("\"syncing\""));
}

// Records carry the times of the runtime's clock: on the virtual clock the
// same times every run.
TEST_F(CopyPassTest, RecordsAreStampedWithTheClocksWallTime) {
  // The expected times are in UTC. tzset makes the C library take up the new TZ, so the result
  // does not depend on the zone of the machine that runs the test.
  setenv("TZ", "UTC", 1);
  tzset();
  // Three entries at 2 seconds apiece make the copy step last 6 s. Mounting and booting take no
  // virtual time, so their records start and end in the same second.
  h_.steps.attempts["/data"] = {ScriptedAttempt{.progress = std::vector<SyncExecuteInfo>(3, {0.5, "1.00MB/s"})}};
  Json last;
  h_.console.answer = [&](long, const Json& body) {
    // Overwritten by every heartbeat, so after the run it holds the last one, with the records of
    // all three steps.
    last = body;
    return answer_with(directive("syncing"));
  };
  EXPECT_EQ(0, h_.run());
  std::vector<std::string> times;
  for (const auto& record : last["task_info"]["sub_task"]) {
    times.push_back(record["name"].get<std::string>() + " " + record["start_time"].get<std::string>() + " " +
                    record["end_time"].get<std::string>());
  }
  EXPECT_EQ((std::vector<std::string>{"mounting 2026-01-01 00:00:00 2026-01-01 00:00:00",
                                      "syncing 2026-01-01 00:00:00 2026-01-01 00:00:06",
                                      "booting 2026-01-01 00:00:06 2026-01-01 00:00:06"}),
            times);
}

}  // namespace
}  // namespace corvane_agent
