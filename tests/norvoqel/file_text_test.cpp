#include "norvoqel/file_text.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/work_dir.h"

namespace norvoqel {
namespace {

// A file that opens but cannot be read is a failure naming it and the
// cause, never an empty or shortened text.
TEST(ReadTextFile, WholeFileOrAFailureNamingItAndTheCause) {
  corvane_test::WorkDir dir;
  dir.write("cfg.json", std::string("{\"a\": 1}\n\0tail", 15));
  std::filesystem::create_directory(dir.path() / "folder");
  const struct {
    std::string name;
    std::string shown;
    std::string expected;  // the text, or the failure
  } cases[] = {
      {"cfg.json", "", std::string("{\"a\": 1}\n\0tail", 15)},
      {"folder", "folder.json", "cannot read folder.json: Is a directory"},
      {"missing", "missing.json", "cannot read missing.json: No such file or directory"},
      {"missing", "", "cannot read " + (dir.path() / "missing").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto text = read_text_file(dir.path() / c.name, c.shown);
    EXPECT_EQ(c.expected, text ? *text : text.error()) << c.name;
  }
  const auto proc_file = read_text_file("/proc/self/mounts");  // size 0 to stat, text to read
  ASSERT_TRUE(proc_file.ok()) << proc_file.error();
  EXPECT_NE(std::string::npos, proc_file->find(" / "));
}

}  // namespace
}  // namespace norvoqel
