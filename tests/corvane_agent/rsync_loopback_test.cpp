// The copy with real rsync processes over a test sshd on loopback, into
// temporary directories: what arrives, the retries, the hold on "stop", the
// stops, and the figures of the heartbeat. rsync is run exactly as in
// production (no -e option); $RSYNC_RSH points its ssh at the test sshd.
// Needs root (sshd, numeric owners); skipped otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "corvane_agent/rsync/rsync.h"
#include "corvane_agent/runtime.h"
#include "support/agent_harness.h"
#include "support/copy_trees.h"
#include "support/loopback_sshd.h"

namespace corvane_agent {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using corvane_test::plant_file;
using corvane_test::tree_listing;

// The clock of these tests: ten times real time, so the agent's 2-second
// watch takes 0.2 s while rsync runs in real time.
constexpr double kClockFactor = 10;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Processes of this machine whose command line contains `fragment`, as
// "pid state cmdline" lines (this test process left out).
std::vector<std::string> processes_naming(const std::string& fragment) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid())) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(fragment) == std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto state_at = stat.rfind(')') + 2;
    found.push_back(pid + " " + (state_at < stat.size() ? stat.substr(state_at, 1) : "?") + " " + cmdline);
  }
  return found;
}

// The state letter (R, S, T ...) of this process's rsync child; "" when
// there is none.
std::string child_rsync_state() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(rsync)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid()) return state;
  }
  return "";
}

// Waits up to `seconds` (real time) for no process to name `fragment`.
std::vector<std::string> left_after(const std::string& fragment, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto found = processes_naming(fragment);
  while (!found.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    found = processes_naming(fragment);
  }
  return found;
}

// The log lines that contain any of `fragments`, in order.
std::vector<std::string> lines_with(const corvane_test::LogCapture& log, const std::vector<std::string>& fragments) {
  std::vector<std::string> found;
  for (const auto& line : log.lines()) {
    for (const auto& fragment : fragments) {
      if (line.find(fragment) != std::string::npos) {
        found.push_back(line);
        break;
      }
    }
  }
  return found;
}

Json answer_with(Json task_metadata) { return {{"taskMetadata", std::move(task_metadata)}}; }

class RsyncLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!corvane_test::LoopbackSshd::available()) {
      GTEST_SKIP() << "needs root and /usr/sbin/sshd: the copy runs over a test sshd on loopback";
    }
    client_.emplace(keys_.path());
    sshd_.emplace(server_.path(), client_->public_line());
    client_->use_port(sshd_->port());
    ASSERT_TRUE(sshd_->wait_until_listening()) << sshd_->log();
    setenv("RSYNC_RSH", client_->rsync_rsh().c_str(), 1);
    for (const char* list : {"excludes/default_exclude.txt", "excludes/root_exclude.txt"}) {
      h_.dir.write(list, read_file(fs::path(CORVANE_SOURCE_DIR) / "scripts" / list));
    }
    h_.dir.write(
        "user_cfg.json",
        R"({"host": "127.0.0.1:9", "ak": "ak", "sk": "sk", "rsync_retry_times": 3, "rsync_retry_interval": 1})");
    h_.run_clock = &clock_;
    h_.steps.real_transfers = true;
  }
  void TearDown() override { unsetenv("RSYNC_RSH"); }

  // A directive that sends the copy to the test sshd.
  static Json to_loopback(const std::string& status, const std::string& sub_task_id = "sub-1",
                          const std::string& sync_type = "full", long long bwlimit = 0) {
    Json d = corvane_test::directive(status, sub_task_id, sync_type);
    d["destIp"] = "127.0.0.1";
    d["bwlimit"] = bwlimit;
    return d;
  }
  // The mount step yields these source trees and destination directories.
  void copy_paths(const std::vector<std::pair<fs::path, fs::path>>& paths) {
    MountResult result;
    for (const auto& [src, dest] : paths) {
      result.src_to_dest.set(src.string(), dest.string());
      h_.steps.used[src.string()] = 1 << 20;
      // Only this machine's own file systems are copied.
      h_.host.mounts += "/dev/loop7 " + src.string() + " ext4 rw 0 0\n";
      h_.host.sizes[src.string()] = 1 << 30;
    }
    h_.steps.mounted = result;
  }
  // One run of the Rsync class alone; returns its exit status.
  int copy_alone(const TransferOrder& order) {
    int status = -1;
    runtime_.run([&] {
      Rsync rsync(runner_, runtime_, h_.dir.path(), order);
      if (const auto fault = rsync.start_sync()) {
        ADD_FAILURE() << *fault;
        return;
      }
      while (!rsync.finished()) runtime_.sleep(0.1);
      status = rsync.returncode();
    });
    return status;
  }

  corvane_test::WorkDir keys_, server_, src_, dest_;
  corvane_test::ScaledClock clock_{kClockFactor};
  Runtime runtime_{clock_};
  RealCommandRunner runner_;
  std::optional<corvane_test::LoopbackSshClient> client_;
  std::optional<corvane_test::LoopbackSshd> sshd_;
  corvane_test::AgentHarness h_;
};

