#include "corvane_agent/utils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "corvane_agent/constants.h"
#include "corvane_agent/runtime.h"
#include "norvoqel/child_text.h"
#include "norvoqel/file_text.h"
#include "norvoqel/log.h"
#include "norvoqel/log_value.h"
#include "norvoqel/text_util.h"

namespace corvane_agent {

using norvoqel::fail;
using norvoqel::Json;
using norvoqel::Result;

namespace {

// Accepts every event and remembers where the first syntax error is. The
// parser behind sax_parse keeps its nesting on the heap, so any text is
// safe to scan.
class SyntaxErrorFinder : public nlohmann::json_sax<Json> {
 public:
  // Stays empty when the whole text was accepted, which syntax_error_position reports as no error.
  std::optional<size_t> error_byte;

  // Returning true from an event tells the parser to go on; the values themselves are ignored.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false ends the scan, so the position kept is that of the first error.
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception&) override {
    error_byte = position;
    return false;
  }
};

}  // namespace

std::optional<TextPosition> syntax_error_position(std::string_view text) {
  SyntaxErrorFinder finder;
  Json::sax_parse(text, &finder);
  if (!finder.error_byte) return std::nullopt;
  // The parser counts the bytes it read, the offending one included.
  const size_t offending = std::min(*finder.error_byte > 0 ? *finder.error_byte - 1 : 0, text.size());
  const std::string_view before = text.substr(0, offending);
  const size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return TextPosition{static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1,
                      offending - line_start + 1};
}

Result<Json> get_user_cfg(const std::filesystem::path& work_dir) {
  const auto text = norvoqel::read_text_file(work_dir / USER_CFG_PATH, "user_cfg.json");
  if (!text)
    return fail(
        fmt::format("configuration file {} is missing or unreadable ({}); create it with \"host\", \"ak\" and \"sk\"",
                    USER_CFG_PATH, text.error()));
  auto parsed = norvoqel::parse_json(*text);
  if (!parsed) {
    // The parser's own message quotes the text around the error, which can
    // be the secret key: name the place only.
    const auto position = syntax_error_position(*text);
    return fail(
        fmt::format("configuration file {} is not valid JSON{}; correct it and start the agent again", USER_CFG_PATH,
                    position ? fmt::format(" (error at line {}, column {})", position->line, position->column) : ""));
  }
  // A valid JSON text may also be an array, a number or a string; get_ak_sk_host looks up keys in
  // the result and relies on getting an object.
  if (!parsed->is_object()) return fail(fmt::format("configuration file {} must hold a JSON object", USER_CFG_PATH));
  return std::move(*parsed);
}

Result<AccessConfig> get_ak_sk_host(const std::filesystem::path& work_dir) {
  Json cfg;
  TRY_ASSIGN(cfg, get_user_cfg(work_dir));
  std::string values[3];
  // The order must match the fields of AccessConfig, which is filled by position at the end.
  const char* keys[3] = {"ak", "sk", "host"};
  for (int i = 0; i < 3; ++i) {
    const auto it = cfg.find(keys[i]);
    // A number or null under a required key is treated like a missing key. The first key at fault
    // ends the check, so one message names one key.
    if (it == cfg.end() || !it->is_string()) {
      return fail(fmt::format("configuration file {} lacks the text key \"{}\"; add it and start the agent again",
                              USER_CFG_PATH, keys[i]));
    }
    values[i] = it->get<std::string>();
    // These values end up in request headers: a line break would split one
    // header into two and a NUL would cut it short. The value is a secret
    // for "sk", so the line names the key only.
    if (norvoqel::has_control_character(values[i])) {
      return fail(
          fmt::format("configuration file {}: the value of \"{}\" holds a control character (a line break, "
                      "tab or NUL, for example); correct it and start the agent again",
                      USER_CFG_PATH, keys[i]));
    }
  }
  return AccessConfig{values[0], values[1], values[2]};
}

