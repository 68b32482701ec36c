// The boot repair: the family the script is told, the map it receives, the
// files copied before it runs, and the heartbeats sent while each remote
// command runs and for a minute after it.
#include "corvane_agent/boot.h"

#include <gtest/gtest.h>

#include "corvane_agent/heart_beat.h"
#include "corvane_agent/runtime.h"
#include "support/agent_harness.h"
#include "support/log_capture.h"
#include "support/recording_command_runner.h"
#include "support/test_clocks.h"

namespace corvane_agent {
namespace {

using corvane_test::ScriptedCommand;
using Json = nlohmann::ordered_json;

// Sets the pairs in the order given; the expected commands and log lines below list them in that
// same order.
SrcToDest map_of(std::initializer_list<std::pair<std::string, std::string>> entries) {
  SrcToDest map;
  for (const auto& [src, dest] : entries) map.set(src, dest);
  return map;
}

TEST(BootFamily, TheFirstMatchingRowChoosesTheFamily) {
  struct Case {
    std::string platform, kernel_version, os_type, option;
  };
  // An option carries its own leading blank and is empty when nothing matches, so it can be put
  // into the script's command as it is. Rows with a distribution in the platform leave the other
  // two texts empty; the later rows name none there, so the choice falls to the kernel version and
  // then to the os type.
  const Case cases[] = {
      {"linux-3.10.0-1160.el7.x86_64-x86_64-with-centos-7.9.2009-core", "", "", " -t CentOS"},
      {"linux-4.18-x86_64-with-redhat-8.6-ootpa", "", "", " -t CentOS"},
      {"linux-5.14-x86_64-with-rocky-9.1", "", "", " -t CentOS"},
      {"linux-5.14-x86_64-with-almalinux-9.1", "", "", " -t CentOS"},
      {"linux-5.15.0-generic-x86_64-with-ubuntu-22.04-jammy", "", "", " -t Ubuntu"},
      {"linux-6.1.0-amd64-x86_64-with-debian-12.5", "", "", " -t Debian"},
      // A description that names no distribution: the kernel, then the os type.
      {"linux-5.4.0-x86_64-with-glibc2.31", "#1 SMP Ubuntu 5.4.0-42", "", " -t Ubuntu"},
      {"linux-5.10-x86_64-with-glibc2.34", "#1 SMP", "openeuler-22.03", " -t CentOS"},
      {"linux-5.14-x86_64-with-glibc2.31", "#1 SMP", "opensuse-15.4", " -t opensuse"},
      {"linux-4.19-x86_64-with-glibc2.28", "#1 SMP", "kylin-v10", " -t CentOS"},
      {"linux-5.14-x86_64-with-glibc2.31", "#1 SMP", "arch", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.option, boot_family_option(c.platform, c.kernel_version, c.os_type)) << c.platform;
  }
}

TEST(BootCommand, TheMapReachesTheScriptAsOneWord) {
  const SrcToDest two = map_of({{"/", "/mnt/sysdisk"}, {"/data", "/mnt/datadisk1"}});
  // The map goes out reversed, target first, with a comma after each pair: "/" to "/mnt/sysdisk"
  // becomes "/mnt/sysdisk:/,". The double blank before -t comes from the option's own leading
  // blank.
  EXPECT_EQ("bash -x /mnt/update_target.sh -i  -t CentOS -m /mnt/sysdisk:/,/mnt/datadisk1:/data,",
            update_target_command(" -t CentOS", two));
  EXPECT_EQ("bash -x /mnt/update_target.sh -i  -m /mnt/sysdisk:/,",
            update_target_command("", map_of({{"/", "/mnt/sysdisk"}})));
  // A blank or ";" in a mount point would break the command apart in the remote shell, so the
  // whole map is put in single quotes; the plain maps above stay unquoted.
  EXPECT_EQ("bash -x /mnt/update_target.sh -i  -t Debian -m '/mnt/sysdisk:/,/mnt/datadisk1:/my data;x,'",
            update_target_command(" -t Debian", map_of({{"/", "/mnt/sysdisk"}, {"/my data;x", "/mnt/datadisk1"}})));
  // An IPv6 address needs the brackets, because scp otherwise takes its first colon for the end of
  // the host name.
  EXPECT_EQ("root@[fd00::2]:/mnt/", scp_destination("root", "fd00::2", "/mnt/"));
}

// Joins a BootRepair to a recording runner, a scripted console and a virtual clock, so that a
// repair with its minutes of heartbeats runs without real waiting and leaves its commands to be
// inspected.
class BootRepairTest : public ::testing::Test {
 protected:
  BootRepairTest() {
    // Each heartbeat is answered with the same "syncing" directive, whatever its number or
    // content.
    script_.answer = [](long, const Json&) { return Json{{"taskMetadata", corvane_test::directive("syncing")}}; };
    boot_.platform = "linux-6.1.0-amd64-x86_64-with-debian-12.5";
    boot_.heart_beat = &heart_beat_;
  }

