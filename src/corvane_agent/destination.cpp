/*
 * Builds the argument list of one ssh connection by putting the given words after the prefix; a
 * whole line travels as a single word.
 */
#include "corvane_agent/destination.h"

namespace corvane_agent {

Argv Destination::remote(const std::string& line) const { return remote_words({line}); }

Argv Destination::remote_words(const Argv& words) const {
  Argv command = ssh_prefix();
  command.insert(command.end(), words.begin(), words.end());
  return command;
}

}  // namespace corvane_agent
