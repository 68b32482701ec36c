#include "corvane_agent/partition_commands.h"

#include <vector>

#include <fmt/format.h>

#include "corvane_agent/const_storage.h"
#include "corvane_agent/constants.h"
#include "norvoqel/shell_words.h"
#include "norvoqel/text_util.h"

namespace corvane_agent {

using norvoqel::quote_shell_word;
using norvoqel::quoted_path_operand;

namespace {

// The dialogue text goes between double quotes of printf: every line ends
// in a real line feed, an empty line takes the tool's default.
std::string dialogue(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

std::string piped_into(std::string_view keystrokes, std::string_view tool, std::string_view device_path) {
  return fmt::format("printf \"{}\" | {} {}", keystrokes, tool, quoted_path_operand(device_path));
}

}  // namespace

std::string sector_size_query(std::string_view device_path) {
  std::string_view name = device_path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // basename prints a name that starts with "-" as it is: grep then takes
  // it as its pattern only after -e.
  const std::string grep = name.starts_with('-') ? "grep -e" : "grep";
  return "lsblk -d -o NAME,LOG-SEC 2>/dev/null | " + grep + " \"$(basename " + quoted_path_operand(name) +
         ")\" | awk '{print $2}' | head -1";
}

std::string partition_device_path(std::string_view device_path, int number) {
  return fmt::format("{}{}{}", device_path, norvoqel::contains(device_path, "nvme") ? "p" : "", number);
}

long long partition_bytes(long long part_size, long long disk_size) {
  return part_size == disk_size ? part_size - PARTITION_TABLE_ROOM_B : part_size;
}

bool uses_gdisk(long long disk_size) { return disk_size > ONE_TB; }

std::string get_create_partition_cmd(long long disk_size, long long sectors, std::string_view device_path, bool last) {
  return create_partition_cmd(PartitionTable{disk_size, last ? 1U : 2U, false}, 0, sectors, device_path);
}

bool has_bios_boot_partition(const PartitionTable& table) {
  return uses_gdisk(table.disk_size) && table.system_disk && table.planned > 0;
}

namespace {

bool has_extended_partition(const PartitionTable& table) { return !uses_gdisk(table.disk_size) && table.planned > 4; }

}  // namespace

int planned_partition_number(const PartitionTable& table, size_t index) {
  const int number = static_cast<int>(index) + 1;
  if (has_bios_boot_partition(table)) return number + 1;
  if (has_extended_partition(table) && index >= 3) return number + 1;
  return number;
}

std::string create_partition_cmd(const PartitionTable& table, size_t index, long long sectors,
                                 std::string_view device_path) {
  const bool last = index + 1 == table.planned;
  const std::string length = last ? "" : fmt::format("+{}", sectors);
  if (uses_gdisk(table.disk_size)) {
    // gdisk asks for the number, the first and the last sector and the
    // type code, then for a confirmation of the write.
    std::vector<std::string_view> lines;
    // 1 MiB (2048 sectors) for grub's core image.
    if (index == 0 && has_bios_boot_partition(table)) lines = {"n", "", "", "+2048", "ef02"};
    for (std::string_view line : {std::string_view("n"), std::string_view(""), std::string_view(""),
                                  std::string_view(length), std::string_view("")}) {
      lines.push_back(line);
    }
    lines.insert(lines.end(), {"w", "y"});
    std::string keystrokes;
    for (std::string_view line : lines) keystrokes += std::string(line) + "\n";
    return piped_into(keystrokes, "gdisk", device_path);
  }
  const int number = planned_partition_number(table, index);
  std::string keystrokes;
  if (number <= 3) {
    keystrokes = dialogue({"n", "p", "", "", length, "w"});
  } else if (!has_extended_partition(table)) {
    // The last primary slot: fdisk selects partition 4 without asking.
    keystrokes = dialogue({"n", "p", "", length, "w"});
  } else if (number == 5) {
    // Partition 4 takes the rest of the disk as the extended partition;
    // every primary slot is then used, and fdisk adds logical partitions
    // without asking their type or number.
    keystrokes = dialogue({"n", "e", "", "", "n", "", length, "w"});
  } else {
    keystrokes = dialogue({"n", "", length, "w"});
  }
  return piped_into(keystrokes, "fdisk", device_path);
}

bool is_extended_partition_row(long long part_size, std::string_view file_system, std::string_view mount_point) {
  return part_size <= 1024 && file_system.empty() && mount_point.empty();
}

std::string get_centos6_create_partition_cmd(long long disk_size, std::string_view device_path) {
  if (!uses_gdisk(disk_size)) return piped_into(dialogue({"n", "p", "1", "", "", "w"}), "fdisk", device_path);
  return piped_into(dialogue({"n", "", "", "", "", "w", "y"}), "gdisk", device_path);
}

std::string_view file_system_to_make(std::string_view requested) {
  return requested == "ext4" || requested == "xfs" || requested == "swap" ? requested : std::string_view("ext4");
}

std::string wipe_signatures_cmd(std::string_view device_path) {
  return fmt::format("wipefs -a {}", quoted_path_operand(device_path));
}

std::string mkfs_cmd(std::string_view type, std::string_view device_path) {
  if (type == "swap") return fmt::format("mkswap {}", quoted_path_operand(device_path));
  return fmt::format("mkfs -t {} {}", quote_shell_word(type), quoted_path_operand(device_path));
}

std::string mkdir_cmd(std::string_view directory) { return fmt::format("mkdir -p {}", quoted_path_operand(directory)); }

std::string mount_cmd(std::string_view device_path, std::string_view directory) {
  return fmt::format("mount {} {}", quoted_path_operand(device_path), quoted_path_operand(directory));
}

std::string partition_check_cmd(std::string_view partition_path) {
  return "lsblk -p | grep " + quoted_path_operand(partition_path);
}

std::string DestinationDirs::next(std::string_view mount_point) {
  if (mount_point.empty()) return "";
  if (mount_point == "/") return std::string(SYSTEM_DISK_MOUNT_DIR);
  return fmt::format("{}{}", DATA_DISK_MOUNT_DIR_PREFIX, counter_++);
}

}  // namespace corvane_agent
