/*
 * Recognises an installed agent by the names and files around an executable's path.
 * inspected_work_dir feeds the running executable to installed_dir and falls back to the current
 * directory.
 */
#include "corvane_agent/install_dir.h"

namespace corvane_agent {

namespace fs = std::filesystem;

std::optional<fs::path> installed_dir(const fs::path& executable) {
  const fs::path lib = executable.parent_path();
  if (lib.filename() != "lib") return std::nullopt;
  const fs::path dir = lib.parent_path();
  // With an error_code, a path that cannot be examined counts as absent instead of throwing.
  std::error_code error;
  if (!fs::is_regular_file(lib / "corvane-agent.bin", error) || !fs::is_regular_file(dir / "corvane-agent", error)) {
    return std::nullopt;
  }
  return dir;
}

fs::path inspected_work_dir() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    if (auto dir = installed_dir(executable)) return *dir;
  }
  return fs::current_path();
}

}  // namespace corvane_agent
