// Reading rsync's progress: which lines carry an update and what it is,
// and cutting the output into lines as it arrives in pieces.
#include "corvane_agent/rsync/progress_reader.h"

#include <gtest/gtest.h>

#include "corvane_agent/rsync/copied_fraction.h"

namespace corvane_agent {
namespace {

TEST(ProgressReader, UpdateOfEachLine) {
  const struct {
    std::string line;
    std::optional<ProgressUpdate> update;
  } cases[] = {
      {"              0   0%    0.00kB/s    0:00:00 (xfr#0, to-chk=10/11)", ProgressUpdate{0.001, "0.00kB/s", 0}},
      {"         99,999 100%    1.00MB/s    0:00:01 (xfr#11, to-chk=0/11)",
       ProgressUpdate{1.0, "1.00MB/s", 99999, true}},
      {"      1,234,567  45%   12.34MB/s    0:01:23", ProgressUpdate{0.45, "12.34MB/s", 1234567}},
      {"  5,000,000,000 130%  101.20MB/s    0:00:49 (xfr#3, ir-chk=1000/1200)",
       ProgressUpdate{1.3, "101.20MB/s", 5000000000}},
      {"1,234 45 12kB/s 0:00:01", ProgressUpdate{0.04, "12kB/s", 1234}},
      {"n/a 45% 12kB/s 0:00:01", ProgressUpdate{0.45, "12kB/s", -1}},
      {"1,234 45% 12kB/s", std::nullopt},
      {"", std::nullopt},
      {"sending incremental file list", std::nullopt},
      {"rsync error: some files could not be transferred (code 23)", std::nullopt},
      {"1,234 4x% 12kB/s 0:00:01", std::nullopt},
      {"1,234 % 12kB/s 0:00:01", std::nullopt},
      {"1,234 -5% 12kB/s 0:00:01", std::nullopt},
      {"1,234 99999999999999999999% 12kB/s 0:00:01", std::nullopt},
      {"2.34MB/s 0:00:01 (xfr#12, to-chk=34/567)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto update = parse_progress_line(c.line);
    ASSERT_EQ(update.has_value(), c.update.has_value()) << c.line;
    if (!update) continue;
    EXPECT_DOUBLE_EQ(update->progress, c.update->progress) << c.line;
    EXPECT_EQ(update->speed, c.update->speed) << c.line;
    EXPECT_EQ(update->bytes, c.update->bytes) << c.line;
    EXPECT_EQ(update->complete, c.update->complete) << c.line;
  }
}

// Feeds `pieces` one after another and takes every line available after
// each; the lines taken, in order.
std::vector<std::string> lines_of(const std::vector<std::string>& pieces, ProgressLines& lines) {
  std::vector<std::string> taken;
  for (const std::string& piece : pieces) {
    lines.add(piece);
    while (auto line = lines.next_line()) taken.push_back(*line);
  }
  return taken;
}

TEST(ProgressReader, LinesFromPieces) {
  using Lines = std::vector<std::string>;
  const struct {
    Lines pieces;
    Lines lines;
  } cases[] = {
      {{"a 1%\rb 2%\rc 3%\r"}, {"a 1%", "b 2%", "c 3%"}},
      {{"a\nb\r\nc\r\rd\n"}, {"a", "b", "c", "", "d"}},
      {{"1,234 4", "5% 12kB/s 0:00:01\r"}, {"1,234 45% 12kB/s 0:00:01"}},
      {{"a\r", "\nb\r", "", "c\n"}, {"a", "b", "c"}},
      {{"a\r", "b\r"}, {"a", "b"}},
      {{"unfinished"}, {}},
      {{"caf\xc3", "\xa9 \xff\xfe", "x\r"}, {"caf\xc3\xa9 x"}},
      {{std::string("a\0b\rc", 5), std::string("\0\n", 2)}, {std::string("a\0b", 3), std::string("c\0", 2)}},
  };
  for (const auto& c : cases) {
    ProgressLines lines;
    EXPECT_EQ(lines_of(c.pieces, lines), c.lines) << ::testing::PrintToString(c.pieces);
  }
}

TEST(ProgressReader, OverlongLineIsDroppedWhole) {
  ProgressLines lines;
  const std::string chunk(ProgressLines::MAX_LINE_BYTES / 2 + 1, 'x');
  EXPECT_EQ(lines_of({"a\r", chunk, chunk, chunk, "tail\rb\r"}, lines), (std::vector<std::string>{"a", "b"}));

  // The figure before a line that is dropped in the same read still shows.
  ProgressLines figures;
  figures.add("\r  3,000,000  30%    3.10MB/s    0:00:01 (xfr#10, to-chk=20/31)\n" +
              std::string(ProgressLines::MAX_LINE_BYTES + 1, 'x'));
  EXPECT_EQ((ProgressUpdate{0.3, "3.10MB/s", 3000000}), newest_progress(figures));
}

TEST(ProgressReader, ManyUpdatesInOneStream) {
  ProgressLines lines;
  std::string stream;
  std::vector<std::string> expected;
  for (int i = 0; i < 2000; ++i) {
    expected.push_back(std::to_string(i) + " " + std::to_string(i % 101) + "% 1kB/s 0:00:01");
    stream += expected.back() + "\r";
  }
  std::vector<std::string> pieces;
  for (size_t at = 0; at < stream.size(); at += 7) pieces.push_back(stream.substr(at, 7));
  EXPECT_EQ(lines_of(pieces, lines), expected);
}

// The first updates and the end of what rsync 3.2 printed, byte for byte,
// for `rsync -a --info=progress2 --no-i-r` of 30 files: each update starts
// with a carriage return and is ended only by the next one; the last ends
// with a line feed.
const std::string kRsyncStream =
    "\r         32,768   0%    0.00kB/s    0:00:00  "
    "\r        300,000   3%  254.85MB/s    0:00:00 (xfr#1, to-chk=29/31)"
    "\r        600,000   6%    5.06MB/s    0:00:00 (xfr#2, to-chk=28/31)"
    "\r        900,000  10%    3.88MB/s    0:00:00 (xfr#3, to-chk=27/31)"
    "\r      9,000,000 100%    3.02MB/s    0:00:02 (xfr#30, to-chk=0/31)"
    "\r      9,000,000 100%    3.02MB/s    0:00:02 (xfr#30, to-chk=0/31)\n";

// Fed byte by byte, the reader shows each figure as soon as its fields are
// there, never one update late, and never a figure cut short.
TEST(ProgressReader, TheNewestFigureShowsOnceItsFieldsAreThere) {
  ProgressLines lines;
  std::vector<ProgressUpdate> shown;
  size_t bytes_when_ten_percent = 0;
  for (size_t i = 0; i < kRsyncStream.size(); ++i) {
    lines.add(kRsyncStream.substr(i, 1));
    const auto update = newest_progress(lines);
    if (!update || (!shown.empty() && shown.back() == *update)) continue;
    shown.push_back(*update);
    if (update->progress == 0.1) bytes_when_ten_percent = i + 1;
  }
  EXPECT_EQ((std::vector<ProgressUpdate>{
                {0.001, "0.00kB/s", 32768},
                {0.03, "254.85MB/s", 300000},
                {0.06, "5.06MB/s", 600000},
                {0.1, "3.88MB/s", 900000},
                {1.0, "3.02MB/s", 9000000},
                {1.0, "3.02MB/s", 9000000, true},
                // rsync repeats its last line: it reads as every file checked once its counters are there.
                {1.0, "3.02MB/s", 9000000, false},
                {1.0, "3.02MB/s", 9000000, true}}),
            shown);
  // 10 % shows once its time field begins, long before the next update.
  const size_t ten_percent_line = kRsyncStream.find("        900,000  10%");
  EXPECT_EQ(ten_percent_line + std::string("        900,000  10%    3.88MB/s    0").size(), bytes_when_ten_percent);
}

// What rsync printed last before it was held, or before it went quiet, is
// the figure shown: nothing ends that update until rsync goes on.
TEST(ProgressReader, TheLastFigureBeforeAHoldIsShown) {
  ProgressLines lines;
  lines.add(
      "\r        600,000   6%    5.06MB/s    0:00:00 (xfr#2, to-chk=28/31)"
      "\r      3,000,000  30%    3.10MB/s    0:00:01 (xfr#10, to-chk=20/31)");
  EXPECT_EQ((ProgressUpdate{0.3, "3.10MB/s", 3000000}), newest_progress(lines));
  // The start of the next update is no figure yet: 30 % still stands.
  lines.add("\r      3,300,000  3");
  EXPECT_EQ((ProgressUpdate{0.3, "3.10MB/s", 3000000}), newest_progress(lines));
  lines.add("3%    3.00MB/s    0");
  EXPECT_EQ((ProgressUpdate{0.33, "3.00MB/s", 3300000}), newest_progress(lines));
}

// The figure shown is the byte count against the tree's used size: it
// only grows, stays below 100 % until rsync says every file was checked,
// and falls back to rsync's percentage when the used size is unknown.
TEST(CopiedFraction, OnlyGrowsAndEndsAtOne) {
  const struct {
    ProgressUpdate update;
    long long tree_bytes;
    double shown_before;
    double shown;
  } cases[] = {
      {{0.001, "0kB/s", 0}, 1000, 0, 0.001},
      {{0.9, "1kB/s", 250}, 1000, 0.1, 0.25},        // incremental recursion: rsync's 90 % is of what it has found
      {{0.2, "1kB/s", 100}, 1000, 0.25, 0.25},       // a retry counts from 0 again: the figure stays
      {{1.0, "1kB/s", 5000}, 1000, 0.5, 0.99},       // sparse and excluded files: more bytes than used
      {{1.0, "1kB/s", 5000, true}, 1000, 0.5, 1.0},  // every file checked
      {{0.05, "1kB/s", 0, true}, 1000, 0.0, 1.0},    // an incremental pass with little to send
      {{0.45, "1kB/s", 123}, 0, 0.1, 0.45},          // no used size
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(copied_fraction(c.update, c.tree_bytes, c.shown_before), c.shown) << c.update.bytes;
  }
}

}  // namespace
}  // namespace corvane_agent
