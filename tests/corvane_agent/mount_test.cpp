// The mount step against a scripted destination: every command it starts
// and every heartbeat it sends, in one transcript per scenario, with the
// results it leaves and the operator's log.
#include "corvane_agent/mount.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "corvane_agent/disk_utils.h"
#include "corvane_agent/fstab_utils.h"
#include "corvane_agent/heart_beat.h"
#include "corvane_agent/runtime.h"
#include "norvoqel/log.h"
#include "support/agent_harness.h"
#include "support/fixture_host_probe.h"
#include "support/log_capture.h"
#include "support/recording_command_runner.h"
#include "support/test_clocks.h"

namespace corvane_agent {
namespace {

using corvane_test::ScriptedCommand;
using Json = nlohmann::ordered_json;

// The words that mark a command as one for the destination. shown() cuts them off to keep the
// scripts short, so the list must equal, word for word, what the step puts before a remote
// command; otherwise remote commands would turn up in the transcript as "local" ones and no script
// would match.
const Argv kSshPrefix = {"ssh", "-o", "StrictHostKeyChecking=accept-new", "-v", "root@10.0.0.9"};
constexpr long long kGiB = 1073741824;
constexpr long long kMiB = 1048576;

// A command as the transcript shows it: "ssh [words after the prefix]" for
// the destination, "local [argv]" for the source machine.
std::string shown(const Argv& argv) {
  // The size is compared first because std::equal reads as many words from argv as the prefix has.
  // With "greater than" and not "at least", the bare prefix with nothing after it counts as a
  // local command and is shown in full.
  if (argv.size() > kSshPrefix.size() && std::equal(kSshPrefix.begin(), kSshPrefix.end(), argv.begin())) {
    return "ssh " + norvoqel::log_text(Argv(argv.begin() + static_cast<long>(kSshPrefix.size()), argv.end()));
  }
  return "local " + norvoqel::log_text(argv);
}

// One entry of a scenario: a command the step must start, with the
// destination's answer, or a heartbeat it must send.
struct Event {
  // What the transcript must hold at this place, in the form shown() or heartbeat_shown() gives
  // it.
  std::string shown;
  // Empty for a heartbeat. run() passes on the answers that are present, in script order, so the
  // nth answer belongs to the nth command however many heartbeats lie between them.
  std::optional<ScriptedCommand> answer;
};

// What `lsblk --bytes -o NAME,TYPE,SIZE,MOUNTPOINT` prints for these rows.
struct ListingRow {
  std::string name, type;
  long long size;
  std::string mount_point;
};
// A row without a mount point ends in a blank, as in "vdb disk 1073741824 " followed by the
// newline, so the step has to cope with three words where a mounted partition has four. Names may
// carry the tree characters lsblk draws before partitions.
std::string free_disk_listing(const std::vector<ListingRow>& rows) {
  std::string text = "NAME TYPE SIZE MOUNTPOINT\n";
  for (const ListingRow& row : rows)
    text += fmt::format("{} {} {} {}\n", row.name, row.type, row.size, row.mount_point);
  return text;
}

// A command that prints this text and otherwise keeps the default answer, which the scripts use
// for a command that succeeds.
ScriptedCommand out(std::string text) {
  ScriptedCommand answer;
  answer.output = std::move(text);
  return answer;
}
// A command that ends with this status and prints nothing to standard output; the errors are what
// it wrote to standard error.
ScriptedCommand status(int code, std::string errors = "") {
  ScriptedCommand answer;
  answer.errors = std::move(errors);
  answer.status = code;
  return answer;
}
// Still running at the first check, ended at the second.
ScriptedCommand running_a_second() {
  // The one empty piece of output keeps the command running for one more check. Scripts that
  // answer chmod this way expect a heartbeat right after it, while those that use the plain answer
  // expect none.
  ScriptedCommand answer;
  answer.output_while_running = {""};
  return answer;
}

// A one-word remote command line.
Event ssh(const std::string& line, ScriptedCommand answer = {}) {
  // The line is logged as a list of one word, such as ['wipefs -a /dev/vdb'], while ssh_words
  // gives ['cat', '/proc/swaps']. The two forms never compare equal, so a script has to pick the
  // helper that matches how the step splits the command.
  return {"ssh " + norvoqel::log_text(Argv{line}), answer};
}
// A remote command of several words.
Event ssh_words(const Argv& words, ScriptedCommand answer = {}) { return {"ssh " + norvoqel::log_text(words), answer}; }
Event local(const Argv& argv, ScriptedCommand answer = {}) { return {"local " + norvoqel::log_text(argv), answer}; }
// Equals what heartbeat_shown() returns for a heartbeat with status "syncing" and no error
// message, the ordinary case within the step.
const Event heartbeat{"heartbeat", std::nullopt};

// Gives "heartbeat" alone for a quiet one and, for an error, "heartbeat status=error: ENGLISH /
// CHINESE". Leaving out what is ordinary means that a status or message appearing where none
// belongs shows up as a difference in the transcript.
std::string heartbeat_shown(const Json& body) {
  const Json& info = body["task_info"];
  std::string text = "heartbeat";
  if (info["status"] != "syncing") text += " status=" + info["status"].get<std::string>();
  // The fixture's constructor adds one sub-task to the request, so the first entry is the one in
  // which the step reports its errors.
  const Json& first = info["sub_task"][0];
  if (!first["err_msg_english"].get<std::string>().empty()) {
    text += ": " + first["err_msg_english"].get<std::string>() + " / " + first["err_msg_chinese"].get<std::string>();
  }
  return text;
}

std::vector<std::string> transcript_of(const std::vector<Event>& script) {
  std::vector<std::string> lines;
  for (const Event& event : script) lines.push_back(event.shown);
  return lines;
}

// Puts every command started into the shared transcript, then lets the
// recording runner answer it.
class TranscriptRunner : public CommandRunner {
 public:
  // The three references are kept, not owned. The transcript is the one the console's answers
  // write to as well, and this sharing is what puts commands and heartbeats into a single order.
  TranscriptRunner(CommandRunner& inner, std::vector<std::string>& transcript, norvoqel::Clock& clock)
      : inner_(inner), transcript_(transcript), clock_(clock) {}

  using CommandRunner::start;
  norvoqel::Result<std::unique_ptr<StartedCommand>> start(const Argv& argv, const StartOptions& options) override {
    // Noted for the first command and left alone afterwards. It is the time since the clock's zero
    // point, which lets a test check how long the step waited before it touched anything.
    if (!first_start) first_start = clock_.now() - norvoqel::Clock::TimePoint{};
    // The line is added before the command starts, so heartbeats sent while it runs come after it
    // in the transcript.
    transcript_.push_back(shown(argv));
    return inner_.start(argv, options);
  }

  std::optional<norvoqel::Clock::Duration> first_start;