// The full copy of an incremental task, then a second piece of work after
// changes, additions and deletions on the source: both copies equal the
// source exactly (content, modes, numeric owners, links), both paths.
TEST_F(RsyncLoopbackTest, FullThenIncrementalCopyMatchTheSource) {
  const fs::path sys = src_.path() / "sys", data = src_.path() / "data";
  corvane_test::plant_sample_tree(sys);
  plant_file(data / "db/table", "rows\n", 0600, 999, 999);
  plant_file(data / "db/old", "to be deleted\n", 0600, 999, 999);
  copy_paths({{sys, dest_.path() / "sysdisk"}, {data, dest_.path() / "datadisk1"}});

  int finished_reports = 0;
  std::vector<std::string> after_full_copy;
  h_.console.answer = [&](long, const Json& body) {
    if (body["task_info"]["finished"] == true && ++finished_reports == 1) {
      // Between the two pieces of work: the first copy, then new changes.
      after_full_copy.push_back(testing::PrintToString(tree_listing(dest_.path() / "sysdisk") == tree_listing(sys)));
      after_full_copy.push_back(testing::PrintToString(tree_listing(dest_.path() / "datadisk1") == tree_listing(data)));
      plant_file(sys / "etc/app.conf", "listen 8080 # changed\n", 0600, 0, 4242);
      plant_file(sys / "srv/site/new/page.html", "new page\n", 0644, 4321, 4321);
      fs::remove_all(sys / "srv/site/sticky dir");
      fs::remove(sys / "srv/dangling");
      fs::create_symlink("site/run.sh", sys / "srv/dangling");
      chmod((sys / "srv/site/run.sh").c_str(), 0700);
      fs::remove(data / "db/old");
      plant_file(data / "db/added", "added\n", 0640, 1000, 1000);
    }
    if (finished_reports == 0) return answer_with(to_loopback("syncing", "sub-1", "incremental"));
    if (finished_reports == 1) return answer_with(to_loopback("syncing", "sub-2", "incremental"));
    return answer_with(to_loopback("sync_finished", "sub-2", "incremental"));
  };

  EXPECT_EQ(0, h_.run());
  EXPECT_EQ((std::vector<std::string>{"true", "true"}), after_full_copy);
  EXPECT_EQ(tree_listing(sys), tree_listing(dest_.path() / "sysdisk"));
  EXPECT_EQ(tree_listing(data), tree_listing(dest_.path() / "datadisk1"));
  EXPECT_EQ(std::vector<std::string>{}, h_.log.matching("rsync error"));
  EXPECT_EQ(2u, h_.log.matching("finished incremental once").size());
}

