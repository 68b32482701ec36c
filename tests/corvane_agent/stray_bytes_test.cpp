// Linux allows any byte but "/" and NUL in a mount point, so the mount
// result may hold bytes that are not UTF-8. The machine-state file must
// stay valid JSON that the next process reads back byte for byte.
#include <gtest/gtest.h>

#include "corvane_agent/machine_state_file.h"
#include "support/work_dir.h"

namespace corvane_agent {
namespace {

using norvoqel::Json;

TEST(StrayBytes, TheMachineStateFileReadsBackTheSameBytes) {
  corvane_test::WorkDir dir;
  const auto file = dir.path() / "machine_state.json";
  const std::string odd = "/d\xff\xc3ta";
  const Json entry = machine_state_entry("booting", Json{{"/", "/mnt/sysdisk"}, {odd, "/mnt/datadisk1"}},
                                         Json::array({odd}), "sub-\x80");
  ASSERT_TRUE(write_machine_state_entry(file, "t-1", entry).ok());
  ASSERT_TRUE(write_machine_state_entry(file, "t-2", machine_state_entry("syncing", Json(), Json(), "s")).ok());

  EXPECT_EQ(
      "{\n"
      "    \"t-1\": {\n"
      "        \"machine_state\": \"booting\",\n"
      "        \"src_to_dest\": {\n"
      "            \"/\": \"/mnt/sysdisk\",\n"
      "            \"/d\\udcff\\udcc3ta\": \"/mnt/datadisk1\"\n"
      "        },\n"
      "        \"data_disk_mount_point\": [\n"
      "            \"/d\\udcff\\udcc3ta\"\n"
      "        ],\n"
      "        \"sub_task_id\": \"sub-\\udc80\"\n"
      "    },\n"
      "    \"t-2\": {\n"
      "        \"machine_state\": \"syncing\",\n"
      "        \"src_to_dest\": {},\n"
      "        \"data_disk_mount_point\": [],\n"
      "        \"sub_task_id\": \"s\"\n"
      "    }\n"
      "}",
      dir.read("machine_state.json"));
  const auto stored = read_stored_machine_state(file, "t-1");
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ((Json{{"/", "/mnt/sysdisk"}, {odd, "/mnt/datadisk1"}}), stored->src_to_dest);
  EXPECT_EQ(Json::array({odd}), stored->data_disk_mount_point);
  EXPECT_EQ("sub-\x80", stored->sub_task_id);
}

}  // namespace
}  // namespace corvane_agent
