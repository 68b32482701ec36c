// Child processes for tests and test tools: the one place that starts a
// program, points its standard streams somewhere and reaps it.
//
// What callers may rely on:
// - argv[0] is looked up in PATH; each argument reaches the program as it is.
// - Every child starts with no blocked signals and the default action for
//   SIGTERM, SIGINT and SIGPIPE, as a shell would start it, whatever the test
//   process has set up for itself.
// - Redirections are made in the caller's directory, then the child changes
//   to `work_dir`: relative redirect paths name files beside the test,
//   relative arguments name files in `work_dir`.
// - No child outlives its owner: run_child() returns only once the child is
//   reaped, and a Child is stopped and reaped at the latest by its destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane_test {

// Where one standard stream of a child goes.
struct Redirect {
  enum class Kind {
    inherit,    // the test process's own
    null,       // /dev/null
    capture,    // read into ChildRun (standard output and error; run_child only)
    to_output,  // wherever standard output goes (standard error only)
    to_fd,      // a descriptor of the caller's, which stays the caller's
    append,     // a file, created if missing, appended to
  };
  Kind kind = Kind::inherit;
  int fd = -1;
  std::filesystem::path file;

  static Redirect inherit() { return {}; }
  static Redirect null() { return {Kind::null, -1, {}}; }
  static Redirect capture() { return {Kind::capture, -1, {}}; }
  static Redirect to_output() { return {Kind::to_output, -1, {}}; }
  static Redirect to_fd(int fd) { return {Kind::to_fd, fd, {}}; }
  static Redirect append(std::filesystem::path file) { return {Kind::append, -1, std::move(file)}; }
};

struct ChildOptions {
  std::filesystem::path work_dir;  // empty: the test process's own
  Redirect input;
  Redirect output;
  Redirect errors;
};

// How a child ended.
struct ChildRun {
  int status = -1;      // exit status; -1 when it did not start or a signal ended it
  int wait_status = 0;  // as waitpid() reported it
  std::string output;   // captured standard output (with standard error when that goes to_output)
  std::string errors;   // captured standard error
  std::string failure;  // why it did not start; empty when it did
};

// Runs `argv` to its end.
ChildRun run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// A child running beside the test. Nothing of its output is captured.
class Child {
 public:
  // Starts `argv`; failure() tells why when it did not start.
  explicit Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
  // Stops it as stop() does.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Started and not yet reaped.
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& failure() const { return failure_; }

  // How it ended, when it has by now (it is then reaped); does not wait.
  std::optional<ChildRun> poll();
  // Waits up to `limit` for it to end on its own; then kills it with SIGKILL.
  ChildRun wait_for(std::chrono::milliseconds limit);
  // Sends `signal`, waits up to `grace` for the end, then kills it with SIGKILL.
  ChildRun stop(int signal, std::chrono::milliseconds grace);

 private:
  pid_t pid_ = -1;
  std::string failure_;
};

}  // namespace corvane_test
