/*
 * Checks that a ForwardingTransfer passes calls through to the transfer it owns and returns that
 * transfer's answers unchanged. A recording transfer sits inside the wrapper, logs the name of
 * each call in a vector held by the test, and gives back distinctive values. The test calls the
 * wrapper method by method, then compares the log with the same sequence.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane_agent/transfer.h"

namespace corvane_agent {
namespace {

// Records each call it gets and answers with values a wrapper could not
// make up.
class RecordingTransfer : public Transfer {
 public:
  explicit RecordingTransfer(std::vector<std::string>& calls) : calls_(calls) {}
  std::optional<std::string> start_sync() override { return note("start_sync", "not started"); }
  std::optional<std::string> after_copy() override { return note("after_copy", "flags not set"); }
  // note() returns an engaged optional even for an empty string, so `&& true` gives true and `&&
  // false` gives false, with the call recorded either way.
  bool finished() override { return note("finished", "") && true; }
  bool is_running() override { return note("is_running", "") && false; }
  int returncode() const override { return (note("returncode", ""), 23); }
  SyncExecuteInfo sync_execute_info() const override {
    return (note("sync_execute_info", ""), SyncExecuteInfo{0.5, "1MB/s"});
  }
  void suspend() override { note("suspend", ""); }
  void resume() override { note("resume", ""); }
  void stop_sync() override { note("stop_sync", ""); }
  void stop_and_reap() override { note("stop_and_reap", ""); }
  const std::string& err_msg() const override { return (note("err_msg", ""), err_msg_); }
  std::string errors() const override { return (note("errors", ""), "file has vanished: \"/data/x\""); }
  int end_fd() const override { return (note("end_fd", ""), 7); }

 private:
  // Can be const and still record, because calls_ is a reference and the vector it names is not
  // part of this object.
  std::optional<std::string> note(const std::string& call, const std::string& answer) const {
    calls_.push_back(call);
    return answer;
  }
  std::vector<std::string>& calls_;
  std::string err_msg_ = "own text";
};

// A wrapper that adds nothing still hands on every call, the work after
// rsync and its error output among them, with the wrapped transfer's
// answers.
TEST(ForwardingTransfer, HandsOnEveryCallAndItsAnswer) {
  // Declared before the wrapper so that it outlives the recorder, which keeps a reference to it.
  std::vector<std::string> calls;
  ForwardingTransfer wrapper(std::make_unique<RecordingTransfer>(calls));
  EXPECT_EQ("not started", wrapper.start_sync());
  EXPECT_EQ("flags not set", wrapper.after_copy());
  EXPECT_TRUE(wrapper.finished());
  EXPECT_FALSE(wrapper.is_running());
  EXPECT_EQ(23, wrapper.returncode());
  EXPECT_EQ((SyncExecuteInfo{0.5, "1MB/s"}), wrapper.sync_execute_info());
  wrapper.suspend();
  wrapper.resume();
  wrapper.stop_sync();
  wrapper.stop_and_reap();
  EXPECT_EQ("own text", wrapper.err_msg());
  EXPECT_EQ("file has vanished: \"/data/x\"", wrapper.errors());
  EXPECT_EQ(7, wrapper.end_fd());
  // Compares order and number too: a call dropped, doubled or sent to another method fails here
  // even if its answer looked right.
  EXPECT_EQ(
      (std::vector<std::string>{"start_sync", "after_copy", "finished", "is_running", "returncode", "sync_execute_info",
                                "suspend", "resume", "stop_sync", "stop_and_reap", "err_msg", "errors", "end_fd"}),
      calls);
}

}  // namespace
}  // namespace corvane_agent
