// Takes what a started command writes to its pipes off the pipes as it
// comes, on a thread of its own, so that the command never waits on a full
// pipe while the agent's one thread is busy elsewhere (a console request
// and its retries, a long step). The thread only moves bytes: it reads the
// pipes and appends to two buffers under one mutex, and touches nothing
// else. After each read it rests DRAIN_GAP before it looks again, so a
// command that writes a line per file wakes it at most 1/DRAIN_GAP times a
// second; a pipe holds far more than a command writes in that time. It ends
// when both pipes have reached their end, or when finish() is called.
//
// ready_fd() is readable while take_output() has bytes to hand out (or the
// output has reached its end), for a cooperative task to wait on.
//
// Owned by one StartedCommand and used by the task that polls it; the
// object must not be destroyed while that task runs one of its functions.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace corvane_agent {

// When `text` is longer than `limit`, drops its oldest bytes: what is left
// begins at the last line end ("\r" or "\n") that leaves at most `limit`
// bytes, so a reader that kept the start of the line cut short sees it
// end there. Without such a line end the newest `limit` bytes are left.
void keep_newest_lines(std::string& text, size_t limit);

class OutputDrain {
 public:
  static constexpr double DRAIN_GAP = 0.25;

  // Takes both descriptors (non-blocking read ends; -1 for none). With
  // `output_limit` above 0, standard output keeps only its newest lines
  // between two take_output() calls (keep_newest_lines); with
  // `errors_limit` above 0 standard error does the same between two
  // take_errors() calls, else it keeps everything.
  OutputDrain(int output_fd, int errors_fd, size_t output_limit, size_t errors_limit = 0);
  // finish(), then closes every descriptor.
  ~OutputDrain();
  OutputDrain(const OutputDrain&) = delete;
  OutputDrain& operator=(const OutputDrain&) = delete;

  // Standard output taken off the pipe since the last call.
  std::string take_output();
  // Standard error taken off the pipe so far, all of it.
  std::string take_errors();
  // Reads what the pipes hold now (without waiting for their end, which a
  // descendant of the command may hold off) and ends the thread. Once the
  // command has ended, everything it wrote is then handed out by the take
  // functions.
  void finish();
  int ready_fd() const { return ready_fd_; }

 private:
  void run();
  // Reads what `fd` holds now into `sink`, under the mutex; closes `fd` at
  // its end. False when it has ended.
  bool read_some(int& fd, bool output);

  int output_fd_;
  int errors_fd_;
  size_t output_limit_;
  size_t errors_limit_;
  int ready_fd_;  // eventfd: the reader's signal
  int stop_fd_;   // eventfd: finish() asks the thread to end
  std::mutex mutex_;
  std::string output_;
  std::string errors_;
  bool signalled_ = false;  // ready_fd_ holds a count
  std::thread thread_;
};

}  // namespace corvane_agent
