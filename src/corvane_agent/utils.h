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
#include "corvane_agent/ssh_trust.h"
#include "norvoqel/json.h"
#include "norvoqel/result.h"

namespace corvane_agent {

using DiskRow = std::vector<std::string>;

struct AccessConfig {
  std::string ak;
  std::string sk;
  std::string host;
};

// A place in a text, both counted from 1.
struct TextPosition {
  size_t line;
  size_t column;
  bool operator==(const TextPosition&) const = default;
};

// Where the first syntax error of the JSON `text` is; none when it has none.
std::optional<TextPosition> syntax_error_position(std::string_view text);

// The whole configuration file as a JSON object. A failure names the file
// and, for text that is not JSON, the place of the error; never the text
// itself (it holds the secret key).
norvoqel::Result<norvoqel::Json> get_user_cfg(const std::filesystem::path& work_dir);

// The three required keys; a failure names the file and the key that is
// missing or holds a control character, never the value.
norvoqel::Result<AccessConfig> get_ak_sk_host(const std::filesystem::path& work_dir);

// One row per line of the disk-structure script's output: the line split at
// every single space, each field trimmed. Two spaces give an empty field; an
// empty line gives one empty field.
std::vector<DiskRow> parse_disk_struct_rows(std::string_view output);

// What get_diskstruct.sh says on standard error besides its rows: the
// volumes it cannot place on the destination's disks, and the encrypted
// volumes whose copies would no longer be encrypted ("DEVICE MOUNT_POINT"
// each), in order.
struct DiskStructNotes {
  std::vector<std::string> unplaced;
  std::vector<std::string> encrypted;
  bool operator==(const DiskStructNotes&) const = default;
};
DiskStructNotes parse_disk_struct_notes(std::string_view errors);

// Why start-up must end before registering, or nothing: a volume that
// cannot be placed (the script ends with status 3), or an encrypted volume
// the operator has not allowed to be copied decrypted.
std::optional<std::string> disk_struct_refusal(int status, const DiskStructNotes& notes,
                                               bool copy_encrypted_volumes_decrypted);
inline constexpr int DISK_STRUCT_CANNOT_PLACE_STATUS = 3;
// The configuration key that allows copying encrypted volumes decrypted.
inline constexpr std::string_view COPY_ENCRYPTED_VOLUMES_DECRYPTED = "copy_encrypted_volumes_decrypted";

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
// later one (how: `mode`), and the trace of the connection goes to standard
// error. `user` and `ip` form one word, whatever they hold.
Argv ssh_command_prefix(const std::string& user, const std::string& ip, HostKeyMode mode = HostKeyMode::accept_new);

// "user@ip:dir" as scp reads it; an IPv6 address in brackets.
std::string scp_destination(const std::string& user, const std::string& ip, std::string_view dir);

// Why ssh, scp and rsync would not all read the user and address as the
// destination, or nothing when they would: a value that starts with "-" is
// taken for an option, white space or control characters have no place in
// a user or host name, "@" or ":" in the user and "@", "/" or brackets in
// the address would move the split between user, host and directory, and
// an empty address names no host. The one check every step makes before
// it names the destination in a command.
std::optional<std::string> ssh_destination_fault(std::string_view dest_root_user, std::string_view dest_ip);

// The start-and-wait step the two below share.
EndedProcess _execute_subprocess_cmd(CommandRunner& runner, Runtime& runtime, const Argv& command);
ErrorPair execute_subprocess_cmd(CommandRunner& runner, Runtime& runtime, const Argv& command);
// Standard error is logged, not returned.
OutputPair execute_subprocess_cmd_and_get_output(CommandRunner& runner, Runtime& runtime, const Argv& command);

ErrorPair error_handler(const EndedProcess& process);
OutputPair output_handler(const EndedProcess& process);

}  // namespace corvane_agent
