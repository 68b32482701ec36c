/*
 * Builds the warning lines about user_cfg.json from two inputs the caller supplies, the parsed
 * configuration and the file's mode, so that only permission_bits touches the file system. Each
 * check returns no value when it has nothing to say, and user_cfg_warnings gathers the lines that
 * exist.
 */
#include "corvane_agent/config_warnings.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "corvane_agent/utils.h"

namespace corvane_agent {
namespace {

// Every key the agent reads from user_cfg.json.
constexpr std::string_view KNOWN_KEYS[] = {
    "host", "ak", "sk", "rsync_retry_times", "rsync_retry_interval", COPY_ENCRYPTED_VOLUMES_DECRYPTED};

}  // namespace

std::optional<mode_t> permission_bits(const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return std::nullopt;
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100640 becomes
  // 0640.
  return status.st_mode & 07777;
}

std::optional<std::string> readable_by_others_warning(std::optional<mode_t> mode) {
  // 044 is the read bit of the group and of others: 0640 & 044 is 040 and warns, 0600 & 044 is 0
  // and does not. An unknown mode gives no warning.
  if (!mode || (*mode & 044) == 0) return std::nullopt;
  return fmt::format(
      "user_cfg.json holds the access key pair and other accounts may read it (mode {:04o}); chmod 600 "
      "user_cfg.json",
      *mode & 07777);
}

std::optional<std::string> unknown_keys_warning(const norvoqel::Json& cfg) {
  if (!cfg.is_object()) return std::nullopt;
  std::vector<std::string> unknown;
  for (const auto& [key, value] : cfg.items()) {
    if (std::ranges::find(KNOWN_KEYS, std::string_view(key)) == std::end(KNOWN_KEYS)) {
      // The debug format quotes and escapes the key, so a stray blank or line break in it shows
      // and the warning stays on one line.
      unknown.push_back(fmt::format("{:?}", key));
    }
  }
  if (unknown.empty()) return std::nullopt;
  return fmt::format(
      "user_cfg.json has keys the agent does not know, which are ignored: {}; the keys it reads are {}: correct the "
      "spelling or remove them",
      fmt::join(unknown, ", "), fmt::join(KNOWN_KEYS, ", "));
}

std::vector<std::string> user_cfg_warnings(const norvoqel::Json& cfg, std::optional<mode_t> mode) {
  std::vector<std::string> lines;
  if (auto line = readable_by_others_warning(mode)) lines.push_back(std::move(*line));
  if (auto line = unknown_keys_warning(cfg)) lines.push_back(std::move(*line));
  return lines;
}

}  // namespace corvane_agent
