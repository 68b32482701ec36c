// One copy of a source tree into a directory of the destination, as the
// copy pass drives it: started (again, for a new attempt), watched until it
// has finished, read for its progress, suspended and resumed on the
// console's word, and stopped. Rsync is the real one; tests drive the copy
// pass with a scripted one on the virtual clock.
//
// A Transfer is owned by the Agent and used by the main task; a transfer
// may run a task of its own beside it (the reader of its progress). Its
// destructor leaves no process behind: one that still runs is stopped and
// reaped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_agent/ssh_trust.h"

namespace corvane_agent {

// What the copy pass hands the destination steps for one path.
struct TransferOrder {
  std::string src_path;   // "/" for the root file system, else a mount point
  std::string dest_path;  // directory on the destination, such as /mnt/sysdisk
  std::string dest_ip;
  std::string dest_root_user;
  long long bwlimit = 0;  // units of 1024 bytes a second; 0: no limit
  // The copy leaves these out: for the root file system source mount
  // points, for another tree the paths below it that are copied on their
  // own, anchored at its top.
  std::optional<std::vector<std::string>> data_disk_mount_path;
  // rsync's remote shell (its -e option); none: its default, ssh.
  std::optional<std::string> remote_shell = std::nullopt;
  // How ssh checks the destination's host key for the commands around rsync.
  HostKeyMode host_keys = HostKeyMode::accept_new;
};

// The progress of the running attempt: the fraction done (above 1 when the
// copy tool says more than 100 %) and its speed text. Before the first
// progress line the fraction is 0 and there is no speed text (the heartbeat
// then carries the number 0).
struct SyncExecuteInfo {
  double progress = 0;
  std::optional<std::string> speed;
  bool operator==(const SyncExecuteInfo&) const = default;
};

class Transfer {
 public:
  virtual ~Transfer() = default;

  // Starts a new attempt, replacing an ended one; returns at once. The
  // reason when nothing could be started.
  virtual std::optional<std::string> start_sync() = 0;
  // Work on the destination once an attempt has succeeded (the inode
  // flags set again); the reason when it failed.
  virtual std::optional<std::string> after_copy() { return std::nullopt; }
  // True when no attempt was started or the last one has ended.
  virtual bool finished() = 0;
  // True when an attempt was started and has not been seen to end.
  virtual bool is_running() = 0;
  // The last attempt's exit status: 0 for success, non-zero for a failure
  // or an end by a signal. REQUIRES: finished() after a start.
  virtual int returncode() const = 0;
  // Kept across attempts until a new attempt reports progress.
  virtual SyncExecuteInfo sync_execute_info() const = 0;
  // Holds the running attempt still (it keeps its place), and lets it go on.
  virtual void suspend() = 0;
  virtual void resume() = 0;
  // Asks a running attempt to end, without waiting; logs that the copy
  // stopped.
  virtual void stop_sync() = 0;
  // Ends a running attempt and waits until it has ended.
  virtual void stop_and_reap() = 0;
  // The transfer's own error text.
  virtual const std::string& err_msg() const = 0;
  // What the last ended attempt wrote to its standard error (its newest
  // lines, when it wrote much); empty before an attempt has ended.
  virtual std::string errors() const { return {}; }
  // A descriptor that becomes readable when the running attempt ends, for
  // the watch to wake at once; -1 when there is none (it then sees the end
  // at its next regular look).
  virtual int end_fd() const { return -1; }
};

// A transfer that passes every call on to the one it wraps: wrappers
// derive from it and override only what they add, so a call added to
// Transfer reaches the wrapped transfer through every wrapper.
class ForwardingTransfer : public Transfer {
 public:
  explicit ForwardingTransfer(std::unique_ptr<Transfer> inner) : inner_(std::move(inner)) {}

  std::optional<std::string> start_sync() override { return inner_->start_sync(); }
  std::optional<std::string> after_copy() override { return inner_->after_copy(); }
  bool finished() override { return inner_->finished(); }
  bool is_running() override { return inner_->is_running(); }
  int returncode() const override { return inner_->returncode(); }
  SyncExecuteInfo sync_execute_info() const override { return inner_->sync_execute_info(); }
  void suspend() override { inner_->suspend(); }
  void resume() override { inner_->resume(); }
  void stop_sync() override { inner_->stop_sync(); }
  void stop_and_reap() override { inner_->stop_and_reap(); }
  const std::string& err_msg() const override { return inner_->err_msg(); }
  std::string errors() const override { return inner_->errors(); }
  int end_fd() const override { return inner_->end_fd(); }

 protected:
  std::unique_ptr<Transfer> inner_;
};

}  // namespace corvane_agent
