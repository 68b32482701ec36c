/*
 * Tables of byte strings pin down how raw output becomes text. text_from_child converts one whole
 * string, while take_complete_lines works on a buffer: it returns the finished lines already
 * converted and leaves the unfinished tail in the caller's string.
 */
#include "norvoqel/child_text.h"

#include <gtest/gtest.h>

namespace norvoqel {
namespace {

TEST(TextFromChild, DropsBytesThatAreNotUtf8AndUnifiesLineEnds) {
  const struct {
    // Some literals are split because \x takes every hex digit after it: "\xffb" would be one
    // escape, not the byte FF and a b.
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"plain\n", "plain\n"},
      {"a\r\nb\rc\n\r\n", "a\nb\nc\n\n"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff"
       "b\x80"
       "c",
       "abc"},
      {"\xe2\x82"
       "A",
       "A"},  // cut-off sequence
      {"\xc0\xaf"
       "x",
       "x"},  // overlong "/"
      {"\xed\xa0\x80"
       "x",
       "x"},  // surrogate
      {"\xf4\x90\x80\x80"
       "x",
       "x"},  // above U+10FFFF
      {"\xc3"
       "\xc3\xa9",
       "\xc3\xa9"},  // a valid sequence right after a broken one survives
      {"end\xe2\x82", "end"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, text_from_child(c.bytes)) << testing::PrintToString(c.bytes);
}

TEST(TakeCompleteLines, HandsOutWholeLinesAndKeepsTheRest) {
  const struct {
    std::string pending;
    std::vector<std::string> lines;
    // A final \r stays pending, since a \n may still follow and the two must count as one line
    // end.
    std::string rest;
  } cases[] = {
      {"", {}, ""},
      {"partial", {}, "partial"},
      {"one\ntwo\nthr", {"one\n", "two\n"}, "thr"},
      {"a\r\nb\rc\n", {"a\n", "b\n", "c\n"}, ""},
      {"a\r", {}, "a\r"},
      {"\n\n", {"\n", "\n"}, ""},
      {"bad\xff\nok", {"bad\n"}, "ok"},
  };
  for (const auto& c : cases) {
    std::string pending = c.pending;
    EXPECT_EQ(c.lines, take_complete_lines(pending)) << testing::PrintToString(c.pending);
    EXPECT_EQ(c.rest, pending) << testing::PrintToString(c.pending);
  }
}

}  // namespace
}  // namespace norvoqel
