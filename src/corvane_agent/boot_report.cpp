#include "corvane_agent/boot_report.h"

#include <fmt/format.h>

namespace corvane_agent {

std::vector<std::string> boot_failure_lines(std::string_view err_log) {
  const std::vector<std::string> lines = text_lines(err_log);
  std::vector<std::string> own;
  for (const auto& line : lines) {
    if (line.find_first_not_of(' ') != std::string::npos && line[line.find_first_not_of(' ')] != '+') {
      own.push_back(line);
    }
  }
  const std::vector<std::string>& source = own.empty() ? lines : own;
  const size_t wanted = own.empty() ? 1 : BOOT_LINES_REPORTED;
  std::vector<std::string> kept;
  for (size_t i = source.size() > wanted ? source.size() - wanted : 0; i < source.size(); ++i) {
    kept.push_back(shortened_path(source[i]));
  }
  return kept;
}

BilingualText boot_failure_message(std::string_view err_log) {
  const std::vector<std::string> lines = boot_failure_lines(err_log);
  const std::string said =
      lines.empty() ? std::string("(no error output)") : fmt::format("{}", fmt::join(lines, " | "));
  return {"The boot repair failed (update_target.sh on the destination): " + said +
              ". Check the destination VM and the script's full output in the agent's log, then retry on the "
              "console.",
          "引导修复失败（目的端 update_target.sh）：" + said +
              "。请检查目的端虚机及 agent 日志中脚本的完整输出，然后在控制台重试。"};
}

}  // namespace corvane_agent
