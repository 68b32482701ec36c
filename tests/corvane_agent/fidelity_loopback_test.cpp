// The copy keeps every attribute: the fidelity corpus (tools/fidelity/
// corpus.py: hard-link groups across directories, a 100 GB hole and a
// lastlog of a directory-service UID on a file system of 400 MB, ACLs with
// masks and default ACLs, file capabilities, user.* and trusted.*
// attributes, immutable and append-only files, devices, FIFOs, sockets,
// long and non-UTF-8 names) is copied by the agent's copy pass with the
// real rsync over a test sshd on loopback, from one loop-mounted ext4 to
// another; then the source changes as a live server does (hard links
// broken and made, a flagged file rewritten) and the next pass copies
// again. After each pass the trees are compared strictly.
// Needs root, sshd, loop devices and the acl, attr, libcap2-bin tools;
// skipped otherwise.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/agent_harness.h"
#include "support/child_process.h"
#include "support/loopback_sshd.h"
#include "support/test_clocks.h"

namespace corvane_agent {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const fs::path kCorpus = fs::path(CORVANE_SOURCE_DIR) / "tools" / "fidelity" / "corpus.py";

corvane_test::ChildRun run(const std::vector<std::string>& argv) {
  corvane_test::ChildOptions options;
  options.output = corvane_test::Redirect::capture();
  options.errors = corvane_test::Redirect::to_output();
  return corvane_test::run_child(argv, options);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "" when the trees are equal, else every difference.
std::string differences(const fs::path& src, const fs::path& dest) {
  const auto compared = run({"python3", kCorpus.string(), "compare", src.string(), dest.string()});
  return compared.status == 0 ? "" : "status " + std::to_string(compared.status) + ":\n" + compared.output;
}

Json answer_with(Json task_metadata) { return {{"taskMetadata", std::move(task_metadata)}}; }

class FidelityLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!corvane_test::LoopbackSshd::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    for (const char* tool : {"setfacl", "setfattr", "setcap", "chattr", "mkfs.ext4"}) {
      if (run({"sh", "-c", std::string("command -v ") + tool}).status != 0) GTEST_SKIP() << "needs " << tool;
    }
    // Two small ext4 file systems: the 100 GB hole and the 509 GB lastlog
    // would fill the destination many times over if written whole.
    for (auto* side : {&src_, &dest_}) {
      const fs::path image = images_.path() / (side == &src_ ? "src.img" : "dest.img");
      fs::create_directories(*side);
      if (run({"truncate", "-s", "400M", image.string()}).status != 0 ||
          run({"mkfs.ext4", "-q", "-F", image.string()}).status != 0 ||
          run({"mount", "-o", "loop", image.string(), side->string()}).status != 0) {
        GTEST_SKIP() << "cannot loop-mount an ext4 image";
      }
      mounted_.push_back(*side);
    }
    client_.emplace(keys_.path());
    sshd_.emplace(server_.path(), client_->public_line());
    client_->use_port(sshd_->port());
    ASSERT_TRUE(sshd_->wait_until_listening()) << sshd_->log();
    // rsync reaches the test sshd through $RSYNC_RSH, the agent's own ssh
    // commands (the probe, the work around rsync) through an ssh first on
    // PATH.
    std::string rsh = client_->rsync_rsh();
    rsh.replace(0, rsh.find(' '), "/usr/bin/ssh");
    setenv("RSYNC_RSH", rsh.c_str(), 1);
    bin_ = images_.path() / "bin";
    fs::create_directories(bin_);
    std::ofstream(bin_ / "ssh") << "#!/bin/sh\nexec " << rsh << " \"$@\"\n";
    fs::permissions(bin_ / "ssh", fs::perms::owner_all);
    old_path_ = getenv("PATH");
    setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);

    for (const char* list : {"excludes/default_exclude.txt", "excludes/root_exclude.txt"}) {
      h_.dir.write(list, read_file(fs::path(CORVANE_SOURCE_DIR) / "scripts" / list));
    }
    h_.dir.write(
        "user_cfg.json",
        R"({"host": "127.0.0.1:9", "ak": "ak", "sk": "sk", "rsync_retry_times": 1, "rsync_retry_interval": 1})");
    h_.run_clock = &clock_;
    h_.steps.real_transfers = true;
    h_.steps.full_copy_plan = true;
    MountResult result;
    result.src_to_dest.set(src_.string(), dest_.string());
    h_.steps.used[src_.string()] = 64 << 20;
    h_.host.mounts += "/dev/loop7 " + src_.string() + " ext4 rw 0 0\n";
    h_.host.sizes[src_.string()] = 400 << 20;
    h_.steps.mounted = result;
  }
  void TearDown() override {
    unsetenv("RSYNC_RSH");
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
    for (const fs::path& dir : mounted_) umount2(dir.c_str(), MNT_DETACH);
  }

  static Json to_loopback(const std::string& status, const std::string& sub_task_id) {
    Json d = corvane_test::directive(status, sub_task_id, "incremental");
    d["destIp"] = "127.0.0.1";
    return d;
  }

  corvane_test::WorkDir images_, keys_, server_;
  fs::path src_ = images_.path() / "src", dest_ = images_.path() / "dest", bin_;
  std::string old_path_;
  std::vector<fs::path> mounted_;
  corvane_test::ScaledClock clock_{10};
  std::optional<corvane_test::LoopbackSshClient> client_;
  std::optional<corvane_test::LoopbackSshd> sshd_;
  corvane_test::AgentHarness h_;
};

// The full copy, then the next pass after the source broke and made hard
// links (the pass must not write one name's new content through the
// destination inode the other name still shares), rewrote an immutable
// file and grew an append-only one: both copies equal the source in every
// attribute, and the sparse giants went round rsync.
TEST_F(FidelityLoopbackTest, CorpusArrivesWholeInBothPasses) {
  const auto made = run({"python3", kCorpus.string(), "make", src_.string()});
  ASSERT_EQ(0, made.status) << made.output;

  int finished_reports = 0;
  std::string after_full_copy = "not compared";
  h_.console.answer = [&](long, const Json& body) {
    if (body["task_info"]["finished"] == true && ++finished_reports == 1) {
      after_full_copy = differences(src_, dest_);
      const auto mutated = run({"python3", kCorpus.string(), "mutate", src_.string()});
      EXPECT_EQ(0, mutated.status) << mutated.output;
    }
    if (finished_reports == 0) return answer_with(to_loopback("syncing", "sub-1"));
    if (finished_reports == 1) return answer_with(to_loopback("syncing", "sub-2"));
    return answer_with(to_loopback("sync_finished", "sub-2"));
  };

  EXPECT_EQ(0, h_.run());
  EXPECT_EQ("", after_full_copy);
  EXPECT_EQ("", differences(src_, dest_));
  EXPECT_EQ(std::vector<std::string>{}, h_.log.matching("rsync error"));
  EXPECT_EQ(std::vector<std::string>{}, h_.log.matching("leaves out"));
  EXPECT_EQ(2u, h_.log.matching("finished incremental once").size());
  // hole-100g, lastlog and faillog in each of the three passes: the full
  // copy, then an incremental copy in each piece of work.
  EXPECT_EQ(9u, h_.log.matching("data extents").size());
  // The destination took no more room than the source's data.
  EXPECT_EQ(std::vector<std::string>{}, h_.log.matching("No space left"));
}

}  // namespace
}  // namespace corvane_agent