  // Runs a repair and the flush, as the boot step does, on the virtual clock.
  void repair(std::vector<ScriptedCommand> commands) {
    // A member rather than a local, so that the tests can read the recorded commands and options
    // after the repair has ended.
    runner_ = std::make_unique<corvane_test::RecordingCommandRunner>(std::move(commands));
    Runtime runtime(clock_);
    EXPECT_EQ(0, runtime.run([&] {
      BootRepair repair(*runner_, runtime, "/opt/agent", "#1 SMP Debian", "debian");
      repair.boot(boot_, map_of({{"/", "/mnt/sysdisk"}, {"/data", "/mnt/datadisk1"}}));
      // Runs whether or not boot() left an error in boot_, which lets the second test fail both
      // commands in one repair.
      repair.sync(boot_);
    }));
  }

  corvane_test::LogCapture log_;
  corvane_test::ScriptedHeartBeat beat_;
  // These references point into beat_, so beat_ must stay declared above them: members are
  // initialised in the order of declaration.
  corvane_test::VirtualClock& clock_ = beat_.clock;
  corvane_test::ConsoleScript& script_ = beat_.script;
  HeartBeat& heart_beat_ = beat_.heart_beat;
  Boot boot_{"root", "10.0.0.9"};
  std::unique_ptr<corvane_test::RecordingCommandRunner> runner_;
};

TEST_F(BootRepairTest, CopiesTheFilesRunsTheScriptAndBeatsWhileAndAfterEachRemoteCommand) {
  // The scripted results are used up in the order of the commands: ten for the copies, then one
  // for the script and one for sync.
  std::vector<ScriptedCommand> commands(10);                   // the copies
  commands.push_back({.output_while_running = {"", "", ""}});  // the script runs for three checks
  commands.push_back({});                                      // sync
  repair(commands);
  std::vector<Argv> expected;
  for (const auto& file : BOOT_SHIPPED_FILES) {
    expected.push_back({"scp", std::string(file.local), "root@10.0.0.9:" + std::string(file.remote_dir)});
  }
  const Argv ssh = {"ssh", "-o", "StrictHostKeyChecking=accept-new", "-v", "root@10.0.0.9"};
  // Both remote commands share the ssh words; each copy then gets its remote command line as one
  // last argument.
  expected.push_back(ssh);
  expected.back().push_back("bash -x /mnt/update_target.sh -i  -t Debian -m /mnt/sysdisk:/,/mnt/datadisk1:/data,");
  expected.push_back(ssh);
  expected.back().push_back("sync");
  EXPECT_EQ(expected, runner_->commands());
  // The copies run in the agent's directory, their errors on its stderr.
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_TRUE(runner_->options()[i].inherit_errors);
    EXPECT_EQ("/opt/agent", runner_->options()[i].directory);
  }
  // Three beats while the script runs and 61 after it; 61 after sync.
  EXPECT_EQ(3 + 61 + 61, script_.heart_beats);
  // One beat a second: 3 + 61 + 61 = 125 virtual seconds. The copies add neither time nor beats.
  EXPECT_EQ(125, std::chrono::duration_cast<std::chrono::seconds>(clock_.elapsed()).count());
  EXPECT_FALSE(boot_.err);
  // The value is present but empty, which is not the same as an optional that was never set.
  EXPECT_EQ(std::optional<std::string>(""), boot_.err_log);
  EXPECT_EQ((std::vector<std::string>{"INFO - [boot]pass src(/) to dest(/mnt/sysdisk) map to remote",
                                      "INFO - [boot]pass src(/data) to dest(/mnt/datadisk1) map to remote"}),
            log_.matching("[boot]pass"));
}

TEST_F(BootRepairTest, AFailedScriptGivesItsWholeErrorOutputAndAFailedSyncChangesNothing) {
  std::vector<ScriptedCommand> commands(10);
  // Script and sync fail with different texts and statuses, so the checks can tell whose result
  // ended up in boot_.
  commands.push_back({.errors = "+ grub-install /dev/vda\ngrub-install: error: no such disk\n", .status = 3});
  commands.push_back({.errors = "sync failed", .status = 1});
  repair(commands);
  EXPECT_TRUE(boot_.err);
  // The whole text is kept, the traced command line and the last line break included, and "sync
  // failed" has not replaced it.
  EXPECT_EQ(std::optional<std::string>("+ grub-install /dev/vda\ngrub-install: error: no such disk\n"), boot_.err_log);
  // The failed sync does leave its return code in the log, after that of the script.
  EXPECT_EQ(
      (std::vector<std::string>{"ERROR - there is error return code: 3", "ERROR - there is error return code: 1"}),
      log_.matching("there is error return code"));
}

}  // namespace
}  // namespace corvane_agent
