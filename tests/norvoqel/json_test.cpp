/*
 * Pins the exact bytes that the JSON writers produce and the texts that parse_json accepts. Whole
 * texts are compared, so one changed space shows up here. The stray-byte tests join both sides: a
 * byte that is not valid UTF-8 is written as a lone low surrogate, and parse_json must turn it
 * back into the same byte.
 */
#include "norvoqel/json.h"

#include <gtest/gtest.h>

#include <optional>

namespace norvoqel {
namespace {

// The form changes with magnitude: 0.0001 and 1000000000000000.0 are written out, while 1e-05 and
// 1e+16 take an exponent of at least two digits. A written-out whole number keeps ".0", so it
// still reads as a floating-point value.
TEST(FormatDouble, WritesShortestRoundTripFormWithAPoint) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {1.0, "1.0"},
      {0.99, "0.99"},
      {0.42, "0.42"},
      {1.0 / 60, "0.016666666666666666"},
      {1.42 / 3, "0.47333333333333333"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.25e22, "1.25e+22"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(text, format_double(value)) << value;
}

TEST(WriteJson, UsesTheConsoleSeparatorsAndEscapes) {
  Json value = Json::object();
  value["text"] = "目的端";
  value["emoji"] = "\xF0\x9F\x98\x80";  // U+1F600, beyond the BMP
  value["quote"] = "a\"b\\c\n\x01\x7f";
  value["list"] = Json::array({1, -2, 0.5, true, nullptr});
  value["empty"] = Json::object();
  value["none"] = Json::array();
  EXPECT_EQ(R"({"text": "\u76ee\u7684\u7aef", "emoji": "\ud83d\ude00", "quote": "a\"b\\c\n\u0001\u007f", )"
            R"("list": [1, -2, 0.5, true, null], "empty": {}, "none": []})",
            write_json(value));
}

TEST(WriteJsonIndented, MatchesTheStateFileLayout) {
  Json entry = Json::object();
  entry["machine_state"] = "booting";
  entry["src_to_dest"] = Json::object({{"/", "/mnt/sysdisk"}, {"/data", "/mnt/datadisk1"}});
  entry["data_disk_mount_point"] = Json::array({"/data"});
  entry["sub_task_id"] = "sub-0001";
  Json empty_entry = Json::object();
  // Empty containers stay on one line as {} and [], even in indented output.
  empty_entry["src_to_dest"] = Json::object();
  empty_entry["data_disk_mount_point"] = Json::array();
  Json file = Json::object();
  file["t-0001"] = entry;
  file["t-\u00e9"] = empty_entry;
  EXPECT_EQ(
      "{\n"
      "    \"t-0001\": {\n"
      "        \"machine_state\": \"booting\",\n"
      "        \"src_to_dest\": {\n"
      "            \"/\": \"/mnt/sysdisk\",\n"
      "            \"/data\": \"/mnt/datadisk1\"\n"
      "        },\n"
      "        \"data_disk_mount_point\": [\n"
      "            \"/data\"\n"
      "        ],\n"
      "        \"sub_task_id\": \"sub-0001\"\n"
      "    },\n"
      "    \"t-\\u00e9\": {\n"
      "        \"src_to_dest\": {},\n"
      "        \"data_disk_mount_point\": []\n"
      "    }\n"
      "}",
      write_json_indented(file, 4));
}

// The repeated key keeps the place of its first use but takes the last value: b stays before a and
// becomes 3. Text after a complete value is an error, as is empty input.
TEST(ParseJson, KeepsOrderLetsTheLaterDuplicateWinAndRejectsBadText) {
  const auto parsed = parse_json(R"({"b": 1, "a": 2, "b": 3})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(R"({"b": 3, "a": 2})", write_json(*parsed));
  EXPECT_FALSE(parse_json("{\"a\": \"\xff\"}").ok());
  EXPECT_FALSE(parse_json("{\"a\": 1} x").ok());
  EXPECT_FALSE(parse_json("").ok());
}

// depth must not be negative, since the cast to size_t would make it a huge count. inner lands in
// the innermost array.
std::string nested_arrays(int depth, std::string_view inner = "") {
  const size_t n = static_cast<size_t>(depth);
  return std::string(n, '[') + std::string(inner) + std::string(n, ']');
}

std::string nested_objects(int depth) {
  std::string text = "0";
  for (int i = 0; i < depth; ++i) text = "{\"a\": " + text + "}";
  return text;
}

TEST(ParseJson, RefusesNestingDeeperThanTheLimit) {
  const std::string too_deep = "JSON nested deeper than 64 levels";
  // An empty second text means that parsing must succeed. Arrays and objects count together, so 63
  // arrays around one object reach 64 and pass. In the last row the string holds an escaped
  // backslash, so its closing quote is real and the brackets after it count: 2 + 63 = 65.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {nested_arrays(64), ""},
      {nested_objects(64), ""},
      {nested_arrays(63, R"({"a": 1})"), ""},
      {nested_arrays(65), too_deep},
      {nested_objects(65), too_deep},
      {nested_arrays(3000), too_deep},
      {nested_arrays(3000).substr(0, 3000), too_deep},                 // unclosed as well
      {"[\"" + std::string(3000, '[') + "\"]", ""},                    // brackets inside a text
      {"[\"\\\"" + std::string(100, '{') + "\"]", ""},                 // ... after an escaped quote
      {nested_arrays(2, "\"\\\\\", " + nested_arrays(63)), too_deep},  // counted again after "\\"
  };
  for (const auto& [text, failure] : cases) {
    const auto parsed = parse_json(text);
    EXPECT_EQ(failure, parsed.ok() ? "" : parsed.error()) << text.substr(0, 80);
  }
}

TEST(StrayBytes, WrittenAsLoneLowSurrogatesAndReadBackAsTheSameBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/mnt/d\xff", R"("/mnt/d\udcff")"},
      {"\xc3\xa9 \xc3", R"("\u00e9 \udcc3")"},                // a valid é, then a cut-off sequence
      {"\xc0\xaf", R"("\udcc0\udcaf")"},                      // overlong slash
      {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},            // an encoded surrogate
      {"\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},  // beyond U+10FFFF
      {"\xf0\x9f\x98\x80\x80", R"("\ud83d\ude00\udc80")"},    // a valid pair, then a stray byte
      {std::string("a\0\x80", 3), R"("a\u0000\udc80")"},
      {"\\udc80", R"("\\udc80")"},  // the escape's letters as text
  };
  for (const auto& [bytes, wire] : cases) {
    SCOPED_TRACE(wire);
    EXPECT_EQ(wire, write_json(Json(bytes)));
    const auto read = parse_json(wire);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(Json(bytes), *read);
  }
  // Keys and nested values need the same treatment as a top-level string, and writing the reread
  // value must give the identical file.
  Json state = Json::object();
  state["t-\xfe"] = Json{{"src_to_dest", {{"/data\x80", "/mnt/datadisk1"}}}, {"list", {"/x\xe9"}}};
  const std::string file = write_json_indented(state, 4);
  EXPECT_EQ(
      "{\n    \"t-\\udcfe\": {\n        \"src_to_dest\": {\n            \"/data\\udc80\": \"/mnt/datadisk1\"\n"
      "        },\n        \"list\": [\n            \"/x\\udce9\"\n        ]\n    }\n}",
      file);
  const auto read = parse_json(file);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(state, *read);
  EXPECT_EQ(file, write_json_indented(*read, 4));
}

TEST(StrayBytes, EscapesNotWrittenForAByteKeepTheirMeaningOrAreRefused) {
  const std::vector<std::pair<std::string, std::optional<Json>>> cases = {
      {R"(["\ud83d\udc80", "\udc80"])", Json{"\xf0\x9f\x92\x80", "\x80"}},  // a pair is one character
      {R"(["\\udc80", "\udc80"])", Json{"\\udc80", "\x80"}},
      {R"({"\u0000\udcff": "\u0000"})", Json{{std::string("\0\xff", 2), std::string(1, '\0')}}},
      {R"("\udc7f")", std::nullopt},
      {R"("\udd80")", std::nullopt},
      {R"("\ud800")", std::nullopt},
      {R"(["\udc80", "\ud800"])", std::nullopt},
      {"[\"\\udc80\", \"\xff\"]", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto read = parse_json(text);
    EXPECT_EQ(expected, read.ok() ? std::optional<Json>(*read) : std::nullopt) << text;
  }
}

}  // namespace
}  // namespace norvoqel
