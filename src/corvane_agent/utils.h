// Readers of the agent's own files in its working directory, the parsing of
// the disk-structure rows, and the running of commands on the source
// machine and, over ssh, on the destination.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_agent/command_runner.h"
#include "norvoqel/json.h"
#include "norvoqel/result.h"

namespace corvane_agent {

using DiskRow = std::vector<std::string>;

struct AccessConfig {
  std::string ak;
  std::string sk;
  std::string host;
};

// The whole configuration file as a JSON object.
norvoqel::Result<norvoqel::Json> get_user_cfg(const std::filesystem::path& work_dir);

// The three required keys; a failure names the file and the missing key.
norvoqel::Result<AccessConfig> get_ak_sk_host(const std::filesystem::path& work_dir);

// One row per line of the disk-structure script's output: the line split at
// every single space, each field trimmed. Two spaces give an empty field; an
// empty line gives one empty field.
std::vector<DiskRow> parse_disk_struct_rows(std::string_view output);

// Commands. Each call logs the argument vector, starts the command, and
// until it ends reads the standard output that arrived, logs its lines and
// pauses the calling task for a second (the first check comes at once).
// Only the main task runs commands. A command reads the agent's own
// standard input (ssh forwards it to the remote command), so whoever starts
// the agent unattended gives it /dev/null. A non-zero exit status is
// reported in the result, never thrown; a program that cannot be started
// throws CommandStartError, which ends the process unless the caller
// catches it.

class Runtime;

class CommandStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An ended command as text: its whole standard output and standard error
// (bytes that are not UTF-8 dropped, line ends made "\n") and its status.
struct EndedProcess {
  std::string output;
  std::string errors;
  int returncode = 0;  // -N when signal N ended it
};

// (err, err_log): err is set for a non-zero status, err_log is then all of
// standard error, else empty.
struct ErrorPair {
  bool err = false;
  std::string err_log;
};

// (output, return_code): standard output without surrounding white space.
struct OutputPair {
  std::string output;
  int return_code = 0;
};

// The words that reach the destination as its root user, before the remote
// command: the host key is recorded on first contact and checked on every
// later one, and the trace of the connection goes to standard error. `user`
// and `ip` form one word, whatever they hold.
Argv ssh_command_prefix(const std::string& user, const std::string& ip);

// Why ssh would not read "user@ip" as the destination, or nothing when it
// would: a value that starts with "-" is taken for an option, and white space
// or control characters have no place in a user or host name.
std::optional<std::string> ssh_destination_fault(std::string_view dest_root_user, std::string_view dest_ip);

// The start-and-wait step the two below share.
EndedProcess _execute_subprocess_cmd(CommandRunner& runner, Runtime& runtime, const Argv& command);
ErrorPair execute_subprocess_cmd(CommandRunner& runner, Runtime& runtime, const Argv& command);
// Standard error is logged, not returned.
OutputPair execute_subprocess_cmd_and_get_output(CommandRunner& runner, Runtime& runtime, const Argv& command);

ErrorPair error_handler(const EndedProcess& process);
OutputPair output_handler(const EndedProcess& process);

}  // namespace corvane_agent
