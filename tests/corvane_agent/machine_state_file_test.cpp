/*
 * Checks how the agent's task states are kept in one JSON file and read back. Entries are built by
 * machine_state_entry and merged into the file under their task id by write_machine_state_entry,
 * which fills a temporary file beside it and renames that over the old one. Reading takes two
 * steps: read_machine_state_document parses the whole file, and stored_machine_state picks and
 * checks one task's entry; read_stored_machine_state gives the same result from the path.
 * Throughout, a failed or interrupted write has to leave the earlier content readable.
 */
#include "corvane_agent/machine_state_file.h"

#include <gtest/gtest.h>

#include "support/work_dir.h"

namespace corvane_agent {
namespace {

using norvoqel::Json;

class MachineStateFileTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "machine_state.json"; }
  std::string text() const { return dir_.read("machine_state.json"); }
  bool write(const std::string& task_id, const Json& entry) {
    return write_machine_state_entry(file(), task_id, entry).ok();
  }

  corvane_test::WorkDir dir_;
};

TEST_F(MachineStateFileTest, FirstWriteCreatesTheFileInItsExactForm) {
  // The letter outside ASCII is a key in one place and a list item in the other. In both it must
  // reach the file as an escape, which keeps the file's text plain ASCII.
  ASSERT_TRUE(
      write("t-0001", machine_state_entry("booting", Json{{"/", "/mnt/sysdisk"}, {"/d\u00e4ta", "/mnt/datadisk1"}},
                                          Json::array({"/d\u00e4ta"}), "sub-0001")));
  EXPECT_EQ(
      "{\n"
      "    \"t-0001\": {\n"
      "        \"machine_state\": \"booting\",\n"
      "        \"src_to_dest\": {\n"
      "            \"/\": \"/mnt/sysdisk\",\n"
      "            \"/d\\u00e4ta\": \"/mnt/datadisk1\"\n"
      "        },\n"
      "        \"data_disk_mount_point\": [\n"
      "            \"/d\\u00e4ta\"\n"
      "        ],\n"
      "        \"sub_task_id\": \"sub-0001\"\n"
      "    }\n"
      "}",
      text());
  EXPECT_FALSE(dir_.exists("machine_state.json.tmp"));
}

TEST_F(MachineStateFileTest, NullMapListAndIdAreWrittenAsEmptyContainersAndNull) {
  ASSERT_TRUE(write("t", machine_state_entry("finished", Json(), Json(), Json())));
  EXPECT_EQ(
      "{\n    \"t\": {\n        \"machine_state\": \"finished\",\n        \"src_to_dest\": {},\n"
      "        \"data_disk_mount_point\": [],\n        \"sub_task_id\": null\n    }\n}",
      text());
}

TEST_F(MachineStateFileTest, RewritingATaskReplacesOnlyItsEntry) {
  ASSERT_TRUE(write("a", machine_state_entry("syncing", Json(), Json(), "s1")));
  ASSERT_TRUE(write("b", machine_state_entry("syncing", Json(), Json(), "s2")));
  ASSERT_TRUE(write("a", machine_state_entry("booting", Json{{"/", "/mnt/sysdisk"}}, Json(), "s3")));
  const auto document = read_machine_state_document(file());
  ASSERT_TRUE(document.ok());
  EXPECT_EQ(Json::parse(R"({"a": {"machine_state": "booting", "src_to_dest": {"/": "/mnt/sysdisk"},
                                  "data_disk_mount_point": [], "sub_task_id": "s3"},
                            "b": {"machine_state": "syncing", "src_to_dest": {}, "data_disk_mount_point": [],
                                  "sub_task_id": "s2"}})"),
            *document);
}

