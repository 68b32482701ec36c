/*
 * Turns the text printed by lsblk, findmnt, /proc/swaps and the sector-size query into names,
 * sizes and paths. The readers share one pattern: split the output into lines and the lines into
 * words, test the column that tells the kind of entry, and skip a line that does not fit instead
 * of failing. They keep no state between calls, so the same text gives the same result.
 */
#include "corvane_agent/disk_listing.h"

#include <charconv>
#include <regex>

#include "norvoqel/text_util.h"

namespace corvane_agent {

using norvoqel::split_lines;
using norvoqel::split_words;

namespace {

std::optional<long long> parse_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long long value = 0;
  // from_chars takes no leading blank or plus sign and reports overflow through ec. Requiring that
  // it stopped at the end of the text refuses "512B", and the last test refuses "-1".
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Strips the tree-drawing characters lsblk puts before a child's name.
std::string_view without_tree(std::string_view line) {
  static constexpr std::string_view kTree[] = {"├", "└", "─", "│", " ", "\t"};
  // Nested children carry several marks in varying order, so passes repeat until one removes
  // nothing: "│ └─vdb1" ends as "vdb1". The line marks take several bytes each and are compared
  // whole.
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view mark : kTree) {
      if (line.substr(0, mark.size()) == mark) {
        line.remove_prefix(mark.size());
        stripped = true;
      }
    }
  }
  return line;
}

}  // namespace

bool is_device_name(std::string_view name) {
  // The two dot names pass the slash test, but behind "/dev/" they would name a directory.
  return !name.empty() && !name.starts_with('-') && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && !norvoqel::has_control_character(name);
}

std::vector<FreeDisk> parse_free_disks(std::string_view lsblk_output) {
  std::vector<FreeDisk> disks;
  std::string current;
  for (const std::string& line : split_lines(lsblk_output)) {
    if (line.starts_with("NAME")) continue;
    const std::vector<std::string> fields = split_words(line);
    if (fields.empty()) continue;
    if (fields.size() >= 3 && fields[1] == "disk") {
      // The name is kept even when the disk itself is left out below; otherwise its partition
      // lines would strike out the disk listed before it.
      current = fields[0];
      // A size that is no count leaves the disk out: it cannot be matched.
      if (const auto size = parse_count(fields[2]); size && is_device_name(fields[0])) {
        disks.push_back({fields[0], *size});
      }
    }
    // A fourth word is a mount point. With "vdb disk 100", "vdc disk 200" and "vdc1 part 150", the
    // third line removes vdc and leaves vdb. A mounted disk is removed by its own line, just after
    // it was added.
    if (fields.size() >= 4 || (fields.size() >= 2 && fields[1] == "part")) {
      std::erase_if(disks, [&](const FreeDisk& d) { return d.name == current; });
    }
  }
  return disks;
}

std::vector<std::string> parse_whole_disks(std::string_view lsblk_output) {
  std::vector<std::string> disks;
  for (const std::string& line : split_lines(lsblk_output)) {
    const std::vector<std::string> fields = split_words(line);
    if (fields.size() >= 2 && fields[1] == "disk" && is_device_name(fields[0])) disks.push_back(fields[0]);
  }
  return disks;
}

std::set<std::string> parse_partition_names(std::string_view lsblk_output) {
  std::set<std::string> names;
  for (const std::string& line : split_lines(lsblk_output)) {
    // The marks are glued to the name, so they must go before the split; "└─vdb1 part" would
    // otherwise yield a name with the drawing in it.
    const std::vector<std::string> fields = split_words(without_tree(norvoqel::trim_view(line)));
    if (fields.size() >= 2 && fields[1] == "part" && is_device_name(fields[0])) names.insert(fields[0]);
  }
  return names;
}

std::set<std::string> parse_mount_points(std::string_view findmnt_output) {
  std::set<std::string> points;
  for (const std::string& raw : split_lines(findmnt_output)) {
    const std::string_view line = norvoqel::trim_view(raw);
    // The search goes by slash and not by word, so tree marks printed right before a path do not
    // hide it. A lone "/" is passed over and the search continues behind it.
    for (size_t at = line.find('/'); at != std::string_view::npos; at = line.find('/', at + 1)) {
      if (at + 1 < line.size() && line[at + 1] != ' ' && line[at + 1] != '\t') {
        points.insert(split_words(line.substr(at)).front());
        break;
      }
    }
  }
  return points;
}

