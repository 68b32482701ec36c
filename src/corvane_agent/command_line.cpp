/*
 * Turns the argument list into one Mode and holds the usage text; both functions are pure, so the
 * entry point can call them before anything else is set up. An option added to the comparisons
 * needs its enum value, its case in main's switch and its line in the usage text.
 */
#include "corvane_agent/command_line.h"

namespace corvane_agent {

Mode mode_of(const std::vector<std::string_view>& arguments) {
  // An argument has to match as a whole: "--check=1" is passed over like any unknown word. For "x
  // --status --check" the loop skips "x" and returns Mode::status without looking at "--check".
  for (const std::string_view argument : arguments) {
    if (argument == "--check") return Mode::check;
    if (argument == "--version") return Mode::version;
    if (argument == "--help") return Mode::help;
    if (argument == "--status") return Mode::status;
  }
  return Mode::run;
}

std::string_view usage_text() {
  return "usage: corvane-agent [--check | --status | --version | --help]\n"
         "\n"
         "Started without arguments, from its working directory (which holds user_cfg.json) and as root, the\n"
         "agent registers this server with the migration console and carries out the console's task; it logs\n"
         "to standard error and ends with status 0 when the task is finished or it is told to stop, 1 on a\n"
         "fatal error. Only one agent runs in a working directory: a second start ends at once with status 1.\n"
         "\n"
         "  --check    check this machine and the configuration without changing anything, one line per check\n"
         "             (OK, WARNING or FAIL); status 0 when nothing failed, 1 otherwise\n"
         "  --status   print where the migration stands (task, step, copy progress, last console contact, last\n"
         "             error), one \"key: value\" line each, while the agent runs or after it ended\n"
         "  --version  print the agent's version\n"
         "  --help     print this text\n";
}

}  // namespace corvane_agent
