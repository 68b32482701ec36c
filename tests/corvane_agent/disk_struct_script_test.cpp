// The shipped get_diskstruct.sh, run on this machine the way the agent runs
// it, gives rows the registration can use.
#include <gtest/gtest.h>

#include "corvane_agent/constants.h"
#include "corvane_agent/utils.h"
#include "norvoqel/migration_request.h"
#include "norvoqel/process.h"
#include "support/log_capture.h"

namespace corvane_agent {
namespace {

TEST(DiskStructScript, RowsOfThisMachineAreRegistrable) {
  norvoqel::RealProcessRunner processes;
  const auto run = processes.run_shell(std::string(DISK_STRUCT_COMMAND), std::string(CORVANE_SOURCE_DIR) + "/scripts");
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(0, run->status);
  const auto rows = parse_disk_struct_rows(run->output);
  for (const auto& row : rows) EXPECT_EQ(7u, row.size()) << norvoqel::log_text(row);
  ASSERT_TRUE(norvoqel::check_disk_part_rows(rows).ok());
  corvane_test::LogCapture log;
  const auto devices = norvoqel::get_mntedpart_info(rows);
  for (const auto& device : devices) EXPECT_TRUE(device["device"].get<std::string>().starts_with("/dev/"));
}

}  // namespace
}  // namespace corvane_agent