std::string system_disk_name(std::string_view root_source) {
  std::string source(norvoqel::trim_view(root_source));
  // The suffix has to go first, because both patterns look for digits at the very end:
  // "/dev/vda2[/@]" becomes "/dev/vda2" and then "vda".
  if (const size_t bracket = source.find('['); bracket != std::string::npos) source.erase(bracket);
  static const std::regex kNvmePartition("p[0-9]+$");
  static const std::regex kPartition("[0-9]+$");
  // NVMe disk names end in a digit themselves. The plain pattern would cut the whole disk
  // "nvme0n1" to "nvme0n", so for these only a "p" with digits behind it is removed.
  source = std::regex_replace(source, source.starts_with("/dev/nvme") ? kNvmePartition : kPartition, "");
  if (source.starts_with("/dev/")) source.erase(0, 5);
  return source;
}

std::vector<std::string> parse_disks_under(std::string_view lsblk_output) {
  std::vector<std::string> disks;
  for (const std::string& line : split_lines(lsblk_output)) {
    const std::vector<std::string> fields = split_words(without_tree(norvoqel::trim_view(line)));
    // Two branches of the device tree can end at the same disk, for example two partitions of one
    // disk in a single volume group, so repeats are dropped.
    if (fields.size() >= 2 && fields[1] == "disk" && is_device_name(fields[0]) &&
        std::find(disks.begin(), disks.end(), fields[0]) == disks.end()) {
      disks.push_back(fields[0]);
    }
  }
  return disks;
}

bool is_agent_mount_dir(std::string_view target) {
  const auto at_or_below = [target](std::string_view dir) {
    // Indexing is within bounds: a target that starts with dir but differs from it is longer than
    // dir.
    return target == dir || (target.starts_with(dir) && target[dir.size()] == '/');
  };
  if (at_or_below("/mnt/sysdisk")) return true;
  constexpr std::string_view kDataDisk = "/mnt/datadisk";
  if (!target.starts_with(kDataDisk)) return false;
  size_t end = kDataDisk.size();
  while (end < target.size() && target[end] >= '0' && target[end] <= '9') ++end;
  // At least one digit is required, and the number must end the path component.
  // "/mnt/datadisk12/var" is cut to "/mnt/datadisk12" and matches; "/mnt/datadisk" and
  // "/mnt/datadisk1x" do not.
  return end > kDataDisk.size() && at_or_below(target.substr(0, end));
}

std::vector<std::string> parse_sources_in_use(std::string_view findmnt_output) {
  std::vector<std::string> sources;
  for (const std::string& line : split_lines(findmnt_output)) {
    const std::vector<std::string> fields = split_words(line);
    if (fields.size() < 2 || is_agent_mount_dir(fields[1])) continue;
    std::string source = fields[0];
    if (const size_t bracket = source.find('['); bracket != std::string::npos) source.erase(bracket);
    // Sources such as tmpfs or proc have no block device behind them and end here.
    if (!source.starts_with("/dev/")) continue;
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
  }
  return sources;
}

std::vector<std::string> parse_swap_devices(std::string_view proc_swaps) {
  std::vector<std::string> devices;
  for (const std::string& line : split_lines(proc_swaps)) {
    const std::vector<std::string> fields = split_words(line);
    // The heading line of /proc/swaps fails the path test, and a swap file has "file" in the
    // second column.
    if (fields.size() >= 2 && fields[0].starts_with("/dev/") && fields[1] == "partition") {
      devices.push_back(fields[0]);
    }
  }
  return devices;
}

// The line break after the number has to be trimmed, since parse_count refuses trailing
// characters.
std::optional<long long> parse_sector_size(std::string_view output) { return parse_count(norvoqel::trim_view(output)); }

}  // namespace corvane_agent
