#include "corvane_agent/partition_commands.h"

#include <fmt/format.h>

#include "corvane_agent/const_storage.h"
#include "corvane_agent/constants.h"
#include "norvoqel/shell_words.h"
#include "norvoqel/text_util.h"

namespace corvane_agent {

using norvoqel::quote_shell_word;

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
  return fmt::format("printf \"{}\" | {} {}", keystrokes, tool, quote_shell_word(device_path));
}

}  // namespace

std::string sector_size_query(std::string_view device_path) {
  std::string_view name = device_path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return "lsblk -d -o NAME,LOG-SEC 2>/dev/null | grep \"$(basename " + quote_shell_word(name) +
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
  const std::string length = last ? "" : fmt::format("+{}", sectors);
  if (!uses_gdisk(disk_size)) return piped_into(dialogue({"n", "p", "", "", length, "w"}), "fdisk", device_path);
  // gdisk asks for the number, the first and the last sector and the type
  // code, then for a confirmation of the write.
  return piped_into(dialogue({"n", "", "", length, "", "w", "y"}), "gdisk", device_path);
}

std::string get_centos6_create_partition_cmd(long long disk_size, std::string_view device_path) {
  if (!uses_gdisk(disk_size)) return piped_into(dialogue({"n", "p", "1", "", "", "w"}), "fdisk", device_path);
  return piped_into(dialogue({"n", "", "", "", "", "w", "y"}), "gdisk", device_path);
}

std::string_view file_system_to_make(std::string_view requested) {
  return requested == "ext4" || requested == "xfs" ? requested : std::string_view("ext4");
}

std::string wipe_signatures_cmd(std::string_view device_path) {
  return fmt::format("wipefs -a {}", quote_shell_word(device_path));
}

std::string mkfs_cmd(std::string_view type, std::string_view device_path) {
  return fmt::format("mkfs -t {} {}", quote_shell_word(type), quote_shell_word(device_path));
}

std::string mkdir_cmd(std::string_view directory) { return fmt::format("mkdir -p {}", quote_shell_word(directory)); }

std::string mount_cmd(std::string_view device_path, std::string_view directory) {
  return fmt::format("mount {} {}", quote_shell_word(device_path), quote_shell_word(directory));
}

std::string partition_check_cmd(std::string_view partition_path) {
  return "lsblk -p | grep " + quote_shell_word(partition_path);
}

std::string DestinationDirs::next(std::string_view mount_point) {
  if (mount_point.empty()) return "";
  if (mount_point == "/") return std::string(SYSTEM_DISK_MOUNT_DIR);
  return fmt::format("{}{}", DATA_DISK_MOUNT_DIR_PREFIX, counter_++);
}

}  // namespace corvane_agent
