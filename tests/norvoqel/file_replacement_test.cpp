/*
 * Exercises replace_file on real files in a scratch directory. By default it puts the new content
 * at the name whatever stands there; with Placement::only_if_new it fails if the name is taken. In
 * both modes the tests look at the content, the permission bits and what is left at the temporary
 * name.
 */
#include "norvoqel/file_replacement.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/work_dir.h"

namespace norvoqel {
namespace {

namespace fs = std::filesystem;

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// Whatever stands at FILE.tmp or at FILE is replaced, never written through.
TEST(ReplaceFile, NeverWritesThroughWhatStandsInItsWay) {
  const struct {
    std::string name;
    std::string planted_at;  // "FILE" or "FILE.tmp"
    bool link;               // a link to the victim, else a file of its own
  } cases[] = {
      {"link at the temporary name", "FILE.tmp", true},
      {"leftover at the temporary name", "FILE.tmp", false},
      {"link at the file", "FILE", true},
      {"old file", "FILE", false},
  };
  for (const auto& c : cases) {
    corvane_test::WorkDir dir;
    // If a planted link were opened for writing, "new" would land in this file and the check of
    // its content below would fail.
    dir.write("victim", "precious");
    if (c.link) {
      fs::create_symlink(dir.path() / "victim", dir.path() / c.planted_at);
    } else {
      dir.write(c.planted_at, "old");
    }
    const auto replaced = replace_file(dir.path() / "FILE", "new", 0600);
    ASSERT_TRUE(replaced.ok()) << c.name << ": " << replaced.error();
    EXPECT_EQ("new", dir.read("FILE")) << c.name;
    EXPECT_FALSE(fs::is_symlink(dir.path() / "FILE")) << c.name;
    EXPECT_EQ(fs::perms(0600), mode_of(dir.path() / "FILE")) << c.name;
    EXPECT_EQ("precious", dir.read("victim")) << c.name;
    // symlink_status looks at the name itself. A plain exists(path) follows links and would report
    // a dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "FILE.tmp"))) << c.name;
  }
}

TEST(ReplaceFile, OnlyIfNewLeavesAnythingThereAlone) {
  corvane_test::WorkDir dir;
  dir.write("FILE", "operator's own");
  // The target does not exist, so a test that follows links would take LINK for a free name, and
  // creating through it would make "nowhere".
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "LINK");
  for (const std::string name : {"FILE", "LINK"}) {
    const auto replaced = replace_file(dir.path() / name, "new", 0600, Placement::only_if_new);
    ASSERT_FALSE(replaced.ok()) << name;
    EXPECT_EQ("cannot create " + name + ": File exists", replaced.error());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / (name + ".tmp")))) << name;
  }
  EXPECT_EQ("operator's own", dir.read("FILE"));
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

  ASSERT_TRUE(replace_file(dir.path() / "NEW", "new", 0644, Placement::only_if_new).ok());
  EXPECT_EQ("new", dir.read("NEW"));
  EXPECT_EQ(fs::perms(0644), mode_of(dir.path() / "NEW"));
}

}  // namespace
}  // namespace norvoqel