std::vector<DiskRow> parse_disk_struct_rows(std::string_view output) {
  std::vector<DiskRow> rows;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // The line keeps its line break, which trimming removes from the last field. Output without a
    // final line break still gives its last row.
    end = end == std::string_view::npos ? output.size() : end + 1;
    const std::string_view line = output.substr(start, end - start);
    DiskRow row;
    size_t field_start = 0;
    for (;;) {
      const size_t space = line.find(' ', field_start);
      // When no space is left, the length is npos less the start, still far beyond the line, and
      // substr cuts it to the rest. "sda", two spaces and "8:0" give the fields "sda", "" and
      // "8:0"; the empty one keeps later fields at their index.
      row.push_back(norvoqel::trim_text(line.substr(field_start, space - field_start)));
      if (space == std::string_view::npos) break;
      field_start = space + 1;
    }
    rows.push_back(std::move(row));
    start = end;
  }
  return rows;
}

DiskStructNotes parse_disk_struct_notes(std::string_view errors) {
  constexpr std::string_view kUnplaced = "get_diskstruct.sh: cannot place: ";
  constexpr std::string_view kEncrypted = "get_diskstruct.sh: encrypted: ";
  DiskStructNotes notes;
  // Lines with neither prefix are ignored, so other messages on standard error do no harm to the
  // notes.
  for (const std::string& line : norvoqel::split_lines(errors)) {
    if (line.starts_with(kUnplaced)) {
      const std::string rest = line.substr(kUnplaced.size());
      // Keeps only the first word after the prefix: "/dev/sdb1 /data" gives "/dev/sdb1". Without a
      // space, find returns npos and the whole rest is kept. Encrypted volumes below keep their
      // full text, mount point included.
      notes.unplaced.push_back(rest.substr(0, rest.find(' ')));
    } else if (line.starts_with(kEncrypted)) {
      notes.encrypted.push_back(line.substr(kEncrypted.size()));
    }
  }
  return notes;
}

std::optional<std::string> disk_struct_refusal(int status, const DiskStructNotes& notes,
                                               bool copy_encrypted_volumes_decrypted) {
  // Either sign is enough: the status refuses even when no volume was named, and a named volume
  // refuses whatever the status. This comes before the encryption test, so the operator's
  // permission to copy decrypted cannot lift it.
  if (status == DISK_STRUCT_CANNOT_PLACE_STATUS || !notes.unplaced.empty()) {
    return fmt::format(
        "get_diskstruct.sh cannot place the volumes {} on the destination's disks (nothing but LVM, RAID or "
        "encryption may lie between a volume and its disk); move them another way or unmount them, then start the "
        "agent again",
        norvoqel::log_text(notes.unplaced));
  }
  if (!notes.encrypted.empty() && !copy_encrypted_volumes_decrypted) {
    return fmt::format(
        "the encrypted volumes {} would arrive decrypted on the destination; set \"{}\": true in {} to copy them "
        "so, then start the agent again",
        norvoqel::log_text(notes.encrypted), COPY_ENCRYPTED_VOLUMES_DECRYPTED, USER_CFG_PATH);
  }
  return std::nullopt;
}

Argv ssh_command_prefix(const std::string& user, const std::string& ip, HostKeyMode mode) {
  Argv prefix = {"ssh"};
  for (std::string& word : ssh_host_key_options(mode)) prefix.push_back(std::move(word));
  prefix.push_back("-v");
  prefix.push_back(user + "@" + ip);
  return prefix;
}

std::string scp_destination(const std::string& user, const std::string& ip, std::string_view dir) {
  // A colon marks an IPv6 address: "fe80::1" gives "root@[fe80::1]:/mnt/sysdisk". Without the
  // brackets scp would end the host at the first colon and take the rest as the directory.
  const std::string host = norvoqel::contains(ip, ":") ? "[" + ip + "]" : ip;
  return user + "@" + host + ":" + std::string(dir);
}

