// The real transfer: rsync copies one source tree of this machine into one
// directory of the destination, over its default remote shell (ssh, with the
// agent user's own key). Its standard output (--info=progress2) is taken off
// the pipe as rsync writes it by the command's drain thread, which keeps
// only its newest lines, so rsync never waits for the agent; a task of the
// object's own wakes when output has come or rsync has ended, and keeps
// sync_execute_info current. rsync's diagnostics are drained the same way
// (the newest ERRORS_KEPT bytes of lines are kept) and handed to the copy
// pass, which judges the attempt by them (rsync_status.h) and logs them.
//
// The copy of the root file system also leaves out the agent's working
// directory. The same object serves every attempt of one path: start_sync() after an
// attempt has ended starts a new rsync and a new reader. The process runs
// in the agent's working directory, since the exclude file is named
// relative to it. Only the main task calls the object; the reader task only
// reads the pipe and replaces sync_execute_info as a whole. Destroying the
// object ends and reaps a process that still runs (it waits up to
// STOP_WAIT_SECONDS for rsync to end on SIGTERM, then kills it).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_agent/command_runner.h"
#include "corvane_agent/rsync/copy_features.h"
#include "corvane_agent/rsync/rsync_args.h"
#include "corvane_agent/rsync/tree_scan.h"
#include "corvane_agent/transfer.h"
#include "norvoqel/result.h"

namespace corvane_agent {

class Runtime;

// What a real copy adds to the command: the fidelity options both ends
// support, and the work around rsync (tree_fixups.h: sparse giants sent by
// their extents, inode flags cleared before and set after). Left at its
// defaults, the command carries -H -S -A -X and nothing runs around it.
struct CopyPlan {
  CopyFeatures features;
  bool tree_fixups = false;
};

class Rsync : public Transfer {
 public:
  static constexpr int STOP_WAIT_SECONDS = 10;
  static constexpr size_t ERRORS_KEPT = 64 * 1024;

  // Reads the custom exclude lines from `work_dir`; starts nothing. The
  // runner and the runtime must outlive the object.
  Rsync(CommandRunner& runner, Runtime& runtime, const std::filesystem::path& work_dir, const TransferOrder& order,
        CopyPlan plan = {});
  ~Rsync() override;
  Rsync(const Rsync&) = delete;
  Rsync& operator=(const Rsync&) = delete;

  // The command of an attempt (logged); a failure when it cannot be made.
  norvoqel::Result<RsyncCommand> commands() const;

  std::optional<std::string> start_sync() override;
  std::optional<std::string> after_copy() override;
  bool finished() override;
  bool is_running() override;
  int returncode() const override;
  SyncExecuteInfo sync_execute_info() const override;
  void suspend() override;
  void resume() override;
  void stop_sync() override;
  void stop_and_reap() override;
  const std::string& err_msg() const override { return err_msg_; }
  std::string errors() const override;
  int end_fd() const override;

  const std::vector<std::string>& exclude_paths() const { return exclude_paths_; }

 private:
  struct Attempt;
  struct Shared;

  // Starts the process and its reader.
  std::optional<std::string> execute(const RsyncCommand& cmd);
  // The walk of the source and the work before rsync (tree_fixups.h).
  std::optional<std::string> prepare();

  CommandRunner& runner_;
  Runtime& runtime_;
  std::filesystem::path work_dir_;
  RsyncTarget target_;
  CopyPlan plan_;
  HostKeyMode host_keys_ = HostKeyMode::accept_new;
  std::vector<std::string> skipped_;          // absolute paths the walk of the source skips
  TreeScan scan_;                             // of the last attempt
  std::optional<std::string> exclude_fault_;  // the custom exclude file could not be read
  std::vector<std::string> exclude_paths_;
  std::string err_msg_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Attempt> attempt_;  // the last one started
};

}  // namespace corvane_agent
