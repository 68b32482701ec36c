#include "norvoqel/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/log_capture.h"

namespace norvoqel {
namespace {

TEST(Log, LineFormatLevelsAndThreshold) {
  corvane_test::LogCapture capture;
  log::debug("hidden {}", 1);
  log::info("shown {}", 1);
  log::warning("w");
  log::error("e");
  ASSERT_EQ(3u, capture.raw().size());
  EXPECT_TRUE(std::regex_match(capture.raw()[0],
                               std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d (AM|PM) - INFO - shown 1\n)")))
      << capture.raw()[0];
  EXPECT_EQ((std::vector<std::string>{"INFO - shown 1", "WARNING - w", "ERROR - e"}), capture.lines());
}

TEST(Log, RendersValuesTheWayOperatorsReadThem) {
  corvane_test::LogCapture capture;
  const std::optional<std::string> none;
  log::info("{} {} {} {} {} {} {}", true, false, none, std::string("text"), 1.0, 42,
            std::vector<std::string>{"a", "b"});
  log::info("{}", Json::object({{"/", "/mnt/sysdisk"}, {"k", Json::array({1, nullptr})}}));
  log::info("{{literal}} {}", "x");
  EXPECT_EQ((std::vector<std::string>{"INFO - True False None text 1.0 42 ['a', 'b']",
                                      "INFO - {'/': '/mnt/sysdisk', 'k': [1, None]}", "INFO - {literal} x"}),
            capture.lines());
}

}  // namespace
}  // namespace norvoqel
