/*
 * Creates a uniquely named directory under the system's temporary path, which write and read
 * prefix to the names they get, and deletes the tree on destruction.
 */
#include "support/work_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane_test {

WorkDir::WorkDir() {
  // mkdtemp replaces the X's in place, so the pattern must be a writable string and becomes the
  // path only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

WorkDir::~WorkDir() {
  if (std::getenv("CORVANE_KEEP_TEST_DIRS") != nullptr) return;
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

void WorkDir::write(const std::string& name, const std::string& content) const {
  const auto file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // As an operator keeps it: only root may read the access key pair.
  if (file.filename() == "user_cfg.json") {
    std::error_code error;
    std::filesystem::permissions(file, std::filesystem::perms(0600), error);
  }
}

// A file that cannot be opened reads as an empty string; exists() tells a missing one from an
// empty one.
std::string WorkDir::read(const std::string& name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace corvane_test
