// The exclude lists of a copy: reading the custom file, ordering custom
// lines before data-disk mount points, and literal rsync patterns.
#include "corvane_agent/rsync/utils.h"

#include <gtest/gtest.h>

#include "support/work_dir.h"

namespace corvane_agent {
namespace {

using Lines = std::vector<std::string>;

// Both "\r\n" and a lone "\r" become "\n", so "/a\r\n/b\r/c" gives three lines. A last line
// without an end is kept without one, and empty input gives no lines at all. The stray byte ff is
// dropped while the valid two-byte character before it stays. Quotes are not interpreted at this
// stage.
TEST(RsyncExcludes, CustomLinesKeepTheirEndsAndEmptyLines) {
  const struct {
    std::string bytes;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"/tmp\n/var/cache\n", {"/tmp\n", "/var/cache\n"}},
      {"/tmp\n\n/var/cache", {"/tmp\n", "\n", "/var/cache"}},
      {"/a\r\n/b\r/c", {"/a\n", "/b\n", "/c"}},
      {"/caf\xc3\xa9\xff\n", {"/caf\xc3\xa9\n"}},
      {"'/my dir' /x\n", {"'/my dir' /x\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(custom_exclude_lines(c.bytes), c.lines) << c.bytes;
}

// A missing file is a normal state and gives an empty list. A directory exists but cannot be read
// as a file, so the result is a failure and must not be dereferenced.
TEST(RsyncExcludes, CustomFileMissingMeansNoneUnreadableIsAFailure) {
  corvane_test::WorkDir dir;
  EXPECT_EQ(*read_custom_exclude_lines(dir.path() / "custom_exclude.txt"), Lines{});
  dir.write("custom_exclude.txt", "/srv/cache\n");
  EXPECT_EQ(*read_custom_exclude_lines(dir.path() / "custom_exclude.txt"), Lines{"/srv/cache\n"});
  std::filesystem::create_directory(dir.path() / "a_directory");
  EXPECT_FALSE(read_custom_exclude_lines(dir.path() / "a_directory").ok());
}

// No data-disk list and an empty one give the same result. The custom lines also stay available on
// their own, without the mount points added after them.
TEST(RsyncExcludes, CustomLinesComeBeforeDataDiskMountPoints) {
  const struct {
    Lines custom;
    std::optional<Lines> data_disks;
    Lines exclude_paths;
  } cases[] = {
      {{}, std::nullopt, {}},
      {{}, Lines{}, {}},
      {{}, Lines{"/data", "/boot"}, {"/data", "/boot"}},
      {{"/tmp\n", "\n"}, std::nullopt, {"/tmp\n", "\n"}},
      {{"/tmp\n"}, Lines{"/data"}, {"/tmp\n", "/data"}},
  };
  for (const auto& c : cases) {
    const ExcludeList list = make_exclude_list(c.custom, c.data_disks);
    EXPECT_EQ(list.custom_lines, c.custom);
    EXPECT_EQ(list.exclude_paths(), c.exclude_paths);
  }
}

// In rsync a backslash escapes only in a pattern that has a wildcard. "/back\slash" therefore
// stays as it is, while in "/x\y*" the backslash must be doubled as well as the star escaped. The
// closing bracket needs no escape.
TEST(RsyncExcludes, LiteralPatternEscapesWildcardsOnlyWhenThereAreAny) {
  const std::pair<std::string, std::string> cases[] = {
      {"/data", "/data"},         {"/my data", "/my data"}, {"/back\\slash", "/back\\slash"},
      {"/data[1]", "/data\\[1]"}, {"/a*b?c", "/a\\*b\\?c"}, {"/x\\y*", "/x\\\\y\\*"},
  };
  for (const auto& [path, pattern] : cases) EXPECT_EQ(literal_exclude_pattern(path), pattern) << path;
}

// The parts are joined with nothing in between, so the directory constant has to bring its own
// separator.
TEST(RsyncExcludes, NamesOfTheFiles) {
  EXPECT_EQ(std::string(EXCLUDE_CFG_DIR) + std::string(DEFAULT_EXCLUDE_CFG_FILE_NAME), DEFAULT_EXCLUDE_CFG_PATH);
  EXPECT_EQ(std::string(EXCLUDE_CFG_DIR) + std::string(CUSTOM_EXCLUDE_CFG_FILE_NAME), CUSTOM_EXCLUDE_CFG_PATH);
}

}  // namespace
}  // namespace corvane_agent