// Each custom line is one --exclude= (the empty one too), split by shell
// rules: an unquoted space splits a line into words, quotes keep one.
TEST_F(RsyncLoopbackTest, CustomExcludesLeaveTheirPathsOut) {
  const fs::path src = src_.path() / "tree";
  for (const std::string name : {"keep/a", "keep/b.log", "skip_me/a", "cache/a", "logs/a", "with space/a", "with/a",
                                 "deep/x/cache/a", "proc/cpuinfo"}) {
    plant_file(src / name, name);
  }
  h_.dir.write("excludes/custom_exclude.txt", "/skip_me\n\n/cache --exclude=/logs\n\"/with space\"\n");
  const fs::path dest = dest_.path() / "datadisk1";

  EXPECT_EQ(0, copy_alone({src.string(), dest.string(), "127.0.0.1", "root", 0, std::nullopt}));

  std::vector<std::string> copied;
  for (const auto& line : tree_listing(dest)) copied.push_back(line.substr(0, line.find(' ')));
  // The root's own /proc/* is no pattern of a data disk's copy: its proc/
  // arrives whole.
  EXPECT_EQ((std::vector<std::string>{".", "deep", "deep/x", "deep/x/cache", "deep/x/cache/a", "keep", "keep/a",
                                      "keep/b.log", "proc", "proc/cpuinfo", "with", "with/a"}),
            copied);
  Rsync rsync(runner_, runtime_, h_.dir.path(), {src.string(), dest.string(), "127.0.0.1", "root", 0, std::nullopt});
  const auto command = rsync.commands();
  ASSERT_TRUE(command.ok()) << command.error();
  EXPECT_EQ((std::vector<std::string>{"rsync",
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
                                      "-X",
                                      src.string() + "/",
                                      "root@127.0.0.1:" + dest.string(),
                                      "--exclude=/skip_me",
                                      "--exclude=",
                                      "--exclude=/cache",
                                      "--exclude=/logs",
                                      "--exclude=/with space",
                                      "--exclude-from=./excludes/default_exclude.txt"}),
            command->argv);
}

// A limit from the directive reaches rsync and holds the copy back; while
// it runs the heartbeat carries the figures: speed 0 and no estimate
// before rsync's first progress line, then rsync's speed text, a whole
// number of seconds left and the fraction done.
TEST_F(RsyncLoopbackTest, LimitedCopyTakesItsTimeAndTheHeartbeatCarriesItsFigures) {
  const fs::path src = src_.path() / "data";
  plant_file(src / "big.bin", corvane_test::random_bytes(3 << 20));
  plant_file(src / "small", "small\n");
  copy_paths({{src, dest_.path() / "datadisk1"}});
  std::vector<Json> figures;  // (speed, left_time, progress) of each heartbeat during the copy
  h_.console.answer = [&](long, const Json& body) {
    const Json& info = body["task_info"];
    if (info["status"] == "syncing" && info["sub_task"].size() == 2 && info["sub_task"][1]["progress"] != 1.0) {
      figures.push_back(Json::array({info["speed"], info["left_time"], info["progress"]}));
    }
    return answer_with(to_loopback("syncing", "sub-1", "full", 1024));
  };

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, h_.run());
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_EQ(tree_listing(src), tree_listing(dest_.path() / "datadisk1"));
  EXPECT_TRUE(h_.log.matching("rsync cmd: ")[0].ends_with(" --bwlimit=1024")) << h_.log.matching("rsync cmd: ")[0];
  EXPECT_GE(took, 2.0) << "3 MiB that do not compress, at 1 MiB/s";

  ASSERT_GE(figures.size(), 3u);
  EXPECT_EQ(Json::array({0, 999999, 0}), figures.front());
  const std::regex speed_text("[0-9]+\\.[0-9]{2}[kMG]?B/s");
  bool estimated = false;
  for (const Json& f : figures) {
    EXPECT_TRUE(f[1].is_number_integer()) << f;
    EXPECT_TRUE(f[2].is_number() && f[2] >= 0 && f[2] <= 1) << f;
    if (f[0] == 0) {
      EXPECT_EQ(999999, f[1]) << f;
      continue;
    }
    EXPECT_TRUE(f[0].is_string() && std::regex_match(f[0].get<std::string>(), speed_text)) << f;
    if (f[2] > 0 && f[2] < 1 && f[1] < 999999) estimated = true;
  }
  EXPECT_TRUE(estimated) << Json(figures).dump();
}

