// The local machine-state file: per task id, the step the state loop was
// about to run and the mount result the later steps need, so that a new
// process resumes instead of preparing the destination's disks again.
//
// The document functions are pure; read_machine_state_document and
// write_machine_state_entry are the only ones that touch the disk. The
// file is replaced atomically: a reader (or the next process, after a crash
// or a full disk) sees either the old document or the new one, never a
// torn one. Only the main task writes it; there is no lock, one agent works
// in one working directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "norvoqel/json.h"
#include "norvoqel/result.h"

namespace corvane_agent {

// A task's entry as the file holds it; a missing key reads as null.
struct StoredMachineState {
  bool present = false;  // the file has a member for the task
  norvoqel::Json machine_state;
  norvoqel::Json src_to_dest;
  norvoqel::Json data_disk_mount_point;
  norvoqel::Json sub_task_id;
};

// The entry of one task, members in the file's order; a null map or list
// becomes {} or [].
norvoqel::Json machine_state_entry(std::string_view machine_state, const norvoqel::Json& src_to_dest,
                                   const norvoqel::Json& data_disk_mount_point, const norvoqel::Json& sub_task_id);

// `document` with the member `task_id` replaced by `entry`; the other
// tasks' members keep their place and value. Fails when `document` is not
// a JSON object.
norvoqel::Result<norvoqel::Json> with_task_entry(norvoqel::Json document, const std::string& task_id,
                                                 norvoqel::Json entry);

// The entry of `task_id` in `document`. Fails when the document, the
// member, its map, its list or its sub-task id has a shape this agent
// never writes; the state value may be anything.
norvoqel::Result<StoredMachineState> stored_machine_state(const norvoqel::Json& document, const std::string& task_id);

// The parsed file. A missing file is a failure.
norvoqel::Result<norvoqel::Json> read_machine_state_document(const std::filesystem::path& file);

// The entry of `task_id` in the file; a missing file is a failure.
norvoqel::Result<StoredMachineState> read_stored_machine_state(const std::filesystem::path& file,
                                                               const std::string& task_id);

// Sets the entry of `task_id` in the file, creating the file when it is
// missing. On any failure (unreadable or unparsable file, failed write)
// the file is left as it was.
norvoqel::Result<void> write_machine_state_entry(const std::filesystem::path& file, const std::string& task_id,
                                                 const norvoqel::Json& entry);

// The two halves of the atomic replacement, apart so that tests can stop
// between them. The first writes `text` to a temporary file beside `file`
// and flushes it to disk; the second renames that file over `file` and
// flushes the directory.
norvoqel::Result<std::filesystem::path> write_replacement(const std::filesystem::path& file, std::string_view text);
norvoqel::Result<void> commit_replacement(const std::filesystem::path& replacement, const std::filesystem::path& file);

}  // namespace corvane_agent
