// The command lines that partition, format and mount a destination disk,
// and the partition dialogues run against the real fdisk and gdisk on
// sparse image files.
#include "corvane_agent/partition_commands.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane_agent/const_storage.h"
#include "norvoqel/shell_words.h"
#include "support/child_process.h"
#include "support/work_dir.h"

namespace corvane_agent {
namespace {

TEST(PartitionCommands, DialogueByToolAndPosition) {
  const long long gib40 = 42949672960;
  EXPECT_EQ(get_create_partition_cmd(gib40, 20969472, "/dev/vdb", false),
            "printf \"n\np\n\n\n+20969472\nw\n\" | fdisk /dev/vdb");
  EXPECT_EQ(get_create_partition_cmd(gib40, 20969472, "/dev/vdb", true), "printf \"n\np\n\n\n\nw\n\" | fdisk /dev/vdb");
  EXPECT_EQ(get_create_partition_cmd(ONE_TB, 2048, "/dev/vdc", false),
            "printf \"n\np\n\n\n+2048\nw\n\" | fdisk /dev/vdc");
  EXPECT_EQ(get_create_partition_cmd(ONE_TB + 1, 2048, "/dev/vdc", false),
            "printf \"n\n\n\n+2048\n\nw\ny\n\" | gdisk /dev/vdc");
  EXPECT_EQ(get_create_partition_cmd(ONE_TB + 1, 2048, "/dev/vdc", true),
            "printf \"n\n\n\n\n\nw\ny\n\" | gdisk /dev/vdc");
  EXPECT_EQ(get_centos6_create_partition_cmd(gib40, "/dev/vdb"), "printf \"n\np\n1\n\n\nw\n\" | fdisk /dev/vdb");
  EXPECT_EQ(get_centos6_create_partition_cmd(ONE_TB + 1, "/dev/vdb"), "printf \"n\n\n\n\n\nw\ny\n\" | gdisk /dev/vdb");
}

TEST(PartitionCommands, ValuesFromOutsideCannotAddACommand) {
  EXPECT_EQ(get_create_partition_cmd(1024, 1, "/dev/vdb;reboot", true),
            "printf \"n\np\n\n\n\nw\n\" | fdisk '/dev/vdb;reboot'");
  EXPECT_EQ(mkfs_cmd("ext4", "/dev/vdb1"), "mkfs -t ext4 /dev/vdb1");
  EXPECT_EQ(mkfs_cmd("xfs", "/dev/$(reboot)"), "mkfs -t xfs '/dev/$(reboot)'");
  EXPECT_EQ(wipe_signatures_cmd("/dev/vdb1"), "wipefs -a /dev/vdb1");
  EXPECT_EQ(wipe_signatures_cmd("/dev/$(reboot)"), "wipefs -a '/dev/$(reboot)'");
  EXPECT_EQ(mkdir_cmd("/mnt/datadisk1"), "mkdir -p /mnt/datadisk1");
  EXPECT_EQ(mount_cmd("/dev/nvme0n1p1", "/mnt/sysdisk"), "mount /dev/nvme0n1p1 /mnt/sysdisk");
  EXPECT_EQ(partition_check_cmd("/dev/vdb1"), "lsblk -p | grep /dev/vdb1");
  EXPECT_EQ(sector_size_query("/dev/vdb/"),
            "lsblk -d -o NAME,LOG-SEC 2>/dev/null | grep \"$(basename vdb)\" | awk '{print $2}' | head -1");
  EXPECT_EQ(sector_size_query("/dev/a b"),
            "lsblk -d -o NAME,LOG-SEC 2>/dev/null | grep \"$(basename 'a b')\" | awk '{print $2}' | head -1");
}

// No word that comes from the console or the destination reaches a
// program where it would read it as an option: every line, split as the
// destination's shell splits it, has the value only in words that do not
// start with "-".
TEST(PartitionCommands, NoOperandFromOutsideReadsAsAnOption) {
  for (const std::string hostile : {"-EVIL", "--EVIL=1", "-oEVIL", "/dev/EVIL"}) {
    const std::string lines[] = {
        get_create_partition_cmd(1024, 1, hostile, false),
        create_partition_cmd({ONE_TB + 1, 3, true}, 0, 1, hostile),
        get_centos6_create_partition_cmd(1024, hostile),
        sector_size_query(hostile),
        sector_size_query("/dev/" + hostile),
        wipe_signatures_cmd(hostile),
        mkfs_cmd("xfs", hostile),
        mkfs_cmd("swap", hostile),
        mkdir_cmd(hostile),
        mount_cmd(hostile, hostile),
        partition_check_cmd(hostile),
    };
    for (const std::string& line : lines) {
      const auto words = norvoqel::split_shell_words(line);
      ASSERT_TRUE(words.ok()) << line;
      for (const std::string& word : *words) {
        if (word.find("EVIL") != std::string::npos) {
          EXPECT_FALSE(word.starts_with('-')) << line;
        }
      }
    }
  }
  EXPECT_EQ("./-x", norvoqel::path_operand("-x"));
  EXPECT_EQ("/dev/vdb", norvoqel::path_operand("/dev/vdb"));
  EXPECT_EQ("lsblk -d -o NAME,LOG-SEC 2>/dev/null | grep -e \"$(basename ./-x)\" | awk '{print $2}' | head -1",
            sector_size_query("/dev/-x"));
}

TEST(PartitionCommands, PathsSizesTypesAndDirectories) {
  EXPECT_EQ(partition_device_path("/dev/vdc", 2), "/dev/vdc2");
  EXPECT_EQ(partition_device_path("/dev/nvme1n1", 1), "/dev/nvme1n1p1");
  EXPECT_EQ(partition_bytes(10737418240, 10737418240), 10726932480);
  EXPECT_EQ(partition_bytes(10737418240, 21474836480), 10737418240);
  EXPECT_EQ(file_system_to_make("xfs"), "xfs");
  EXPECT_EQ(file_system_to_make("vfat"), "ext4");
  EXPECT_EQ(file_system_to_make("btrfs"), "ext4");
  DestinationDirs dirs;
  EXPECT_EQ(dirs.next("/data"), "/mnt/datadisk1");
  EXPECT_EQ(dirs.next(""), "");
  EXPECT_EQ(dirs.next("/boot"), "/mnt/datadisk2");
  EXPECT_EQ(dirs.next("/"), "/mnt/sysdisk");
  EXPECT_EQ(dirs.next("/boot/efi"), "/mnt/datadisk3");
}

// Runs `line` (a partition command line) through sh with the device path
// replaced by an image file, as the destination's shell would run it.
int run_on_image(std::string line, const std::string& device, const std::filesystem::path& image) {
  line.replace(line.rfind(device), device.size(), image.string());
  corvane_test::ChildOptions options;
  options.input = corvane_test::Redirect::null();
  options.output = corvane_test::Redirect::null();
  options.errors = corvane_test::Redirect::null();
  return corvane_test::run_child({"/bin/sh", "-c", line}, options).status;
}

std::string read_table(const std::string& command) {
  corvane_test::ChildOptions options;
  options.output = corvane_test::Redirect::capture();
  return corvane_test::run_child({"/bin/sh", "-c", command}, options).output;
}

// Every dialogue against the real tools: two partitions, the first of a
// given length, the last taking the rest; on both sides of the threshold.
TEST(PartitionDialogues, RealToolsMakeTheAskedPartitions) {
  struct Case {
    long long disk_size;
    const char* table;  // what sfdisk -d reads back
  };
  const Case cases[] = {
      {ONE_TB, "label: dos"},
      {ONE_TB + 1048576, "label: gpt"},
  };
  for (const Case& c : cases) {
    corvane_test::WorkDir dir;
    const auto image = dir.path() / "disk.img";
    std::ofstream(image).close();
    std::filesystem::resize_file(image, static_cast<uintmax_t>(c.disk_size));
    const long long sectors = 20971520;  // 10 GiB
    ASSERT_EQ(run_on_image(get_create_partition_cmd(c.disk_size, sectors, "/dev/vdb", false), "/dev/vdb", image), 0);
    ASSERT_EQ(run_on_image(get_create_partition_cmd(c.disk_size, sectors, "/dev/vdb", true), "/dev/vdb", image), 0);
    const std::string table = read_table("sfdisk -d " + image.string() + " 2>/dev/null");
    EXPECT_NE(table.find(c.table), std::string::npos) << table;
    // fdisk reads "+N" as the last sector's distance from the first.
    const long long first_size = uses_gdisk(c.disk_size) ? sectors : sectors + 1;
    EXPECT_NE(table.find("disk.img1 : start=        2048, size=    " + std::to_string(first_size)), std::string::npos)
        << table;
    EXPECT_NE(table.find("disk.img2 : start="), std::string::npos) << table;
    // The last partition reaches the end of what an MBR can address, or of
    // the disk less GPT's backup table and gdisk's 1 MiB alignment.
    const std::string sizes = read_table("sfdisk -l -o End " + image.string() + " 2>/dev/null | tail -1");
    if (uses_gdisk(c.disk_size)) {
      EXPECT_GT(std::stoll(sizes), c.disk_size / 512 - 34 - 2048) << sizes;
    } else {
      EXPECT_EQ(std::stoll(sizes), std::min(c.disk_size / 512 - 1, 4294967295LL)) << sizes;
    }
  }
}

// One partition line of sfdisk -d: its number, start and size in sectors
// and type.
struct MadePartition {
  int number;
  long long start, size;
  std::string type;
  bool operator==(const MadePartition&) const = default;
  friend void PrintTo(const MadePartition& p, std::ostream* os) {
    *os << p.number << ":" << p.start << "+" << p.size << ":" << p.type;
  }
};

std::vector<MadePartition> partitions_of(const std::string& dump, const std::string& image_name) {
  std::vector<MadePartition> made;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("/") || line.find(image_name) == std::string::npos) continue;
    MadePartition p{};
    p.number = std::stoi(line.substr(line.find(image_name) + image_name.size()));
    p.start = std::stoll(line.substr(line.find("start=") + 6));
    p.size = std::stoll(line.substr(line.find("size=") + 5));
    const size_t type = line.find("type=") + 5;
    p.type = line.substr(type, line.find_first_of(", ", type) - type);
    made.push_back(p);
  }
  return made;
}