// The first attempt fails (the destination's parent directory is missing);
// while the agent pauses before the next one the directory appears, and
// the second attempt copies.
TEST_F(RsyncLoopbackTest, FailedAttemptIsRetriedAfterThePause) {
  const fs::path src = src_.path() / "data";
  plant_file(src / "file", "content\n");
  const fs::path dest = dest_.path() / "later/datadisk1";
  copy_paths({{src, dest}});
  h_.console.answer = [&](long, const Json&) { return answer_with(to_loopback("syncing")); };
  clock_.on_wait([&] {
    if (!fs::exists(dest.parent_path()) && !h_.log.matching("rsync error with code").empty()) {
      fs::create_directory(dest.parent_path());
    }
  });

  EXPECT_EQ(0, h_.run());
  EXPECT_EQ(tree_listing(src), tree_listing(dest));
  const auto errors = h_.log.matching("rsync error with code");
  ASSERT_EQ(1u, errors.size()) << h_.log.all_text();
  EXPECT_TRUE(std::regex_match(errors[0], std::regex("ERROR - rsync error with code: [1-9][0-9]*"))) << errors[0];
  EXPECT_EQ(std::vector<std::string>{}, h_.log.matching("rsync failed"));
}

// "stop" holds the running rsync (state T) until "last_syncing" lets it go
// on; the task record then says "last_syncing" and the copy completes.
TEST_F(RsyncLoopbackTest, StopHoldsTheRsyncAndLastSyncingLetsItGoOn) {
  const fs::path src = src_.path() / "data";
  plant_file(src / "big.bin", corvane_test::random_bytes(3 << 20));
  copy_paths({{src, dest_.path() / "datadisk1"}});
  enum { copying, held, released } phase = copying;
  int held_answers = 0;
  std::vector<std::string> states_held, states_released;  // of the rsync process, at each answer
  std::vector<std::string> statuses_released;
  h_.console.answer = [&](long, const Json& body) {
    const Json& info = body["task_info"];
    const std::string state = child_rsync_state();
    if (phase == copying && info["progress"].is_number() && info["progress"] > 0) phase = held;
    if (phase == held) {
      // Give the watch time to act, then look at the process a few times.
      if (++held_answers > 4) states_held.push_back(state);
      if (states_held.size() == 4)
        phase = released;
      else
        return answer_with(to_loopback("stop", "sub-1", "full", 1024));
    }
    if (phase == released) {
      if (!state.empty()) states_released.push_back(state);
      statuses_released.push_back(info["status"].get<std::string>());
      return answer_with(to_loopback("last_syncing", "sub-1", "full", 1024));
    }
    return answer_with(to_loopback("syncing", "sub-1", "full", 1024));
  };

  EXPECT_EQ(0, h_.run());
  EXPECT_EQ(std::vector<std::string>(4, "T"), states_held);
  // Held until the watch reads "last_syncing", then running to its end
  // (Z: ended, not yet reaped by the agent's next poll).
  std::string seen;
  for (const auto& state : states_released) seen += state;
  EXPECT_TRUE(std::regex_match(seen, std::regex("T*[RSD]+Z?"))) << seen;
  EXPECT_NE(statuses_released.end(), std::find(statuses_released.begin(), statuses_released.end(), "last_syncing"));
  EXPECT_FALSE(h_.log.matching("rsync has been stopped").empty());
  EXPECT_EQ(tree_listing(src), tree_listing(dest_.path() / "datadisk1"));
}

// stop_sync (the waiting report's stop) ends a running rsync with SIGTERM
// without waiting for it, and logs the warning.
TEST_F(RsyncLoopbackTest, StopSyncEndsARunningRsync) {
  const fs::path src = src_.path() / "data";
  plant_file(src / "big.bin", corvane_test::random_bytes(2 << 20));
  bool was_running = false;
  int status = 0;
  runtime_.run([&] {
    Rsync rsync(runner_, runtime_, h_.dir.path(),
                {src.string(), (dest_.path() / "datadisk1").string(), "127.0.0.1", "root", 512, std::nullopt});
    ASSERT_EQ(std::nullopt, rsync.start_sync());
    runtime_.sleep(5);  // half a second: ssh is up, the copy runs
    was_running = rsync.is_running();
    rsync.stop_sync();
    while (!rsync.finished()) runtime_.sleep(0.1);
    status = rsync.returncode();
  });
  EXPECT_TRUE(was_running);
  EXPECT_EQ(20, status) << "rsync's status for an end by SIGTERM";
  EXPECT_EQ(std::vector<std::string>{"WARNING - The rsync is exited and the sync progress is stopped, if you want to "
                                     "resume the sync progress, please do not exit the agent"},
            h_.log.matching("rsync is exited"));
  EXPECT_EQ(std::vector<std::string>{}, left_after(src.string(), 5));
}

