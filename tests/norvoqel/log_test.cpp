#include "norvoqel/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "norvoqel/json.h"
#include "norvoqel/log_settings.h"
#include "support/log_capture.h"

namespace norvoqel {
namespace {

TEST(Log, LineFormatLevelsAndThreshold) {
  corvane_test::LogCapture capture;
  log::debug("hidden {}", 1);
  log::info("shown {}", 1);
  log::warning("w");
  log::error("e");
  // debug lies below the threshold, so four calls leave three records.
  ASSERT_EQ(3u, capture.raw().size());
  EXPECT_TRUE(
      std::regex_match(capture.raw()[0], std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d (AM|PM) - INFO - shown 1\n)")))
      << capture.raw()[0];
  EXPECT_EQ((std::vector<std::string>{"INFO - shown 1", "WARNING - w", "ERROR - e"}), capture.lines());
}

// Under systemd (JOURNAL_STREAM set) every line starts with its journal
// priority, so that journalctl -p warning finds the warnings; the text
// after it is the line as it is without. Each line of a record that spans
// several carries it.
TEST(Log, JournalPrioritiesPrefixEveryLineOnlyWhenTheJournalReadsIt) {
  EXPECT_FALSE(log::journal_priorities_wanted(nullptr));
  EXPECT_FALSE(log::journal_priorities_wanted(""));
  EXPECT_TRUE(log::journal_priorities_wanted("8:12345"));
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal);
    corvane_test::LogCapture capture(LogLevel::debug);
    log::set_journal_priorities(journal);
    log::debug("d");
    log::info("i");
    log::warning("w");
    log::error("e\n>>>>trace");
    log::set_journal_priorities(false);
    ASSERT_EQ(4u, capture.raw().size());
    const std::vector<std::string> prefixes =
        journal ? std::vector<std::string>{"<7>", "<6>", "<4>", "<3>"} : std::vector<std::string>(4, "");
    const std::vector<std::string> texts = {"DEBUG - d\n", "INFO - i\n", "WARNING - w\n", "ERROR - e\n"};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(
          std::regex_match(capture.raw()[i], std::regex(prefixes[i] + R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d (AM|PM) - )" +
                                                        texts[i] + (i == 3 ? prefixes[i] + ">>>>trace\n" : ""))))
          << capture.raw()[i];
    }
  }
}

TEST(Log, RendersValuesTheWayOperatorsReadThem) {
  corvane_test::LogCapture capture;
  const std::optional<std::string> none;
  // A text given on its own is written bare, but inside a list or map it is quoted. An empty
  // optional and a JSON null both appear as None, and 1.0 keeps its point.
  log::info("{} {} {} {} {} {} {}", true, false, none, std::string("text"), 1.0, 42,
            std::vector<std::string>{"a", "b"});
  log::info("{}", Json::object({{"/", "/mnt/sysdisk"}, {"k", Json::array({1, nullptr})}}));
  log::info("{{literal}} {}", "x");
  EXPECT_EQ((std::vector<std::string>{"INFO - True False None text 1.0 42 ['a', 'b']",
                                      "INFO - {'/': '/mnt/sysdisk', 'k': [1, None]}", "INFO - {literal} x"}),
            capture.lines());
}

// Texts that come from the console must not break a record into lines or
// restyle the terminal; ordinary texts keep their bytes.
TEST(Log, ControlCharactersInTextsAreEscapedAsAReprShowsThem) {
  struct Case {
    std::string text;
    std::string standing_alone;  // log_text of a Json text, printable_text
    std::string quoted;          // inside a list or map
  };
  // A text standing alone keeps its backslashes, while the quoted form doubles them. The quotes
  // are single unless the text itself contains a single quote, as in the first row, which gets
  // double ones.
  const std::vector<Case> cases = {
      {"plain /mnt/\xc3\xa9 'q' \\x", "plain /mnt/\xc3\xa9 'q' \\x", "\"plain /mnt/\xc3\xa9 'q' \\\\x\""},
      {"a\nb\r\tc", "a\\nb\\r\\tc", "'a\\nb\\r\\tc'"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f", "'\\x1b[2J\\x7f'"},
      {std::string("nul\0", 4), "nul\\x00", "'nul\\x00'"},
      {"\xc2\x85|\xe2\x80\xa8|\xe2\x80\xa9", "\\x85|\\u2028|\\u2029", "'\\x85|\\u2028|\\u2029'"},  // Unicode line ends
      {"bad\xff\xc3", "bad\\xff\\xc3", "'bad\\xff\\xc3'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.standing_alone, log_text(Json(c.text))) << c.quoted;
    EXPECT_EQ(c.standing_alone, printable_text(c.text)) << c.quoted;
    EXPECT_EQ(c.quoted, py_repr(Json(c.text))) << c.quoted;
  }
  EXPECT_EQ(std::optional<std::string>("a\\nb"), printable_text(std::optional<std::string>("a\nb")));
  EXPECT_EQ(std::nullopt, printable_text(std::optional<std::string>()));
}

}  // namespace
}  // namespace norvoqel