// Every planned partition of disks with one to eight of them, made one
// after the other as the mount step makes them, by the real fdisk (an MBR:
// extended and logical partitions past four) and gdisk (GPT, with the BIOS
// boot partition in front on a system disk): each partition appears under
// the number the step expects, the planned ones of the planned size and
// the last over the rest.
TEST(PartitionDialogues, OneToEightPartitionsOnEachTable) {
  constexpr long long kLength = 204800;  // 100 MiB in 512-byte sectors
  for (const long long disk_size : {2147483648LL, ONE_TB + 1048576}) {
    for (const bool system_disk : {false, true}) {
      for (size_t planned = 1; planned <= 8; ++planned) {
        // gdisk asks the same for every partition but the BIOS boot
        // partition, and takes a second a run: three counts show it.
        if (uses_gdisk(disk_size) && planned != 1 && planned != 2 && planned != 8) continue;
        const PartitionTable table{disk_size, planned, system_disk};
        SCOPED_TRACE(std::to_string(disk_size) + (system_disk ? " system disk, " : " ") + std::to_string(planned));
        corvane_test::WorkDir dir;
        const auto image = dir.path() / "disk.img";
        std::ofstream(image).close();
        std::filesystem::resize_file(image, static_cast<uintmax_t>(disk_size));
        std::vector<int> numbers;
        for (size_t index = 0; index < planned; ++index) {
          ASSERT_EQ(0, run_on_image(create_partition_cmd(table, index, kLength, "/dev/vdb"), "/dev/vdb", image));
          numbers.push_back(planned_partition_number(table, index));
        }
        const auto made = partitions_of(read_table("sfdisk -d " + image.string() + " 2>/dev/null"), "disk.img");
        std::vector<int> made_numbers;
        for (const MadePartition& p : made) made_numbers.push_back(p.number);
        std::vector<int> expected_numbers = numbers;
        if (uses_gdisk(disk_size) && system_disk) {
          expected_numbers.insert(expected_numbers.begin(), 1);
          ASSERT_FALSE(made.empty());
          EXPECT_EQ((MadePartition{1, 2048, 2048, "21686148-6449-6E6F-744E-656564454649"}), made.front());
        }
        if (!uses_gdisk(disk_size) && planned > 4) {
          expected_numbers.insert(expected_numbers.begin() + 3, 4);
          EXPECT_EQ("5", made[3].type);
        }
        EXPECT_EQ(expected_numbers, made_numbers);
        for (size_t index = 0; index + 1 < planned; ++index) {
          const auto found = std::find_if(made.begin(), made.end(),
                                          [&](const MadePartition& p) { return p.number == numbers[index]; });
          ASSERT_NE(found, made.end());
          // fdisk reads "+N" as the last sector's distance from the first.
          EXPECT_EQ(uses_gdisk(disk_size) ? kLength : kLength + 1, found->size) << numbers[index];
        }
        // The last planned partition ends last (the extended partition,
        // type 5, ends with it).
        const MadePartition& last = *std::max_element(made.begin(), made.end(), [](const auto& a, const auto& b) {
          return std::pair(a.start + a.size, a.type != "5") < std::pair(b.start + b.size, b.type != "5");
        });
        EXPECT_EQ(numbers.back(), last.number);
        EXPECT_GT(last.start + last.size, disk_size / 512 - 4096);
      }
    }
  }
}

TEST(PartitionDialogues, CentOS6DialoguesMakePartitionOneOverTheDisk) {
  for (const long long disk_size : {ONE_TB, ONE_TB + 1048576}) {
    corvane_test::WorkDir dir;
    const auto image = dir.path() / "disk.img";
    std::ofstream(image).close();
    std::filesystem::resize_file(image, static_cast<uintmax_t>(disk_size));
    ASSERT_EQ(run_on_image(get_centos6_create_partition_cmd(disk_size, "/dev/vdb"), "/dev/vdb", image), 0);
    const std::string table = read_table("sfdisk -d " + image.string() + " 2>/dev/null");
    EXPECT_NE(table.find("disk.img1 : start=        2048"), std::string::npos) << table;
    EXPECT_EQ(table.find("disk.img2"), std::string::npos) << table;
  }
}

}  // namespace
}  // namespace corvane_agent