// SIGTERM to the agent during a copy: the rsync is ended and reaped, the
// agent ends with its stop lines and status 0, and no process of the copy
// (rsync, its ssh, the receiving side) is left.
TEST_F(RsyncLoopbackTest, SigtermDuringACopyLeavesNoRsync) {
  const fs::path src = src_.path() / "data";
  plant_file(src / "big.bin", corvane_test::random_bytes(3 << 20));
  const fs::path dest = dest_.path() / "datadisk1";
  copy_paths({{src, dest}});
  bool raised = false;
  h_.console.answer = [&](long, const Json& body) {
    if (!raised && body["task_info"]["progress"].is_number() && body["task_info"]["progress"] > 0) {
      raised = true;
      std::raise(SIGTERM);
    }
    return answer_with(to_loopback("syncing", "sub-1", "full", 1024));
  };

  EXPECT_EQ(0, h_.run());
  EXPECT_TRUE(raised);
  EXPECT_EQ((std::vector<std::string>{
                "WARNING - The agent is forcibly terminated and the migration process will exit, signum is: 15",
                "WARNING - The rsync is exited and the sync progress is stopped, if you want to resume the sync "
                "progress, please do not exit the agent",
                "WARNING - the copy was stopped with the agent; the next start copies again",
                "INFO - end sync task, self.terminated: True"}),
            lines_with(h_.log, {"terminated", "rsync is exited", "copy was stopped", "killed"}));
  EXPECT_EQ(std::vector<std::string>{}, left_after(src.string(), 5));
  EXPECT_EQ(std::vector<std::string>{}, left_after(dest.string(), 5));
}

// The system disk's form: "/" is copied with -R into /mnt/sysdisk, leaving
// out the data disk /data, which is copied on its own into /mnt/datadisk1.
// Runs only in a small root of its own (tests/support/with_small_root.sh,
// the CTest entry agent_tests_small_root): the custom list leaves out every
// top-level directory of that root but the test's own trees, and the
// default list empties /proc, /dev, /run, /tmp and /mnt.
TEST_F(RsyncLoopbackTest, SystemDiskCopyLeavesTheDataDiskToItsOwnCopy) {
  if (std::getenv("CORVANE_SMALL_ROOT") == nullptr) {
    GTEST_SKIP() << "copies \"/\": runs under tests/support/with_small_root.sh (CTest: agent_tests_small_root)";
  }
  corvane_test::plant_sample_tree("/srv/site");
  plant_file("/data/db/table", "rows\n", 0600, 999, 999);
  plant_file("/data/srv/site/not-in-sysdisk", "data disk\n");
  plant_file("/tmp/scratch", "left out\n");
  std::string custom;
  std::vector<std::string> kept_top;
  for (const auto& entry : fs::directory_iterator("/")) {
    const std::string name = entry.path().filename().string();
    if (name == "srv" || name == "data") continue;
    if (name == "proc" || name == "dev" || name == "run" || name == "tmp" || name == "mnt") {
      kept_top.push_back(name);  // kept, empty
      continue;
    }
    custom += "/" + name + "\n";
  }
  h_.dir.write("excludes/custom_exclude.txt", custom);
  h_.console.answer = [&](long, const Json&) { return answer_with(to_loopback("syncing")); };

  EXPECT_EQ(0, h_.run());
  EXPECT_EQ(tree_listing("/srv"), tree_listing("/mnt/sysdisk/srv"));
  EXPECT_EQ(tree_listing("/data"), tree_listing("/mnt/datadisk1"));
  EXPECT_FALSE(fs::exists("/mnt/sysdisk/data"));
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator("/mnt/sysdisk")) top.push_back(entry.path().filename().string());
  kept_top.push_back("srv");
  std::sort(top.begin(), top.end());
  std::sort(kept_top.begin(), kept_top.end());
  EXPECT_EQ(kept_top, top);
  for (const std::string emptied : {"proc", "dev", "run", "tmp", "mnt"}) {
    EXPECT_TRUE(fs::is_empty("/mnt/sysdisk/" + emptied)) << emptied;
  }
  EXPECT_EQ(std::vector<std::string>{}, h_.log.matching("rsync error"));
  EXPECT_EQ(
      (std::vector<std::string>{"INFO - src / to dest: /mnt/sysdisk", "INFO - src /data to dest: /mnt/datadisk1"}),
      h_.log.matching(" to dest: "));
}