std::optional<std::string> ssh_destination_fault(std::string_view dest_root_user, std::string_view dest_ip) {
  // Each value is paired with its directive field's name, so the message tells which one is at
  // fault.
  const std::pair<const char*, std::string_view> values[] = {{"dest_root_user", dest_root_user}, {"dest_ip", dest_ip}};
  for (const auto& [name, value] : values) {
    const std::string shown = norvoqel::py_quote(value);
    if (value.starts_with('-'))
      return fmt::format("{} {} starts with \"-\", which ssh reads as an option", name, shown);
    if (norvoqel::contains(value, " ") || norvoqel::has_control_character(value)) {
      return fmt::format("{} {} holds white space or a control character", name, shown);
    }
  }
  // rsync and scp split "user@host:dir" at the first "@" and the first
  // ":" outside brackets.
  if (dest_root_user.find_first_of("@:") != std::string_view::npos) {
    return fmt::format("dest_root_user {} holds \"@\" or \":\"", norvoqel::py_quote(dest_root_user));
  }
  // A colon is allowed here, unlike in the user, because IPv6 addresses hold them. Brackets are
  // refused because scp_destination adds its own.
  if (dest_ip.empty() || dest_ip.find_first_of("@/[]") != std::string_view::npos) {
    return fmt::format("dest_ip {} is not a host address", norvoqel::py_quote(dest_ip));
  }
  return std::nullopt;
}

EndedProcess _execute_subprocess_cmd(CommandRunner& runner, Runtime& runtime, const Argv& command) {
  norvoqel::log::info("execute cmd is:{}", command);
  auto started = runner.start(command);
  // A failed start leaves no process to read a status from, so it cannot be reported as an
  // EndedProcess.
  if (!started) throw CommandStartError(started.error());
  StartedCommand& process = **started;
  std::string output;   // every byte of standard output, in order
  std::string pending;  // the part not yet logged as whole lines
  // The end is checked before each pause, so a command that has already ended costs no wait; one
  // that ends during a pause is noticed when the pause is over.
  while (!process.ended()) {
    const std::string arrived = process.take_output();
    output += arrived;
    // Output arrives in arbitrary pieces, so a line may be cut in two; `pending` carries the
    // unfinished part over to the next round, while `output` keeps everything for the result.
    pending += arrived;
    norvoqel::log::info("subprocess log:{}", norvoqel::take_complete_lines(pending));
    runtime.sleep(1);
  }
  CommandEnd end = process.end();
  // What arrived after the last look comes with the end and must be appended, or the result would
  // lack its tail. It does not pass through the log line in the loop.
  output += end.output;
  // Converted only now, as a whole: a multi-byte character split between two reads would be
  // damaged if each piece were converted by itself.
  return EndedProcess{norvoqel::text_from_child(output), norvoqel::text_from_child(end.errors), end.status};
}

ErrorPair execute_subprocess_cmd(CommandRunner& runner, Runtime& runtime, const Argv& command) {
  // Standard output is not returned on this path; callers that need it use the variant below.
  return error_handler(_execute_subprocess_cmd(runner, runtime, command));
}

OutputPair execute_subprocess_cmd_and_get_output(CommandRunner& runner, Runtime& runtime, const Argv& command) {
  return output_handler(_execute_subprocess_cmd(runner, runtime, command));
}

ErrorPair error_handler(const EndedProcess& process) {
  // Any other status is an error, the negative ones for an end by a signal included. On success
  // the standard error text is dropped, even if the command wrote warnings there.
  if (process.returncode == 0) return ErrorPair{false, ""};
  norvoqel::log::error("there is error return code: {}", process.returncode);
  return ErrorPair{true, process.errors};
}

OutputPair output_handler(const EndedProcess& process) {
  std::string output = norvoqel::trim_text(process.output);
  // Logged before the return because `output` is moved from there. A non-zero status is not judged
  // here: the caller has to look at return_code before using the output.
  norvoqel::log::info("command cmd with output: {}, return code: {}, errors: {}", output, process.returncode,
                      process.errors);
  return OutputPair{std::move(output), process.returncode};
}

}  // namespace corvane_agent
