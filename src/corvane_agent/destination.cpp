/*
 * Builds the ssh and scp argument vectors for the destination and runs commands to their end.
 * output and run differ only in the handler that shapes the result; both then pass the ended
 * process to watch, which acts on the first remote command alone.
 */
#include "corvane_agent/destination.h"

#include <algorithm>

namespace corvane_agent {

Argv Destination::remote(const std::string& line) const { return remote_words({line}); }

Argv Destination::remote_words(const Argv& words) const {
  Argv command = ssh_prefix();
  command.insert(command.end(), words.begin(), words.end());
  return command;
}

Argv Destination::scp_prefix() const {
  Argv prefix = {"scp"};
  for (std::string& word : scp_host_key_options(host_keys)) prefix.push_back(std::move(word));
  return prefix;
}

OutputPair Destination::output(const Argv& command) const {
  const EndedProcess process = _execute_subprocess_cmd(runner, runtime, command);
  OutputPair result = output_handler(process);
  watch(command, process);
  return result;
}

ErrorPair Destination::run(const Argv& command) const {
  const EndedProcess process = _execute_subprocess_cmd(runner, runtime, command);
  ErrorPair result = error_handler(process);
  // Comes last because the watch's callback may end the step and not return.
  watch(command, process);
  return result;
}

void Destination::watch(const Argv& command, const EndedProcess& process) const {
  if (!first_contact || !first_contact->armed) return;
  const Argv prefix = ssh_prefix();
  // A command is remote when it begins with exactly the words of ssh_prefix. A local command
  // returns here and leaves the watch armed for the first remote one.
  if (command.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), command.begin())) return;
  // Disarmed before the callback, which does not return. The object is shared, so this ends the
  // watch for each copy of the Destination that holds it.
  first_contact->armed = false;
  if (process.returncode == SSH_FAILURE_STATUS && first_contact->unreachable) {
    first_contact->unreachable(ssh_last_line(process.errors));
  }
}

}  // namespace corvane_agent
