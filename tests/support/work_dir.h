// A temporary working directory for one test, removed afterwards (kept
// when CORVANE_KEEP_TEST_DIRS is set, for a look after a failure).
#pragma once

#include <filesystem>
#include <string>

namespace corvane_test {

class WorkDir {
 public:
  WorkDir();
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `name` (relative to the directory), creating parents.
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const { return std::filesystem::exists(path_ / name); }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane_test
