/*
 * Replaces a file in two steps: write_beside fills and flushes a sibling named with .tmp, and
 * rename_into_place gives it the final name. The flush comes before the rename, so a crash does
 * not leave the final name on content that was never flushed. A step that fails once the temporary
 * file exists removes it. Errors stay errno values until system_error turns them into text.
 */
#include "norvoqel/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace norvoqel {
namespace {

std::string system_error(std::string_view what, const std::filesystem::path& path, int error) {
  return fmt::format("cannot {} {}: {}", what, path.filename().string(), std::strerror(error));
}

// Writes all of `text` to `fd`, then flushes it to the disk; 0 or errno.
int write_and_sync(int fd, std::string_view text) {
  // write may accept fewer bytes than offered, so the loop drops what was taken and offers the
  // rest: of 10 bytes with 4 written, 6 remain. A call interrupted before writing anything is
  // repeated.
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

void sync_directory_of(const std::filesystem::path& file) {
  // A bare name such as state.json has no parent path, and opening an empty path would fail.
  const auto directory = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

}  // namespace

Result<std::filesystem::path> write_beside(const std::filesystem::path& file, std::string_view content, mode_t mode) {
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return fail(system_error("create", temporary, errno));
  // Someone who plants a new link between the unlink and the open makes the
  // open fail; nothing is ever written through it.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(system_error("create", temporary, errno));
  // open reduces the mode by the umask (0644 under umask 077 gives 0600), so the full mode is set
  // here.
  int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
  if (error == 0) error = write_and_sync(fd, content);
  // A failed close counts as a failed write, but an earlier error is the one reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return fail(system_error("write", temporary, error));
  }
  return temporary;
}

Result<void> rename_into_place(const std::filesystem::path& temporary, const std::filesystem::path& file,
                               Placement placement) {
  int status = 0;
  bool linked = false;
  if (placement == Placement::replace) {
    status = std::rename(temporary.c_str(), file.c_str());
  } else {
    status = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE);
    // File systems without the no-replace rename: a hard link never
    // replaces an existing name either.
    if (status != 0 && errno == EINVAL) {
      status = ::link(temporary.c_str(), file.c_str());
      linked = true;
    }
  }
  if (status != 0) {
    // The text is built before the unlink, which may overwrite errno.
    const std::string error = system_error(placement == Placement::replace ? "replace" : "create", file, errno);
    ::unlink(temporary.c_str());
    return fail(error);
  }
  // After a link both names lead to the same file, so the temporary one is dropped; a rename has
  // already removed it.
  if (linked) ::unlink(temporary.c_str());
  sync_directory_of(file);
  return {};
}

Result<void> replace_file(const std::filesystem::path& file, std::string_view content, mode_t mode,
                          Placement placement) {
  std::filesystem::path temporary;
  TRY_ASSIGN(temporary, write_beside(file, content, mode));
  return rename_into_place(temporary, file, placement);
}

}  // namespace norvoqel