namespace live {

// Makes `depth` directories of 200 bytes' names below `top`, and a file in
// the deepest: a path longer than the 4095 bytes a path may have. Made
// step by step from each directory, as a path that long cannot be named.
void plant_too_deep(const fs::path& top, int depth) {
  fs::create_directories(top);
  int fd = open(top.c_str(), O_DIRECTORY | O_CLOEXEC);
  const std::string name(200, 'd');
  for (int i = 0; i < depth && fd >= 0; ++i) {
    mkdirat(fd, name.c_str(), 0755);
    const int next = openat(fd, name.c_str(), O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  const int file = openat(fd, "leaf", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(5, write(file, "leaf\n", 5));
  close(file);
  close(fd);
}

// rm walks a tree deeper than a path can name; std::filesystem cannot.
void remove_deep(const fs::path& top) { (void)std::system(("rm -rf '" + top.string() + "'").c_str()); }

// Whether `dir` holds an entry whose name contains `part`.
bool holds(const fs::path& dir, const std::string& part) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    if (entry.path().filename().string().find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace live

// Files deleted while rsync copies the tree it listed: status 24, counted
// as a complete copy without another attempt, one warning naming the first
// few, and the console hears no error.
TEST_F(RsyncLoopbackTest, FilesVanishingDuringTheCopyLeaveACompleteCopyAndOneWarning) {
  const fs::path src = src_.path() / "data", dest = dest_.path() / "datadisk1";
  // 10 MB before the files that go: more than ssh and the pipes hold ahead.
  for (int i = 0; i < 100; ++i) plant_file(src / fmt::format("a{:03}", i), corvane_test::random_bytes(100000 + i));
  for (int i = 0; i < 50; ++i) plant_file(src / fmt::format("z{:03}", i), corvane_test::random_bytes(20000));
  copy_paths({{src, dest}});
  bool churned = false;
  clock_.on_wait([&] {
    // rsync has listed the tree and copies its first files: the last ones go.
    if (!churned && live::holds(dest, "a0")) {
      for (int i = 0; i < 50; ++i) fs::remove(src / fmt::format("z{:03}", i));
      churned = true;
    }
  });
  bool error_heard = false;
  double copied = 0;
  h_.console.answer = [&](long, const Json& body) {
    const Json& info = body["task_info"];
    if (info["status"] == "error") error_heard = true;
    if (info["sub_task"].size() == 2 && info["sub_task"][1]["name"] == "syncing") {
      copied = info["sub_task"][1]["progress"].get<double>();
    }
    return answer_with(to_loopback("syncing", "sub-1", "full", 2048));
  };
  EXPECT_EQ(0, h_.run());
  ASSERT_TRUE(churned) << h_.log.all_text();
  EXPECT_FALSE(error_heard);
  EXPECT_EQ(1.0, copied);
  EXPECT_EQ(1u, h_.log.matching("rsync cmd: ").size()) << h_.log.all_text();
  EXPECT_EQ(std::vector<std::string>{}, h_.log.matching("rsync error with code"));
  const auto warned = h_.log.matching("vanished while");
  ASSERT_EQ(1u, warned.size()) << h_.log.all_text();
  EXPECT_TRUE(std::regex_match(warned[0], std::regex("WARNING - [1-9][0-9]* files vanished while " + src.string() +
                                                     " was copied \\(rsync status 24\\); the copy counts as "
                                                     "complete, without them: [^,]*z0[0-9][0-9], [^,]*z0[0-9][0-9], "
                                                     "[^,]*z0[0-9][0-9](, \\.\\.\\.)?")))
      << warned[0];
  EXPECT_EQ(tree_listing(src), tree_listing(dest));
}

// A path longer than a path may be fails the same way in every attempt:
// the path ends at once, and the console's messages name it; the rest of
// the tree is copied.
TEST_F(RsyncLoopbackTest, APathTooLongEndsItsCopyAtOnceAndTheConsoleHearsWhich) {
  const fs::path src = src_.path() / "data", dest = dest_.path() / "datadisk1";
  plant_file(src / "fine", "fine\n");
  live::plant_too_deep(src / "deep", 21);
  copy_paths({{src, dest}});
  std::vector<Json> heard;  // the step records of the error reports
  h_.console.answer = [&](long, const Json& body) {
    const Json& info = body["task_info"];
    // The error report; the heartbeats after it repeat the status.
    if (info["status"] == "error" && heard.empty()) heard.push_back(info["sub_task"].back());
    return answer_with(to_loopback(heard.empty() ? "syncing" : "sync_finished"));
  };
  EXPECT_EQ(0, h_.run());
  EXPECT_EQ(1u, h_.log.matching("rsync cmd: ").size()) << h_.log.all_text();
  ASSERT_EQ(1u, heard.size()) << h_.log.all_text();
  const std::string english = heard[0]["err_msg_english"];
  const std::string chinese = heard[0]["err_msg_chinese"];
  EXPECT_EQ(0u, english.find("The copy of " + src.string() +
                             " failed: rsync status 23 (partial transfer due to error): a path is too long to be "
                             "copied: deep/" +
                             std::string(95, 'd') + "..."))
      << english;
  EXPECT_TRUE(
      english.ends_with("d. Add the paths to excludes/custom_exclude.txt, or shorten them on the source, "
                        "then retry on the console."))
      << english;
  EXPECT_NE(std::string::npos, chinese.find("路径过长，无法复制：deep/ddd")) << chinese;
  EXPECT_EQ(std::vector<std::string>{"ERROR - the copy of " + src.string() +
                                     " ends after 1 attempts: another attempt cannot cure it"},
            h_.log.matching("ends after"));
  EXPECT_EQ("fine\n", read_file(dest / "fine"));
  live::remove_deep(src / "deep");
  live::remove_deep(dest / "deep");
}

// A log cut short while rsync reads it (logrotate's copytruncate): the
// attempt ends with 23, another attempt copies the file as it is now.
TEST_F(RsyncLoopbackTest, AFileTruncatedWhileReadIsCopiedByTheNextAttempt) {
  const fs::path src = src_.path() / "data", dest = dest_.path() / "datadisk1";
  plant_file(src / "app.log", corvane_test::random_bytes(8 << 20));
  copy_paths({{src, dest}});
  bool truncated = false;
  clock_.on_wait([&] {
    if (!truncated && live::holds(dest, "app.log")) {
      fs::resize_file(src / "app.log", 1000);
      truncated = true;
    }
  });
  bool error_heard = false;
  h_.console.answer = [&](long, const Json& body) {
    if (body["task_info"]["status"] == "error") error_heard = true;
    return answer_with(to_loopback("syncing", "sub-1", "full", 2048));
  };
  EXPECT_EQ(0, h_.run());
  ASSERT_TRUE(truncated);
  EXPECT_FALSE(error_heard);
  EXPECT_EQ(std::vector<std::string>{"ERROR - rsync error with code: 23"}, h_.log.matching("rsync error with code"))
      << h_.log.all_text();
  EXPECT_EQ(2u, h_.log.matching("rsync cmd: ").size());
  const auto said = h_.log.matching("read errors mapping");
  ASSERT_EQ(1u, said.size()) << h_.log.all_text();
  EXPECT_TRUE(said[0].starts_with("WARNING - rsync said: rsync: [sender] read errors mapping \"" +
                                  (src / "app.log").string() + "\": "))
      << said[0];
  EXPECT_EQ(tree_listing(src), tree_listing(dest));
}

}  // namespace
}  // namespace corvane_agent