 private:
  CommandRunner& inner_;
  std::vector<std::string>& transcript_;
  norvoqel::Clock& clock_;
};

// A planned volume as the console would describe it. A whole-disk file system uses file_system and
// mount_point, a partitioned disk leaves both empty and fills partitions. The last member, device,
// starts empty and is for the step to fill in. The values are given by position, so their order
// must follow VolumeItem's members.
VolumeItem disk(std::optional<std::string> volume_id, long long size, std::string file_system = "",
                std::string mount_point = "", std::vector<PartitionItem> partitions = {}) {
  return {std::move(volume_id), size, std::move(file_system), std::move(mount_point), std::move(partitions), ""};
}
// The last member, partition, starts empty like a volume's device; it stays empty for a row of the
// plan that the step does not make.
PartitionItem part(long long size, std::string file_system, std::string mount_point) {
  return {size, std::move(file_system), std::move(mount_point), ""};
}

// Flattens the result into one list: a disk on its own line, then its partitions indented by two
// blanks. A planned partition that was not made shows as just the two blanks, so its place in the
// plan remains visible.
std::vector<std::string> devices_of(const std::vector<VolumeItem>& items) {
  std::vector<std::string> devices;
  for (const VolumeItem& item : items) {
    devices.push_back(item.device);
    for (const PartitionItem& partition : item.partitions) devices.push_back("  " + partition.partition);
  }
  return devices;
}

// The operator's lines of the step, without the command runner's and the
// heartbeat's own lines.
std::vector<std::string> step_lines(const corvane_test::LogCapture& log) {
  std::vector<std::string> lines;
  for (const std::string& line : log.lines()) {
    // The level is part of each prefix, so warnings and errors are kept whoever logs them; what is
    // dropped is routine INFO output.
    if (line.starts_with("INFO - execute cmd is:") || line.starts_with("INFO - command cmd with output:") ||
        line.starts_with("INFO - subprocess log:") || line.starts_with("INFO - heartbeat") ||
        line.starts_with("INFO - sub_task")) {
      continue;
    }
    lines.push_back(line);
  }
  return lines;
}

const std::string kSectorQuery =
    "lsblk -d -o NAME,LOG-SEC 2>/dev/null | grep \"$(basename {})\" | awk '{print $2}' | head -1";
std::string sector_query(const std::string& name) {
  // The name is put in by hand and not with fmt::format, because the line also holds awk's {print
  // $2}, which a format string would take for a replacement field. find("{}") passes over that
  // one, since its braces are not adjacent.
  std::string line = kSectorQuery;
  return line.replace(line.find("{}"), 2, name);
}

// The probes the cleanup makes of a disk that shows no sign of use.
std::vector<Event> unused_disk_probes(const std::string& name) {
  // The three signs of use, in the order they are asked: something mounted from the disk, a
  // partition on it, a file system directly on it. Here grep finds nothing (status 1), lsblk lists
  // the disk alone and blkid finds no type (status 2). A script for a disk in use stops at the
  // first sign that is found.
  return {ssh_words({"sh", "-c", "findmnt -r | grep /dev/" + name}, status(1)),
          ssh_words({"lsblk", "-n", "-o", "NAME,TYPE", "/dev/" + name}, out(name + " disk\n")),
          ssh_words({"sudo", "blkid", "-o", "value", "-s", "TYPE", "/dev/" + name}, status(2))};
}

// The destination's own mounts and swap, as findmnt and the kernel list
// them; the test bed's destination has "/" on vda1 and no swap.
Event own_mounts(const std::string& listing) {
  return ssh_words({"findmnt", "-r", "-n", "-o", "SOURCE,TARGET"}, out(listing));
}
// The kernel prints the heading even without swap, so an empty argument stands for a destination
// that has none. Otherwise there is one line for each area, beginning with its device or file.
Event swaps(const std::string& devices) {
  return ssh_words({"cat", "/proc/swaps"}, out("Filename\tType\tSize\tUsed\tPriority\n" + devices));
}
// vdb is mounted too, but under /mnt/sysdisk, which is where the agent itself mounts. Such mounts
// do not make vdb one of the destination's own disks, so the cleanup may still wipe it; vda, which
// carries "/", is spared.
const std::vector<Event> kOnlyRootInUse = {
    own_mounts("/dev/vda1 /\nproc /proc\ntmpfs /run\n/dev/vdb2 /mnt/sysdisk\n/dev/vdb1 /mnt/sysdisk/boot\n"),
    swaps("")};
// Everything after the partition is made: its check, the file system, and
// the mount.
std::vector<Event> partition_made(const std::string& dialogue_line, const std::string& partition) {
  // partprobe makes the kernel read the new partition table, and the lsblk line then has to show
  // the partition before the step goes on to it. The dialogue is passed in whole because its
  // keystrokes depend on the partition's place and size.
  return {heartbeat, ssh(dialogue_line), ssh("partprobe"),
          ssh("lsblk -p | grep " + partition, out(partition + " part")), heartbeat};
}
// Signatures are wiped before mkfs so that nothing of an earlier file system is found on the
// device later. The type is the one really made, which can differ from the one planned.
std::vector<Event> file_system_made(const std::string& type, const std::string& device) {
  return {heartbeat, ssh("wipefs -a " + device), ssh("mkfs -t " + type + " " + device), heartbeat};
}
// The number and place of the heartbeats are part of what is checked. The directory must exist
// before the mount, hence mkdir comes first.
std::vector<Event> mounted(const std::string& device, const std::string& directory) {
  return {heartbeat, heartbeat, ssh("mkdir -p " + directory), heartbeat, ssh("mount " + device + " " + directory),
          heartbeat};
}

// Puts the pieces end to end. Their order is the order in which the step must act, and also the
// order in which the answers are handed out.
std::vector<Event> joined(std::initializer_list<std::vector<Event>> pieces) {
  std::vector<Event> all;
  for (const auto& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

// The script is copied over, run with -a, and the resulting table is read back for the log. The
// blank line in that table is there to be left out: the log expected in the first test has its two
// entries and nothing between them. The two blanks before -a are part of the command and have to
// match.
const std::vector<Event> kFstabAppend = {
    local({"scp", "./update_fstab.sh", "root@10.0.0.9:/mnt/"}),
    ssh("bash -x /mnt/update_fstab.sh  -a"),
    ssh_words({"cat", "/etc/fstab"},
              out("UUID=0a1b / ext4 defaults 0 1\n\nUUID=9f8e /mnt/sysdisk xfs defaults,nofail,x-corvane-agent 0 0\n")),
};
// The one question asked of the source machine here: which of its mounts are of an nfs type. The
// mount point in the answer, /mnt/share, has to end up behind the planned ones in the step's
// result.
const std::vector<Event> kSourcePaths = {
    heartbeat, local({"sh", "-c", "df -T | awk '$2~/nfs/{print $7}'"}, out("/mnt/share\n")), heartbeat};

class MountStepTest : public ::testing::Test {
 protected:
  MountStepTest() {
    // The answer function below writes each heartbeat to the transcript in its own short form,
    // which is the form the scripts compare with.
    console_script_.record = false;
    // Called for each heartbeat. It keeps answering "syncing" with the same kind of directive, so
    // nothing the console says changes the course of the step.
    console_script_.answer = [this](long, const Json& body) {
      transcript_.push_back(heartbeat_shown(body));
      return Json{{"taskMetadata", corvane_test::directive("syncing")}};
    };
    // The status and the sub-task have to be set before the first heartbeat: heartbeat_shown()
    // leaves out the status "syncing" and reads the first sub-task, so without them a quiet
    // heartbeat would not come out as plain "heartbeat".
    request_.task_info.set_status("syncing");
    request_.add_sub_task_by_content("mounting", "sub-1");
  }

  // Runs `step` as the agent's main task against a destination that
  // answers as `script` says; returns the process status.
  int run(const std::vector<Event>& script, const std::function<void(const Destination&)>& step) {
    std::vector<ScriptedCommand> answers;
    for (const Event& event : script) {
      // Heartbeats have no answer and are passed over; a gap left for one would shift the answers
      // of the commands after it.
      if (event.answer) answers.push_back(*event.answer);
    }
    corvane_test::RecordingCommandRunner recorder(answers);
    // The runner is made anew for each call because its answers are. It is a member, not a local,
    // so that a test can read first_start once the step is over.
    runner_.emplace(recorder, transcript_, clock_);
    Runtime runtime(clock_);
    const Destination destination{*runner_, runtime, "root", dest_ip_};
    // The result is the process status the agent would end with: 0 when the step returns normally,
    // also after a stop request, and 1 when the step gives up and ends the agent.
    return runtime.run([&] { step(destination); });
  }

  // Runs the whole step, or `part` of it on a Mount made for `items`.
  int run_mount(
      const std::vector<Event>& script, std::vector<VolumeItem> items,
      const std::function<void(Mount&)>& part = [](Mount& mount) { mount.mount(); }) {
    return run(script, [&](const Destination& destination) {
      // The Mount is made inside the main task but kept in the fixture, so its result, its devices
      // and finished() can be looked at afterwards, even when the step ended the agent halfway.
      mount_.emplace(destination, host_, std::move(items), heart_beat_, stop_requested_);
      part(*mount_);
    });
  }

  corvane_test::VirtualClock clock_;
  corvane_test::LogCapture log_;
  std::vector<std::string> transcript_;
  corvane_test::ConsoleScript console_script_;
  // Members are initialised in the order they are declared. The console needs the clock, the
  // script and the transcript above it, and the heartbeat below needs the request, the response
  // and this console, so these lines cannot be moved about freely.
  corvane_test::ScriptedConsole console_{clock_, console_script_, transcript_};
  norvoqel::HeartBeatRequest request_{"src-1"};
  HeartBeatResponse response_;
  HeartBeat heart_beat_{request_, response_, console_};
  corvane_test::FixtureHostProbe host_;
  // Never asks for a stop unless a test replaces it before run_mount() hands it to the Mount.
  std::function<bool()> stop_requested_ = [] { return false; };
  // A member so that a test can set another address before run() builds the Destination from it.
  std::string dest_ip_ = "10.0.0.9";
  std::optional<TranscriptRunner> runner_;
  std::optional<Mount> mount_;
};

TEST_F(MountStepTest, DataDiskThenSystemDiskWithBootAndRoot) {
  // The first volume finds its disk by serial, the second has none and gets the disk left over.
  // Mount points other than "/" take /mnt/datadisk1, /mnt/datadisk2 and so on in plan order, while
  // "/" goes to /mnt/sysdisk. Partition sizes are given to fdisk in sectors: 512 MiB / 512 =
  // 1048576 for /boot. The last partition gets an empty answer instead, so it takes the rest of
  // the disk.
  const std::vector<Event> script = joined({
      {local({"chmod", "0600", "/root/.ssh/id_rsa"}, running_a_second()), heartbeat,
       ssh_words({"findmnt", "-n", "-o", "SOURCE", "/"}, out("/dev/vda1\n")),
       ssh_words({"lsblk", "--bytes", "-n", "-o", "NAME,TYPE"},
                 out("vda    disk\n└─vda1 part\nvdb    disk\nvdc    disk\n")),
       own_mounts("/dev/vda1 /\nproc /proc\n"), swaps("")},
      unused_disk_probes("vdb"),
      unused_disk_probes("vdc"),
      {ssh_words({"lsblk", "--bytes", "-o", "NAME,TYPE,SIZE,MOUNTPOINT"},
                 out(free_disk_listing({{"vda", "disk", 42949672960, ""},
                                        {"└─vda1", "part", 42948624384, "/"},
                                        {"vdb", "disk", 1073741824, ""},
                                        {"vdc", "disk", 2147483648, ""}}))),
       ssh("cat /sys/class/block/vdb/serial", out("vol-a\n")),
       ssh("cat /sys/class/block/vdc/serial", status(1, "cat: /sys/class/block/vdc/serial: No such file\n"))},
      file_system_made("ext4", "/dev/vdb"),
      mounted("/dev/vdb", "/mnt/datadisk1"),
      {ssh(sector_query("vdc"), out("512\n"))},
      partition_made("printf \"n\np\n\n\n+1048576\nw\n\" | fdisk /dev/vdc", "/dev/vdc1"),
      file_system_made("xfs", "/dev/vdc1"),
      mounted("/dev/vdc1", "/mnt/datadisk2"),
      {ssh(sector_query("vdc"), out("512\n"))},
      partition_made("printf \"n\np\n\n\n\nw\n\" | fdisk /dev/vdc", "/dev/vdc2"),
      file_system_made("xfs", "/dev/vdc2"),
      mounted("/dev/vdc2", "/mnt/sysdisk"),
      kFstabAppend,
      kSourcePaths,
  });
  ASSERT_EQ(0, run_mount(script, {disk("vol-a", kGiB, "ext4", "/data"),
                                  disk(std::nullopt, 2 * kGiB, "", "",
                                       {part(512 * kMiB, "xfs", "/boot"), part(1536 * kMiB, "xfs", "/")})}));

  EXPECT_EQ(transcript_of(script), transcript_);
  // The wait for the destination to boot comes before any command, even before the chmod on the
  // source itself.
  EXPECT_EQ(std::chrono::seconds(300), runner_->first_start);
  EXPECT_TRUE(mount_->finished());
  SrcToDest expected_map;
  expected_map.set("/data", "/mnt/datadisk1");
  expected_map.set("/boot", "/mnt/datadisk2");
  expected_map.set("/", "/mnt/sysdisk");
  // The second member lists the mount points other than "/", first the planned ones in plan order,
  // then the source's nfs mount. "/" is in the map but not in this list.
  EXPECT_EQ((MountResult{expected_map, {"/data", "/boot", "/mnt/share"}}), mount_->result());
  EXPECT_EQ((std::vector<std::string>{"/dev/vdb", "/dev/vdc", "  /dev/vdc1", "  /dev/vdc2"}),
            devices_of(mount_->remdisk_detail()));
  // The whole log of the step in order, so a message added, dropped or reworded has to be changed
  // here too. Note that the size logged for the last partition, 1536 MiB / 512 = 3145728 sectors,
  // is the planned one, although fdisk is given no size for it. The partition_info lines come
  // sorted by path, the data_disk_mount_point lists in plan order.
  EXPECT_EQ((std::vector<std::string>{
                "INFO - begin mount,sleep 300s to wait for transit VM boot done",
                "INFO - begin mount,sleep done",
                "INFO - begin to cleanup all data disks which has mount points or partitions",
                "INFO - begin to get all active data disks",
                "INFO - begin to execute lsblk to get disks list",
                "INFO - succ to execute lsblk to get disks list: ['vda', 'vdb', 'vdc']",
                "INFO - the destination's own file systems and swap lie on the disks: ['vda']",
                "INFO - begin to check if disk has bara file system: /dev/vdb",
                "INFO - succ to execute cmd and output is: ",
                "INFO - failed to find bara file system on disk: /dev/vdb",
                "INFO - begin to check if disk has bara file system: /dev/vdc",
                "INFO - succ to execute cmd and output is: ",
                "INFO - failed to find bara file system on disk: /dev/vdc",
                "INFO - succ to get all active data disks, result is: []",
                "INFO - no active data disks to clean, skip it",
                "INFO - disk:vdb, remdisk_serial_map[vol-a] = /dev/vdb",
                "INFO - disk:vdc, remdisk_size_map[/dev/vdc]=2147483648",
                "INFO - after set remdisk result is: i=0, ['volume_id']=vol-a, ['device']=/dev/vdb",
                "INFO - after set remdisk result is: i=1, ['volume_id']=None, ['device']=/dev/vdc",
                "INFO - disk=/dev/vdb,disk_size=1073741824,disk_fstype=ext4,disk_mntpoint=/data,part_num=0",
                "INFO - wipe old signatures cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', "
                "'root@10.0.0.9', 'wipefs -a /dev/vdb']",
                "INFO - create file system cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', "
                "'root@10.0.0.9', 'mkfs -t ext4 /dev/vdb']",
                "INFO - create dest dir cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', "
                "'root@10.0.0.9', 'mkdir -p /mnt/datadisk1']",
                "INFO - mount partition cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', "
                "'root@10.0.0.9', 'mount /dev/vdb /mnt/datadisk1']",
                "INFO - disk src_to_dest[/data]=/mnt/datadisk1",
                "INFO - disk=/dev/vdc,disk_size=2147483648,disk_fstype=,disk_mntpoint=,part_num=2",
                "INFO - get sector size cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', "
                "'root@10.0.0.9', 'lsblk -d -o NAME,LOG-SEC 2>/dev/null | grep \"$(basename vdc)\" | "
                "awk \\'{print $2}\\' | head -1']",
                "INFO - get sector size: 512",
                "INFO - disk=/dev/vdc,part_name=/dev/vdc1,sector_num=1048576,part_fstype=xfs,part_mntpoint=/boot",
                "INFO - create partition cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', "
                "'root@10.0.0.9', 'printf \"n\\np\\n\\n\\n+1048576\\nw\\n\" | fdisk /dev/vdc']",
                "INFO - partprobe cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', 'root@10.0.0.9', "
                "'partprobe']",
                "INFO - lsblk cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', 'root@10.0.0.9', "
                "'lsblk -p | grep /dev/vdc1']",
                "INFO - wipe old signatures cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', "
                "'root@10.0.0.9', 'wipefs -a /dev/vdc1']",
                "INFO - create file system cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', "
                "'root@10.0.0.9', 'mkfs -t xfs /dev/vdc1']",
                "INFO - create dest dir cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', "
                "'root@10.0.0.9', 'mkdir -p /mnt/datadisk2']",
                "INFO - mount partition cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', "
                "'root@10.0.0.9', 'mount /dev/vdc1 /mnt/datadisk2']",
                "INFO - part src_to_dest[/boot]=/mnt/datadisk2",
                "INFO - get sector size cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', "
                "'root@10.0.0.9', 'lsblk -d -o NAME,LOG-SEC 2>/dev/null | grep \"$(basename vdc)\" | "
                "awk \\'{print $2}\\' | head -1']",
                "INFO - get sector size: 512",
                "INFO - disk=/dev/vdc,part_name=/dev/vdc2,sector_num=3145728,part_fstype=xfs,part_mntpoint=/",
                "INFO - create partition cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', "
                "'root@10.0.0.9', 'printf \"n\\np\\n\\n\\n\\nw\\n\" | fdisk /dev/vdc']",
                "INFO - partprobe cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', 'root@10.0.0.9', "
                "'partprobe']",
                "INFO - lsblk cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', 'root@10.0.0.9', "
                "'lsblk -p | grep /dev/vdc2']",
                "INFO - wipe old signatures cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', "
                "'root@10.0.0.9', 'wipefs -a /dev/vdc2']",
                "INFO - create file system cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', "
                "'root@10.0.0.9', 'mkfs -t xfs /dev/vdc2']",
                "INFO - create dest dir cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', "
                "'root@10.0.0.9', 'mkdir -p /mnt/sysdisk']",
                "INFO - mount partition cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', "
                "'root@10.0.0.9', 'mount /dev/vdc2 /mnt/sysdisk']",
                "INFO - part src_to_dest[/]=/mnt/sysdisk",
                "INFO - begin to persist temp mount points to fstab",
                "INFO - begin to execute fstab script on remote host",
                "INFO - begin to copy update_fstab.sh to remote host",
                "INFO - succ copied update_fstab.sh to remote host",
                "INFO - fstab cmd: ['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', 'root@10.0.0.9', "
                "'bash -x /mnt/update_fstab.sh  -a']",
                "INFO - begin to verify etc fstab content",
                "INFO -   UUID=0a1b / ext4 defaults 0 1",
                "INFO -   UUID=9f8e /mnt/sysdisk xfs defaults,nofail,x-corvane-agent 0 0",
                "INFO - succ to verify etc fstab content",
                "INFO - succ to execute fstab script",
                "INFO - succ to persist temp mount points to fstab",
                "INFO - [mount]partition_info: /",
                "INFO - [mount]partition_info: /boot",
                "INFO - [mount]partition_info: /data",
                "INFO - [mount]data_disk_mount_point: ['/data', '/boot']",
                "INFO - [mount]data_disk_mount_point: ['/data', '/boot', '/mnt/share']",
                "INFO - end mount",
            }),
            step_lines(log_));
}

// NVMe names and serials, partitions made without a file system or a
// mount point, and 4096-byte sectors.
TEST_F(MountStepTest, NvmeDiskWithSparePartitions) {
  // On an NVMe disk a "p" stands between the disk's name and the partition number, the serial lies
  // under device/, and the blanks that pad it must be cut before it is compared with the plan.
  // With 4096-byte sectors 1 GiB is 262144 sectors. The first partition has no type, so no mkfs;
  // the second has no mount point, so no mount; the third is therefore the first to be mounted and
  // gets /mnt/datadisk1.
  const std::vector<Event> script = joined({
      {local({"chmod", "0600", "/root/.ssh/id_rsa"}),
       ssh_words({"findmnt", "-n", "-o", "SOURCE", "/"}, out("/dev/nvme0n1p2\n")),
       ssh_words({"lsblk", "--bytes", "-n", "-o", "NAME,TYPE"}, out("nvme0n1 disk\n├─nvme0n1p1 part\n"
                                                                    "└─nvme0n1p2 part\nnvme1n1 disk\n")),
       own_mounts("/dev/nvme0n1p2 /\n"), swaps("")},
      unused_disk_probes("nvme1n1"),
      {ssh_words({"lsblk", "--bytes", "-o", "NAME,TYPE,SIZE,MOUNTPOINT"},
                 out(free_disk_listing({{"nvme0n1", "disk", 10737418240, ""},
                                        {"├─nvme0n1p1", "part", 1048576, ""},
                                        {"└─nvme0n1p2", "part", 10736369664, "/"},
                                        {"nvme1n1", "disk", 4294967296, ""}}))),
       ssh("cat /sys/class/block/nvme1n1/device/serial", out("nvme-a              \n")),
       ssh(sector_query("nvme1n1"), out("4096\n"))},
      partition_made("printf \"n\np\n\n\n+262144\nw\n\" | fdisk /dev/nvme1n1", "/dev/nvme1n1p1"),
      {ssh(sector_query("nvme1n1"), out("4096\n"))},
      partition_made("printf \"n\np\n\n\n+262144\nw\n\" | fdisk /dev/nvme1n1", "/dev/nvme1n1p2"),
      file_system_made("ext4", "/dev/nvme1n1p2"),
      {ssh(sector_query("nvme1n1"), out("4096\n"))},
      partition_made("printf \"n\np\n\n\n\nw\n\" | fdisk /dev/nvme1n1", "/dev/nvme1n1p3"),
      file_system_made("xfs", "/dev/nvme1n1p3"),
      mounted("/dev/nvme1n1p3", "/mnt/datadisk1"),
      kFstabAppend,
      kSourcePaths,
  });
  // Three partitions of 1, 1 and 2 GiB fill the 4 GiB volume; the last one is made without a size.
  ASSERT_EQ(0, run_mount(script, {disk("nvme-a", 4 * kGiB, "", "",
                                       {part(kGiB, "", ""), part(kGiB, "ext4", ""), part(2 * kGiB, "xfs", "/data")})}));

  EXPECT_EQ(transcript_of(script), transcript_);
  SrcToDest expected_map;
  expected_map.set("/data", "/mnt/datadisk1");
  EXPECT_EQ(expected_map, mount_->result().src_to_dest);
  EXPECT_EQ((std::vector<std::string>{"/dev/nvme1n1", "  /dev/nvme1n1p1", "  /dev/nvme1n1p2", "  /dev/nvme1n1p3"}),
            devices_of(mount_->remdisk_detail()));
}

// A source disk with more partitions than an MBR holds as primary ones:
// the plan's row of the source's extended partition is not made, the
// destination gets three primary partitions, an extended partition 4 and
// logical ones from 5, and the swap item is made with mkswap.
const Event kChmod = local({"chmod", "0600", "/root/.ssh/id_rsa"});
// A destination whose only data disk is vdb, unused, without a serial.
std::vector<Event> destination_with_vdb(long long size, ScriptedCommand serial) {
  return joined({{ssh_words({"findmnt", "-n", "-o", "SOURCE", "/"}, out("/dev/vda1\n")),
                  ssh_words({"lsblk", "--bytes", "-n", "-o", "NAME,TYPE"}, out("vda disk\n└─vda1 part\nvdb disk\n")),
                  own_mounts("/dev/vda1 /\n"), swaps("")},
                 unused_disk_probes("vdb"),
                 {ssh_words({"lsblk", "--bytes", "-o", "NAME,TYPE,SIZE,MOUNTPOINT"},
                            out(free_disk_listing({{"vda", "disk", 42949672960, ""},
                                                   {"└─vda1", "part", 42948624384, "/"},
                                                   {"vdb", "disk", size, ""}}))),
                  ssh("cat /sys/class/block/vdb/serial", std::move(serial))}});
}

TEST_F(MountStepTest, MoreThanFourPartitionsOnAnMbrDiskAndSwap) {
  // One partition of vdb: the sector size, the fdisk line with these
  // keystrokes, then the file system and the mount.
  const auto made = [](const std::string& keys, int number, const std::string& type, int datadisk) {
    // The partition's number and the directory's number are separate arguments because they drift
    // apart: /dev/vdb5 is mounted on /mnt/datadisk3, since the swap partition and the extended one
    // take a partition number but no directory.
    const std::string partition = "/dev/vdb" + std::to_string(number);
    const std::string directory = "/mnt/datadisk" + std::to_string(datadisk);
    return joined({{ssh(sector_query("vdb"), out("512\n"))},
                   partition_made("printf \"" + keys + "\" | fdisk /dev/vdb", partition),
                   file_system_made(type, partition),
                   mounted(partition, directory)});
  };
  // The answers fdisk asks for: a new partition, primary, default number, default first sector,
  // then the size. 1 GiB / 512 = 2097152 sectors.
  const std::string primary = "n\np\n\n\n+2097152\nw\n";
  // With three primary partitions in place fdisk has one number left, so after "n" and "e" it asks
  // for the first and last sector only; two empty answers give the extended partition the rest of
  // the disk. The same dialogue goes on with "n" for the first logical one. From then on "n" leads
  // straight to a logical partition, with no question about type or number, so the later dialogues
  // are shorter by two answers.
  const std::vector<Event> script = joined({
      {kChmod},
      destination_with_vdb(8 * kGiB, status(1)),
      made(primary, 1, "ext4", 1),
      made(primary, 2, "ext4", 2),
      {ssh(sector_query("vdb"), out("512\n"))},
      partition_made("printf \"" + primary + "\" | fdisk /dev/vdb", "/dev/vdb3"),
      {heartbeat, ssh("wipefs -a /dev/vdb3"), ssh("mkswap /dev/vdb3"), heartbeat},
      made("n\ne\n\n\nn\n\n+2097152\nw\n", 5, "xfs", 3),
      made("n\n\n+2097152\nw\n", 6, "ext4", 4),
      made("n\n\n\nw\n", 7, "ext4", 5),
      kFstabAppend,
      kSourcePaths,
  });
  // The seven rows become six partitions. Rows one to three are vdb1 to vdb3, the 1024-byte row is
  // the extended partition's and is skipped, and rows five to seven are vdb5 to vdb7. The rows
  // behind the skipped one thus keep numbers equal to their places in the plan.
  ASSERT_EQ(0, run_mount(script, {disk(std::nullopt, 8 * kGiB, "", "",
                                       {part(kGiB, "ext4", "/var"), part(kGiB, "ext4", "/home"), part(kGiB, "swap", ""),
                                        part(1024, "", ""), part(kGiB, "xfs", "/srv"), part(kGiB, "ext4", "/opt"),
                                        part(2 * kGiB, "ext4", "/tmp")})}));
  EXPECT_EQ(transcript_of(script), transcript_);
  EXPECT_EQ((std::vector<std::string>{"/dev/vdb", "  /dev/vdb1", "  /dev/vdb2", "  /dev/vdb3", "  ", "  /dev/vdb5",
                                      "  /dev/vdb6", "  /dev/vdb7"}),
            devices_of(mount_->remdisk_detail()));
  EXPECT_EQ((std::vector<std::string>{"INFO - disk=/dev/vdb,part_size=1024: an extended partition's row, not made"}),
            log_.matching("extended partition"));
}

TEST_F(MountStepTest, AStopDuringTheWaitForTheDestinationStartsNoCommand) {
  // The wait lasts 300 seconds on the virtual clock, so the stop comes in the middle of it.
  stop_requested_ = [this] { return clock_.elapsed() >= std::chrono::seconds(120); };
  // Starts as true so that the false checked below can only have come from mount().
  bool completed = true;
  EXPECT_EQ(0, run_mount({}, {disk("vol-a", kGiB, "ext4", "/data")}, [&](Mount& mount) { completed = mount.mount(); }));
  EXPECT_FALSE(completed);
  EXPECT_FALSE(mount_->finished());
  EXPECT_EQ(std::vector<std::string>{}, transcript_);
  // The time stands at exactly the moment of the request: the wait looks for a stop as it goes and
  // does not run on to its end first.
  EXPECT_EQ(std::chrono::seconds(120), clock_.elapsed());
}

// ssh fails at the step's first remote command (status 255): the console
// hears ssh's own last line and what to do, the operator's log says the
// same, and the agent ends with status 1 instead of taking the destination
// for one without a system disk.
struct UnreachableCase {
  // Also the name of the test instance, so it has to be unique among the cases and made of
  // letters, digits and underscores.
  std::string name;
  // Everything ssh wrote to standard error. Because of -v this includes debug lines, which must
  // not reach the console.
  std::string ssh_errors;
  std::string english;
  std::string chinese;
  friend void PrintTo(const UnreachableCase& c, std::ostream* os) { *os << c.name; }
};

class UnreachableDestination : public MountStepTest, public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(UnreachableDestination, ErrorHeartbeatWithSshsLineThenTheEnd) {
  const UnreachableCase& c = GetParam();
  // The chmod on the source still succeeds, so findmnt is the first command to meet the broken
  // connection. The error heartbeat is the last event: no further command may follow it.
  const std::vector<Event> script = {local({"chmod", "0600", "/root/.ssh/id_rsa"}, running_a_second()),
                                     heartbeat,
                                     ssh_words({"findmnt", "-n", "-o", "SOURCE", "/"}, status(255, c.ssh_errors)),
                                     {"heartbeat status=error: " + c.english + " / " + c.chinese, std::nullopt}};
  EXPECT_EQ(1, run_mount(script, {disk("vol-a", kGiB, "ext4", "/data")}));
  EXPECT_EQ(transcript_of(script), transcript_);
  EXPECT_FALSE(mount_->finished());
  // Exactly one error line. The same English text goes to the console and to the operator's log,
  // so the two can be matched.
  EXPECT_EQ((std::vector<std::string>{"ERROR - " + c.english}), log_.matching("ERROR - "));
}

// The last line of ssh's output is quoted in the message, without its carriage return, and decides
// the advice: a refused key, a host key that differs, or an option this ssh does not know. In the
// second case the line before the last also speaks of the host key, yet only the last one, "Host
// key verification failed.", may be quoted. The third case has a single line and no debug output
// at all.
INSTANTIATE_TEST_SUITE_P(
    Ssh, UnreachableDestination,
    ::testing::Values(
        UnreachableCase{
            "RefusedKey",
            "OpenSSH_9.2p1 Debian-2+deb12u3, OpenSSL 3.0.15 3 Sep 2024\r\ndebug1: Reading configuration data "
            "/etc/ssh/ssh_config\r\ndebug1: No more authentication methods to try.\r\nroot@10.0.0.9: Permission "
            "denied (publickey).\r\n",
            "The destination 10.0.0.9 cannot be reached over ssh: root@10.0.0.9: Permission denied (publickey). "
            "What to do: the destination refuses this source's key: make sure the console placed the agent's public "
            "key (~/.ssh/id_rsa.pub of root on this source) in the destination's authorized_keys for its root user; "
            "then retry.",
            "无法通过 ssh 连接目的端 10.0.0.9：root@10.0.0.9: Permission denied (publickey). "
            "处理方法：目的端拒绝了本源端的密钥：请确认控制台已将代理的公钥（本源端 root 的 "
            "~/.ssh/id_rsa.pub）放入目的端 "
            "root 用户的 authorized_keys；然后重试。"},
        UnreachableCase{
            "ChangedHostKey",
            "debug1: Server host key: ssh-ed25519 "
            "SHA256:Qm1x\r\n@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n"
            "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\n"
            "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n"
            "Host key for 10.0.0.9 has changed and you have requested strict checking.\r\nHost key verification "
            "failed.\r\n",
            "The destination 10.0.0.9 cannot be reached over ssh: Host key verification failed. What to do: the "
            "destination's host key differs from the one recorded at the first contact: if the destination was "
            "rebuilt, remove the old key on this source with ssh-keygen -R 10.0.0.9; otherwise another machine may "
            "answer at that address; then retry.",
            "无法通过 ssh 连接目的端 10.0.0.9：Host key verification failed. "
            "处理方法：目的端的主机密钥与首次连接时记录的不同：如果目的端已重建，请在本源端执行 ssh-keygen -R 10.0.0.9 "
            "删除旧密钥；否则可能有其他机器在该地址应答；然后重试。"},
        UnreachableCase{
            "UnsupportedOption", "command-line line 0: unsupported option \"accept-new\".\n",
            "The destination 10.0.0.9 cannot be reached over ssh: command-line line 0: unsupported option "
            "\"accept-new\". What to do: this source's ssh refuses an option the agent gave it: check ssh -V and the "
            "ssh "
            "configuration on this source; then retry.",
            "无法通过 ssh 连接目的端 10.0.0.9：command-line line 0: unsupported option \"accept-new\". "
            "处理方法：本源端的 ssh 不接受代理传给它的选项：请检查本源端的 ssh -V 和 ssh 配置；然后重试。"}),
    [](const auto& test) { return test.param.name; });

// The whole step by the destination's image, which the source's system
// decides, and with no volume at all.
struct ImageCase {
  std::string name;
  std::string platform;  // "": the fixture's CentOS 7 source
  // Without a value there is no release text, so the platform text has to be enough to tell the
  // system.
  std::optional<std::string> os_release;
  std::vector<VolumeItem> items;
  std::vector<Event> script;
  long seconds;  // waited in all
  friend void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }
};

class ImageSpecificSteps : public MountStepTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageSpecificSteps, WholeStep) {
  const ImageCase& c = GetParam();
  // With an empty platform the fixture's host stays as it is and os_release is not looked at, so
  // its nullopt in the NoVolumes case changes nothing.
  if (!c.platform.empty()) {
    host_.platform_text = c.platform;
    host_.os_release_text = c.os_release;
  }
  ASSERT_EQ(0, run_mount(c.script, c.items));
  EXPECT_EQ(transcript_of(c.script), transcript_);
  EXPECT_TRUE(mount_->finished());
  // Commands answered at once take no time on the virtual clock, so the sum shows the waits alone:
  // one of 300 seconds, or two where the destination is rebooted first.
  EXPECT_EQ(std::chrono::seconds(c.seconds), clock_.elapsed());
}

// An MBR table counts sectors in 32 bits, which with 512-byte sectors ends at 2 TiB; the 3 TiB
// disk below lies beyond that.
constexpr long long kTiB = 1024 * kGiB;
const std::string kCentOS6 = "linux-2.6.32-754.el6.x86_64-x86_64-with-centos-6.10-final";
const std::string kUbuntuPlatform = "linux-5.15.0-91-generic-x86_64-with-glibc2.35";

// The gdisk dialogue has four empty answers, for the number, the first sector, the last sector and
// the type, then "w" and a "y" to confirm the write. Its one partition is also the last, so it
// takes the whole disk although only 1 TiB is planned. Without any volume the step still waits,
// looks for disks to clean, updates the fstab and asks for the source's nfs mounts.
INSTANTIATE_TEST_SUITE_P(
    MountStep, ImageSpecificSteps,
    ::testing::Values(
        // A reboot and a second wait first; gdisk installed for a disk above
        // 2 TiB; no check that the partition appeared.
        ImageCase{"CentOS68",
                  kCentOS6,
                  std::nullopt,
                  {disk(std::nullopt, 3 * kTiB, "", "", {part(kTiB, "ext4", "/data")})},
                  joined({{ssh("reboot"), kChmod},
                          destination_with_vdb(3 * kTiB, status(1)),
                          {ssh(sector_query("vdb"), out("512\n")), heartbeat, ssh("yum install -y gdisk"),
                           ssh("printf \"n\n\n\n\n\nw\ny\n\" | gdisk /dev/vdb"), ssh("partprobe"), heartbeat},
                          file_system_made("ext4", "/dev/vdb1"),
                          mounted("/dev/vdb1", "/mnt/datadisk1"),
                          kFstabAppend,
                          kSourcePaths}),
                  600},
        // The xfs tools are installed before every file system; a failed
        // installation changes nothing.
        ImageCase{"Ubuntu",
                  kUbuntuPlatform,
                  "NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"22.04\"\n",
                  {disk("vol-a", kGiB, "xfs", "/data")},
                  joined({{kChmod},
                          destination_with_vdb(kGiB, out("vol-a\n")),
                          {ssh("apt-get install -y xfsprogs", status(100, "E: Unable to locate package xfsprogs\n"))},
                          file_system_made("xfs", "/dev/vdb"),
                          mounted("/dev/vdb", "/mnt/datadisk1"),
                          kFstabAppend,
                          kSourcePaths}),
                  300},
        ImageCase{"NoVolumes",
                  "",
                  std::nullopt,
                  {},
                  joined({{kChmod}, destination_with_vdb(kGiB, status(1)), kFstabAppend, kSourcePaths}),
                  300}),
    [](const auto& test) { return test.param.name; });

// Matching the planned volumes to the destination's free disks.
struct MatchCase {
  std::string name;
  friend void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }
  std::vector<VolumeItem> items;
  std::vector<Event> script;
  // The process status: 0 when each volume found a disk, 1 when the step gave up.
  int status;
  std::vector<std::string> devices;  // when matched
  std::vector<std::string> errors;   // the ERROR lines
};

class VolumeMatching : public MountStepTest, public ::testing::WithParamInterface<MatchCase> {};

// In GiB the free disks are vdb 5, vdc 20, vdd 40 and vde 60. vda carries "/" on its partition and
// is not free, though at 40 GiB it would be large enough for some of the volumes.
const Event kFreeDiskListing = ssh_words({"lsblk", "--bytes", "-o", "NAME,TYPE,SIZE,MOUNTPOINT"},
                                         out(free_disk_listing({{"vda", "disk", 42949672960, ""},
                                                                {"└─vda1", "part", 42948624384, "/"},
                                                                {"vdb", "disk", 5368709120, ""},
                                                                {"vdc", "disk", 21474836480, ""},
                                                                {"vdd", "disk", 42949672960, ""},
                                                                {"vde", "disk", 64424509440, ""}})));
Event serial(const std::string& disk, ScriptedCommand answer) {
  return ssh("cat /sys/class/block/" + disk + "/serial", std::move(answer));
}
// The same words go out for two different causes, too few disks and a planned volume that is not
// attached. The cause itself is told in the operator's log only.
const std::string kPartitionPair =
    "heartbeat status=error: the disk of dest vm in partition format state / 目的端虚机磁盘处于分区格式化状态";
const std::string kDiskSpacePair =
    "heartbeat status=error: the disk space of dest vm not enough, please retry after extend / "
    "目的端虚机磁盘空间不足，请扩容后重试";

TEST_P(VolumeMatching, DevicesOrTheErrorHeartbeat) {
  const MatchCase& c = GetParam();
  // Calls the matching alone, so there is no wait, no chmod and no cleanup in these scripts.
  EXPECT_EQ(c.status,
            run_mount(c.script, c.items, [](Mount& mount) { mount.set_remdisk_detail_by_serial_or_lsblk(); }));
  EXPECT_EQ(transcript_of(c.script), transcript_);
  std::vector<std::string> devices;
  for (const VolumeItem& item : mount_->remdisk_detail()) devices.push_back(item.device);
  // When the step gave up, the devices may be partly filled in, and nothing is promised about
  // them.
  if (c.status == 0) {
    EXPECT_EQ(c.devices, devices);
  }
  EXPECT_EQ(c.errors, log_.matching("ERROR - "));
}

// Three ways for a disk not to carry a planned serial: the file cannot be read, it is empty, or it
// holds a serial the plan does not name. All three leave the disk to be chosen by size.
const std::vector<Event> kSerials = {serial("vdb", out("vol-a\n")), serial("vdc", status(1)), serial("vdd", out("")),
                                     serial("vde", out("vol-other\n"))};

// In the first case vol-a wants 10 GiB but gets the 5 GiB vdb, because a serial outranks the size.
// The 50 GiB volume then gets vde, the smallest that fits, and the 20 GiB one vdc, which fits
// exactly; an empty volume id counts as none. In NoFreeDiskLargeEnough the first 60 GiB volume
// takes vde, and the second finds nothing of its size among the rest.
INSTANTIATE_TEST_SUITE_P(
    MountStep, VolumeMatching,
    ::testing::Values(
        MatchCase{"SerialEvenWhenSmallerThenSmallestThatFitsInListOrder",
                  {disk("vol-a", 10 * kGiB), disk(std::nullopt, 50 * kGiB), disk("", 20 * kGiB)},
                  joined({{kFreeDiskListing}, kSerials}),
                  0,
                  {"/dev/vdb", "/dev/vde", "/dev/vdc"},
                  {}},
        MatchCase{"EqualSizesGoInListingOrder",
                  {disk(std::nullopt, 20 * kGiB), disk(std::nullopt, 20 * kGiB)},
                  {ssh_words({"lsblk", "--bytes", "-o", "NAME,TYPE,SIZE,MOUNTPOINT"},
                             out("NAME TYPE SIZE MOUNTPOINT\nvdc disk 21474836480 \nvdb disk 21474836480 \n")),
                   serial("vdc", status(1)), serial("vdb", status(1))},
                  0,
                  {"/dev/vdc", "/dev/vdb"},
                  {}},
        MatchCase{"MoreVolumesThanFreeDisks",
                  {disk("vol-a", kGiB), disk(std::nullopt, kGiB), disk(std::nullopt, kGiB), disk(std::nullopt, kGiB),
                   disk(std::nullopt, kGiB)},
                  joined({{kFreeDiskListing}, kSerials, {{kPartitionPair, std::nullopt}}}),
                  1,
                  {},
                  {"ERROR - the destination vm does not have enough disk, please attach rvd volume or unmount some "
                   "disk!"}},
        MatchCase{"VolumeWithoutItsDisk",
                  {disk("vol-a", kGiB), disk("vol-gone", kGiB)},
                  joined({{kFreeDiskListing}, kSerials, {{kPartitionPair, std::nullopt}}}),
                  1,
                  {},
                  {"ERROR - the disk of dest vm in partition format state",
                   "ERROR - the planned volume vol-gone is not attached to the destination, whose free disks are: "
                   "/dev/vdb (serial vol-a), /dev/vdc (no planned serial, 21474836480 bytes), /dev/vdd (no planned "
                   "serial, 42949672960 bytes), /dev/vde (no planned serial, 64424509440 bytes); attach it to the "
                   "transit machine on the console, then restart the agent (systemctl restart corvane-agent)"}},
        MatchCase{"NoFreeDiskLargeEnough",
                  {disk(std::nullopt, 60 * kGiB), disk(std::nullopt, 60 * kGiB)},
                  joined({{kFreeDiskListing}, kSerials, {{kDiskSpacePair, std::nullopt}}}),
                  1,
                  {},
                  {"ERROR - the destination vm does not have sufficient-size disk for require: 64424509440 Byte, "
                   "please attach sufficient-size rvd volume or unmount some sufficient-size disk!"}},
        MatchCase{"FailedListingEndsWithoutHeartbeat",
                  {disk(std::nullopt, kGiB)},
                  {ssh_words({"lsblk", "--bytes", "-o", "NAME,TYPE,SIZE,MOUNTPOINT"}, status(255, "ssh: timeout\n"))},
                  1,
                  {},
                  {"ERROR - execute lsblk cmd to get disk error"}}),
    [](const auto& test) { return test.param.name; });

// The cleanup of disks an earlier attempt left behind.
struct CleanupCase {
  std::string name;
  friend void PrintTo(const CleanupCase& c, std::ostream* os) { *os << c.name; }
  std::vector<Event> script;
  // Stays 0 even if a disk could not be cleaned; 1 is for a system disk that cannot be found,
  // where going on might wipe it.
  int status;
  std::vector<std::string> summary;  // the cleanup's own verdict lines
};

class DataDiskCleanup : public MountStepTest, public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(DataDiskCleanup, WipesActiveDataDisksOnly) {
  const CleanupCase& c = GetParam();
  // The cleanup is a free function, so it is run through run() with just a destination and no
  // Mount.
  EXPECT_EQ(c.status,
            run(c.script, [](const Destination& destination) { cleanup_data_disks_without_exception(destination); }));
  EXPECT_EQ(transcript_of(c.script), transcript_);
  std::vector<std::string> summary;
  for (const std::string& line : log_.lines()) {
    // Pieces of the messages that tell what was decided. One line may hold two of them, as "fail
    // to get all active data disks" does, so the inner loop stops at the first hit and the line is
    // kept once.
    for (const char* verdict :
         {"active data disks", "cleanup one disk", "cleanup all data disk", "fail to", "failed to unmount",
          "own file systems", "system disk", "is not bara", "cannot tell", "cannot list"}) {
      if (line.find(verdict) != std::string::npos) {
        summary.push_back(line);
        break;
      }
    }
  }
  EXPECT_EQ(c.summary, summary);
}

const Event kRootOnVda1 = ssh_words({"findmnt", "-n", "-o", "SOURCE", "/"}, out("/dev/vda1\n"));
Event disk_list(const std::string& listing) {
  return ssh_words({"lsblk", "--bytes", "-n", "-o", "NAME,TYPE"}, out(listing));
}
// The answer has one line for each mount, beginning with the mount point. Status 1 is grep's way
// of saying that nothing from this disk is mounted, not a failure.
Event mount_points(const std::string& disk, ScriptedCommand answer) {
  return ssh_words({"sh", "-c", "findmnt -r | grep /dev/" + disk}, std::move(answer));
}
Event partitions(const std::string& disk, const std::string& listing) {
  return ssh_words({"lsblk", "-n", "-o", "NAME,TYPE", "/dev/" + disk}, out(listing));
}
Event file_system(const std::string& disk, ScriptedCommand answer) {
  return ssh_words({"sudo", "blkid", "-o", "value", "-s", "TYPE", "/dev/" + disk}, std::move(answer));
}
// Removes the agent's entries with -d. It is done once, before the first disk is touched, and not
// at all when there is no disk to clean.
const std::vector<Event> kFstabCleanup = {local({"scp", "./update_fstab.sh", "root@10.0.0.9:/mnt/"}),
                                          ssh("bash -x /mnt/update_fstab.sh  -d"),
                                          ssh_words({"cat", "/etc/fstab"}, out("UUID=0a1b / ext4 defaults 0 1\n"))};
// A disk with nothing mounted any more has its table replaced and its start
// zeroed.
std::vector<Event> wiped(const std::string& disk) {
  // The mounts are asked for again here, after the unmounting: only an empty answer lets the step
  // write to the disk. The question that tells what to unmount comes earlier and is listed by the
  // callers. The new label goes on before the first 10 MiB are zeroed, and the two listings at the
  // end show the disk without partitions.
  const std::string device = "/dev/" + disk;
  return {
      mount_points(disk, status(1)), ssh_words({"parted", "-s", device, "mklabel", "msdos"}),
      ssh_words({"dd", "if=/dev/zero", "of=" + device, "bs=1M", "count=10"}),
      ssh_words({"lsblk", device}, out("NAME MAJ:MIN RM SIZE RO TYPE MOUNTPOINTS\n" + disk + " 254:16 0 1G 0 disk \n")),
      partitions(disk, disk + " disk\n")};
}
// The outer mount comes first, the one lying on it second. Unmounting in this order would find
// /mnt/sysdisk busy, so the step has to turn it round.
const ScriptedCommand kTwoMounts = out("/mnt/sysdisk /dev/vdb2 xfs rw,relatime\n/mnt/sysdisk/boot /dev/vdb1 xfs rw\n");

// In the first case vdb counts as active for its mounts, vdc for a partition and vdd for a bare
// ext4; vde, with a bare xfs, is left alone. fuser's status 1 does not hold up the unmount. In the
// second case one unmount fails: the other is still tried, vdb is not wiped, vdc is cleaned as
// usual, and the process goes on with the result False. In the case of the destination's own disks
// /dev/vdd[/@home] has to lose its bracket to name vdd, and the swap file is not traced.
INSTANTIATE_TEST_SUITE_P(
    MountStep, DataDiskCleanup,
    ::testing::Values(
        CleanupCase{
            "MountedPartitionsAndBareExt4",
            joined({{kRootOnVda1, disk_list("vda disk\n└─vda1 part\nvdb disk\n├─vdb1 part\n└─vdb2 part\nvdc disk\n"
                                            "└─vdc1 part\nvdd disk\nvde disk\n")},
                    kOnlyRootInUse,
                    {mount_points("vdb", kTwoMounts), mount_points("vdc", status(1)),
                     partitions("vdc", "vdc disk\n└─vdc1 part\n"), mount_points("vdd", status(1)),
                     partitions("vdd", "vdd disk\n"), file_system("vdd", out("ext4\n")), mount_points("vde", status(1)),
                     partitions("vde", "vde disk\n"), file_system("vde", out("xfs\n"))},
                    kFstabCleanup,
                    // Deepest first: /mnt/sysdisk/boot lies on /mnt/sysdisk.
                    {mount_points("vdb", kTwoMounts), ssh_words({"fuser", "-km", "/mnt/sysdisk/boot"}, status(1)),
                     ssh_words({"umount", "-f", "/mnt/sysdisk/boot"}), ssh_words({"fuser", "-km", "/mnt/sysdisk"}),
                     ssh_words({"umount", "-f", "/mnt/sysdisk"})},
                    wiped("vdb"),
                    {mount_points("vdc", status(1))},
                    wiped("vdc"),
                    {mount_points("vdd", status(1))},
                    wiped("vdd")}),
            0,
            {"INFO - begin to cleanup all data disks which has mount points or partitions",
             "INFO - begin to get all active data disks",
             "INFO - the destination's own file systems and swap lie on the disks: ['vda']",
             "INFO - found file system is not bara file system on disk: /dev/vde, file system type is: xfs",
             "INFO - succ to get all active data disks, result is: ['vdb', 'vdc', 'vdd']",
             "INFO - active data disks to clean: ['vdb', 'vdc', 'vdd']", "INFO - begin to cleanup one disk: vdb",
             "INFO - succ to cleanup one disk: vdb", "INFO - begin to cleanup one disk: vdc",
             "INFO - succ to cleanup one disk: vdc", "INFO - begin to cleanup one disk: vdd",
             "INFO - succ to cleanup one disk: vdd", "INFO - succ to cleanup all data disk, cleanup results: True"}},
        CleanupCase{
            "AFailedUnmountFailsThatDiskOnly",
            joined({{kRootOnVda1, disk_list("vda disk\nvdb disk\nvdc disk\n")},
                    kOnlyRootInUse,
                    {mount_points("vdb", kTwoMounts), mount_points("vdc", status(1)),
                     partitions("vdc", "vdc disk\n└─vdc1 part\n")},
                    kFstabCleanup,
                    {mount_points("vdb", kTwoMounts), ssh_words({"fuser", "-km", "/mnt/sysdisk/boot"}),
                     ssh_words({"umount", "-f", "/mnt/sysdisk/boot"}, status(32, "umount: target is busy\n")),
                     ssh_words({"fuser", "-km", "/mnt/sysdisk"}), ssh_words({"umount", "-f", "/mnt/sysdisk"}),
                     mount_points("vdc", status(1))},
                    wiped("vdc")}),
            0,
            {"INFO - begin to cleanup all data disks which has mount points or partitions",
             "INFO - begin to get all active data disks",
             "INFO - the destination's own file systems and swap lie on the disks: ['vda']",
             "INFO - succ to get all active data disks, result is: ['vdb', 'vdc']",
             "INFO - active data disks to clean: ['vdb', 'vdc']", "INFO - begin to cleanup one disk: vdb",
             "WARNING - failed to unmount /mnt/sysdisk/boot (disk: vdb)", "ERROR - fail to unmount disk vdb",
             "ERROR - fail to cleanup one disk: vdb", "INFO - begin to cleanup one disk: vdc",
             "INFO - succ to cleanup one disk: vdc", "INFO - succ to cleanup all data disk, cleanup results: False"}},
        // The disks under a root on a logical volume are the system's too.
        CleanupCase{"RootOnLogicalVolumeSparesItsDisks",
                    {ssh_words({"findmnt", "-n", "-o", "SOURCE", "/"}, out("/dev/mapper/vg0-root\n")),
                     disk_list("vda disk\n├─vda1 part\n└─vda2 part\n  └─vg0-root lvm\nvdb disk\n└─vg0-root lvm\n"
                               "vdc disk\n"),
                     ssh_words({"lsblk", "-n", "-s", "-r", "-o", "NAME,TYPE", "/dev/mapper/vg0-root"},
                               out("vg0-root lvm\nvda2 part\nvda disk\nvdb disk\n")),
                     own_mounts("/dev/mapper/vg0-root /\n/dev/vda1 /boot\n"), swaps(""), mount_points("vdc", status(1)),
                     partitions("vdc", "vdc disk\n"), file_system("vdc", status(2))},
                    0,
                    {"INFO - begin to cleanup all data disks which has mount points or partitions",
                     "INFO - begin to get all active data disks",
                     "INFO - the destination's own file systems and swap lie on the disks: ['vda', 'vdb']",
                     "INFO - succ to get all active data disks, result is: []",
                     "INFO - no active data disks to clean, skip it"}},
        // Whatever the destination runs on stays: /boot on a second disk,
        // swap on a logical volume of a third, a btrfs subvolume of a
        // fourth. Only the disk whose mounts all lie under the agent's
        // directories is wiped.
        CleanupCase{
            "BootSwapAndOtherOwnDisksAreSpared",
            joined({{kRootOnVda1,
                     disk_list("vda disk\n└─vda1 part\nvdb disk\n└─vdb1 part\nvdc disk\n└─vdc1 part\n"
                               "  └─vg1-swap lvm\nvdd disk\nvde disk\n└─vde1 part\n"),
                     own_mounts("/dev/vda1 /\n/dev/vdb1 /boot\n/dev/vdd[/@home] /home\n/dev/vde1 /mnt/datadisk1\n"
                                "/dev/vde1 /mnt/sysdisk/data\ntmpfs /tmp\n"),
                     swaps("/dev/dm-0                               partition\t1048572\t0\t-2\n"
                           "/swapfile                               file\t\t1048572\t0\t-3\n"),
                     ssh_words({"lsblk", "-n", "-s", "-r", "-o", "NAME,TYPE", "/dev/dm-0"},
                               out("vg1-swap lvm\nvdc1 part\nvdc disk\n")),
                     mount_points("vde", out("/mnt/datadisk1 /dev/vde1 ext4 rw\n"))},
                    kFstabCleanup,
                    {mount_points("vde", out("/mnt/datadisk1 /dev/vde1 ext4 rw\n")),
                     ssh_words({"fuser", "-km", "/mnt/datadisk1"}), ssh_words({"umount", "-f", "/mnt/datadisk1"})},
                    wiped("vde")}),
            0,
            {"INFO - begin to cleanup all data disks which has mount points or partitions",
             "INFO - begin to get all active data disks",
             "INFO - the destination's own file systems and swap lie on the disks: ['vda', 'vdb', 'vdd', 'vdc']",
             "INFO - succ to get all active data disks, result is: ['vde']",
             "INFO - active data disks to clean: ['vde']", "INFO - begin to cleanup one disk: vde",
             "INFO - succ to cleanup one disk: vde", "INFO - succ to cleanup all data disk, cleanup results: True"}},
        // A disk the destination uses but that cannot be traced to its
        // disks could be any of them: nothing is wiped.
        CleanupCase{"AnUntraceableDeviceInUseCleansNothing",
                    {kRootOnVda1, disk_list("vda disk\n└─vda1 part\nvdb disk\n└─vdb1 part\n"),
                     own_mounts("/dev/vda1 /\n/dev/md127 /srv\n"), swaps(""),
                     ssh_words({"lsblk", "-n", "-s", "-r", "-o", "NAME,TYPE", "/dev/md127"}, status(32))},
                    0,
                    {"INFO - begin to cleanup all data disks which has mount points or partitions",
                     "INFO - begin to get all active data disks",
                     "ERROR - cannot tell which disks carry /dev/md127, which the destination uses; no data disk is "
                     "cleaned",
                     "INFO - no active data disks to clean, skip it"}},
        CleanupCase{"FailedDiskListingCleansNothing",
                    {kRootOnVda1, ssh_words({"lsblk", "--bytes", "-n", "-o", "NAME,TYPE"}, status(1))},
                    0,
                    {"INFO - begin to cleanup all data disks which has mount points or partitions",
                     "INFO - begin to get all active data disks", "INFO - fail to get all active data disks",
                     "INFO - no active data disks to clean, skip it"}},
        CleanupCase{"UnknownSystemDiskEndsTheAgent",
                    {ssh_words({"findmnt", "-n", "-o", "SOURCE", "/"}, status(255, "ssh: connect refused\n"))},
                    1,
                    {"INFO - begin to cleanup all data disks which has mount points or partitions",
                     "INFO - begin to get all active data disks", "ERROR - fail to get system disk, exit now"}}),
    [](const auto& test) { return test.param.name; });

// A file system of this machine that the plan does not copy travels with
// the copy of the tree it lies in; one under /mnt, whose contents the copy
// of "/" leaves out, would be lost without a word: the step ends with an
// error heartbeat naming it.
TEST_F(MountStepTest, AFileSystemNoCopyCarriesEndsTheStep) {
  // /home is not planned either, but it lies in the tree of "/" and is copied with it, so the
  // error must name /mnt/backup alone.
  host_.mounts += "/dev/vdc1 /mnt/backup xfs rw 0 0\n/dev/vdc2 /home ext4 rw 0 0\n";
  const std::vector<Event> script = {
      heartbeat,
      local({"sh", "-c", "df -T | awk '$2~/nfs/{print $7}'"}, out("")),
      {"heartbeat status=error: No copy would carry the file systems mounted at /mnt/backup; plan a destination disk "
       "for each or unmount them, then retry / 挂载于 /mnt/backup "
       "的文件系统不会被迁移；请为其规划目的端磁盘或将其卸载后重试",
       std::nullopt}};
  // No volumes are planned and only this part of the step runs, so the heartbeat and the nfs
  // question come first in the script.
  EXPECT_EQ(1, run_mount(script, {}, [](Mount& mount) { mount.get_source_data_disk_mount_path(); }));
  EXPECT_EQ(transcript_of(script), transcript_);
  EXPECT_EQ((std::vector<std::string>{"ERROR - no copy carries the file systems mounted at /mnt/backup: plan a "
                                      "destination disk for each, or unmount them"}),
            log_.matching("no copy carries"));
}

// scp reads "user@::1:/mnt/" as host "" and file ":1:/mnt/"; the address
// goes in brackets, as for the boot repair's copies.
TEST_F(MountStepTest, TheFstabScriptReachesAnIpv6DestinationInBrackets) {
  dest_ip_ = "::1";
  // The copy fails, and the script ends there: without its file the remote command must not be
  // started. The failure does not end the agent, so the status is still 0.
  const std::vector<Event> script = {local({"scp", "./update_fstab.sh", "root@[::1]:/mnt/"}, status(1, "refused\n"))};
  EXPECT_EQ(0, run(script, [](const Destination& destination) { persist_temp_mountpoints_to_fstab(destination); }));
  EXPECT_EQ(transcript_of(script), transcript_);
}

struct FileSystemCase {
  std::string requested;
  friend void PrintTo(const FileSystemCase& c, std::ostream* os) { *os << c.requested; }
  std::vector<Event> script;
  int status;
};

const Event kWipe = ssh("wipefs -a /dev/vdb1");

class FileSystemCreation : public MountStepTest, public ::testing::WithParamInterface<FileSystemCase> {};

// The type asked for is tried once, and if mkfs fails ext4 is tried once more. If that fails too,
// the agent ends with status 1.
TEST_P(FileSystemCreation, OneRetryWithExt4) {
  const FileSystemCase& c = GetParam();
  EXPECT_EQ(c.status,
            run_mount(c.script, {}, [&](Mount& mount) { mount.create_file_system("/dev/vdb1", c.requested); }));
  EXPECT_EQ(transcript_of(c.script), transcript_);
}

// vfat is replaced by ext4 from the start and never tried itself. xfs fails and is followed by
// ext4. ext4 is simply repeated, and after the second failure there is no closing heartbeat. The
// last case also has wipefs fail, which does not keep mkfs from being tried.
INSTANTIATE_TEST_SUITE_P(
    MountStep, FileSystemCreation,
    ::testing::Values(FileSystemCase{"vfat", {heartbeat, kWipe, ssh("mkfs -t ext4 /dev/vdb1"), heartbeat}, 0},
                      FileSystemCase{"xfs",
                                     {heartbeat, kWipe, ssh("mkfs -t xfs /dev/vdb1", status(1, "too small\n")),
                                      ssh("mkfs -t ext4 /dev/vdb1"), heartbeat},
                                     0},
                      FileSystemCase{
                          "ext4",
                          {heartbeat, ssh("wipefs -a /dev/vdb1", status(1, "wipefs: not found\n")),
                           ssh("mkfs -t ext4 /dev/vdb1", status(1)), ssh("mkfs -t ext4 /dev/vdb1", status(1))},
                          1}));

struct SectorSizeCase {
  ScriptedCommand answer;
  long long size;
  std::string line;
  friend void PrintTo(const SectorSizeCase& c, std::ostream* os) { *os << c.answer.output << " " << c.answer.status; }
};

class SectorSize : public MountStepTest, public ::testing::WithParamInterface<SectorSizeCase> {};

TEST_P(SectorSize, OnlyTheTwoKnownSizes) {
  const SectorSizeCase& c = GetParam();
  // Zero is not a size the function returns in any of the cases, so a call that never took place
  // would be noticed.
  long long size = 0;
  // The function is given the device's path, while the query must hold the bare name, "vdb".
  run_mount({ssh(sector_query("vdb"), c.answer)}, {},
            [&](Mount& mount) { size = mount.get_sector_size_of_disk("/dev/vdb"); });
  EXPECT_EQ(c.size, size);
  std::vector<std::string> verdict;
  for (const std::string& line : log_.matching("sector size")) {
    // The line that logs the command also contains "sector size"; what counts here is the line
    // with the outcome.
    if (line.find("sector size cmd") == std::string::npos) verdict.push_back(line);
  }
  EXPECT_EQ(std::vector<std::string>{c.line}, verdict);
}

// Blanks and the newline around the number are ignored. 520 is a number but no size the step
// knows, which is worth a warning; an empty answer, "4k" or a failed command gives no number at
// all, which is an error. "4k" must not pass as 4. Each of these falls back to 512, so the step
// can go on.
INSTANTIATE_TEST_SUITE_P(
    MountStep, SectorSize,
    ::testing::Values(SectorSizeCase{out("512 \n"), 512, "INFO - get sector size: 512"},
                      SectorSizeCase{out("4096"), 4096, "INFO - get sector size: 4096"},
                      SectorSizeCase{out("520"), 512, "WARNING - unexpected sector size: 520, using default 512"},
                      SectorSizeCase{out(""), 512, "ERROR - get sector size error, using default 512"},
                      SectorSizeCase{out("4k"), 512, "ERROR - get sector size error, using default 512"},
                      SectorSizeCase{status(1, "lsblk: not found\n"), 512,
                                     "ERROR - get sector size error, using default 512"}));

}  // namespace
}  // namespace corvane_agent
