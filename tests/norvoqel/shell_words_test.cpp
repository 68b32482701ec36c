#include "norvoqel/shell_words.h"

#include <gtest/gtest.h>

namespace norvoqel {
namespace {

using Words = std::vector<std::string>;

TEST(SplitShellWords, FollowsShellQuotingWithoutExpanding) {
  const struct {
    std::string line;
    Words words;
  } cases[] = {
      {"lsblk -n -o NAME,TYPE", {"lsblk", "-n", "-o", "NAME,TYPE"}},
      {"  a   b\t\nc \r", {"a", "b", "c"}},
      {"", {}},
      {"   ", {}},
      {"'a b' \"c d\"", {"a b", "c d"}},
      {"a'b c'd x\"y\"z", {"ab cd", "xyz"}},
      {"a '' b \"\"''", {"a", "", "b", ""}},
      {"a\\ b a\\\nb \\'", {"a b", "a\nb", "'"}},
      {"\"a\\\"b\\\\c\\d\\$x\"", {"a\"b\\c\\d\\$x"}},
      {"'a\\b' \"it's\"", {"a\\b", "it's"}},
      {"a#b #c $HOME `x` * ;", {"a#b", "#c", "$HOME", "`x`", "*", ";"}},
      {"printf \"n\np\n\n\" | fdisk /dev/vdb", {"printf", "n\np\n\n", "|", "fdisk", "/dev/vdb"}},
  };
  for (const auto& c : cases) {
    const auto words = split_shell_words(c.line);
    ASSERT_TRUE(words) << c.line << ": " << words.error();
    EXPECT_EQ(c.words, *words) << c.line;
  }
}

TEST(SplitShellWords, UnfinishedQuotesAndEscapesAreFailures) {
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"echo 'abc", "No closing quotation"},    {"echo \"abc", "No closing quotation"},
      {"echo \"it's", "No closing quotation"},  {"echo abc\\", "No escaped character"},
      {"echo \"abc\\", "No escaped character"},
  };
  for (const auto& c : cases) {
    const auto words = split_shell_words(c.line);
    ASSERT_FALSE(words) << c.line;
    EXPECT_EQ(c.error, words.error()) << c.line;
  }
}

TEST(QuoteShellWord, QuotesOnlyWhatTheShellWouldInterpretAndReadsBackAsOneWord) {
  const struct {
    std::string value;
    std::string quoted;
  } cases[] = {
      {"/dev/vdb1", "/dev/vdb1"},
      {"nvme0n1p2", "nvme0n1p2"},
      {"user@10.0.0.5:/mnt/data_disk-1,x=y+z", "user@10.0.0.5:/mnt/data_disk-1,x=y+z"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\"'\"'s'"},
      {"''", "''\"'\"''\"'\"''"},
      {"vdb; reboot", "'vdb; reboot'"},
      {"$(reboot)", "'$(reboot)'"},
      {"`id`", "'`id`'"},
      {"a\\b", "'a\\b'"},
      {"100%", "'100%'"},
      {"-n", "-n"},
      {"line\nbreak", "'line\nbreak'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.quoted, quote_shell_word(c.value)) << c.value;
    const auto back = split_shell_words("cmd " + quote_shell_word(c.value) + " end");
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ((Words{"cmd", c.value, "end"}), *back) << c.value;
  }
}

}  // namespace
}  // namespace norvoqel