TEST_F(MachineStateFileTest, UnusableFileIsNeverOverwritten) {
  // The first text is cut off and does not parse; the second is valid JSON but not an object, so
  // it has no place for a task id. Either way the write fails and the bytes stay as they were.
  for (const std::string existing : {"{\"t\": ", "[1, 2]"}) {
    dir_.write("machine_state.json", existing);
    const auto written = write_machine_state_entry(file(), "t", machine_state_entry("syncing", Json(), Json(), ""));
    EXPECT_FALSE(written.ok()) << existing;
    EXPECT_EQ(existing, text());
  }
  // A directory at the file's name must count as an error and not as a missing file, for which the
  // write would start a new document.
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  const auto written = write_machine_state_entry(file(), "t", machine_state_entry("syncing", Json(), Json(), ""));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ("cannot read machine_state.json: Is a directory", written.error());
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

// A link planted at the temporary name (the directory may be shared) is
// removed, never followed: its target is not overwritten.
TEST_F(MachineStateFileTest, ALinkAtTheTemporaryNameIsNeverFollowed) {
  dir_.write("victim", "precious");
  std::filesystem::create_symlink(dir_.path() / "victim", dir_.path() / "machine_state.json.tmp");
  ASSERT_TRUE(write("t", machine_state_entry("syncing", Json(), Json(), "s1")));
  EXPECT_EQ("precious", dir_.read("victim"));
  EXPECT_EQ("syncing", (*read_machine_state_document(file()))["t"]["machine_state"]);
  // symlink_status looks at the name itself. exists() on the path alone would follow a link and
  // report false for one whose target is gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_.path() / "machine_state.json.tmp")));
}

TEST_F(MachineStateFileTest, AFailedWriteLeavesThePreviousStateIntact) {
  ASSERT_TRUE(write("t", machine_state_entry("booting", Json(), Json(), "s1")));
  const std::string before = text();
  // A directory at the temporary name makes its creation fail, so the write stops before it has
  // touched the real file.
  std::filesystem::create_directory(dir_.path() / "machine_state.json.tmp");
  const auto written = write_machine_state_entry(file(), "t", machine_state_entry("finished", Json(), Json(), "s1"));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ("cannot create machine_state.json.tmp: Is a directory", written.error());
  EXPECT_EQ(before, text());
}

TEST_F(MachineStateFileTest, ACrashBeforeTheRenameLeavesThePreviousStateReadable) {
  ASSERT_TRUE(write("t", machine_state_entry("booting", Json(), Json(), "s1")));
  const std::string before = text();
  // Does the first half of a write, the temporary file, with content cut off in the middle. The
  // write after the checks must get past this leftover.
  ASSERT_TRUE(write_replacement(file(), "{\"t\": {\"machine_st").ok());  // the process dies here

  EXPECT_EQ(before, text());
  const auto stored = stored_machine_state(*read_machine_state_document(file()), "t");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ("booting", stored->machine_state);
  ASSERT_TRUE(write("t", machine_state_entry("incrementing", Json(), Json(), "s1")));
  EXPECT_EQ("incrementing", (*read_machine_state_document(file()))["t"]["machine_state"]);
}

TEST_F(MachineStateFileTest, TruncatedOrCorruptedFilesGiveAValueOrAnErrorNeverACrash) {
  ASSERT_TRUE(
      write("t-0001", machine_state_entry("booting", Json{{"/", "/mnt/sysdisk"}, {"/d\u00e4ta", "/mnt/datadisk1"}},
                                          Json::array({"/d\u00e4ta"}), "sub-0001")));
  ASSERT_TRUE(write("t-0002", machine_state_entry("finished", Json(), Json(), Json())));
  const std::string valid = text();
  const auto read = [&](const std::string& content) {
    dir_.write("machine_state.json", content);
    return read_stored_machine_state(file(), "t-0001");
  };
  ASSERT_TRUE(read(valid).ok());
  // Each proper prefix, from the empty text on, lacks at least the closing brace, so none of them
  // is a whole document.
  for (size_t length = 0; length < valid.size(); ++length) {
    const auto stored = read(valid.substr(0, length));
    EXPECT_FALSE(stored.ok()) << length;
  }
  for (size_t at = 0; at < valid.size(); ++at) {
    // The masks change the lowest bit, switch the case of an ASCII letter, set the top bit and
    // invert the whole byte. Some results still parse, for instance with one letter changed inside
    // a value, so the loop asks that nothing is thrown and not that an error comes back.
    for (const unsigned char flip : {0x01, 0x20, 0x80, 0xff}) {
      std::string corrupted = valid;
      corrupted[at] = static_cast<char>(static_cast<unsigned char>(corrupted[at]) ^ flip);
      EXPECT_NO_THROW(read(corrupted)) << at << " " << int{flip};
    }
  }
}

TEST(StoredMachineState, MissingKeysReadAsNullAndForeignShapesAreRejected) {
  // Entry t has one of the four keys, bad has a list where a map belongs, and text is no object at
  // all.
  const Json document = Json::parse(R"({"t": {"machine_state": "booting"}, "bad": {"src_to_dest": [1]},
                                        "text": "booting"})");
  const auto absent = stored_machine_state(document, "other");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->present);

  const auto partial = stored_machine_state(document, "t");
  ASSERT_TRUE(partial.ok());
  EXPECT_TRUE(partial->present);
  EXPECT_EQ((std::vector<Json>{"booting", nullptr, nullptr, nullptr}),
            (std::vector<Json>{partial->machine_state, partial->src_to_dest, partial->data_disk_mount_point,
                               partial->sub_task_id}));

  const std::pair<Json, std::string> rejected[] = {{document, "bad"}, {document, "text"}, {Json::array(), "t"}};
  for (const auto& [doc, task_id] : rejected) EXPECT_FALSE(stored_machine_state(doc, task_id).ok()) << task_id;
}

}  // namespace
}  // namespace corvane_agent
