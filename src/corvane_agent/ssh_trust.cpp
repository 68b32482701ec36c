/*
 * Decides how the destination's host key is checked and explains a failed connection. The release
 * parsed from ssh's version text selects a HostKeyMode, and that mode selects the options given to
 * ssh, scp and rsync. For pinned keys, ssh_host_view reads from ssh's own resolved configuration
 * which host, port and known_hosts files count, known_hosts_name builds the name of the entry, and
 * scanned_host_keys vets the lines to store. When ssh fails, ssh_last_line picks its message and
 * unreachable_messages pairs it with advice in two languages. Everything works on text passed in;
 * no command is run here.
 */
#include "corvane_agent/ssh_trust.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "norvoqel/text_util.h"

namespace corvane_agent {

namespace {

// The first release whose ssh knows StrictHostKeyChecking=accept-new.
constexpr int kAcceptNewMajor = 7;
constexpr int kAcceptNewMinor = 6;

// Reads digits from `at` on and leaves `at` behind the last one taken; false when there was none.
// It stops after six digits, so the value stays at or below 999999 and cannot overflow an int. A
// seventh digit is left unread, which a caller notices by comparing `at` with the end of the text.
bool read_number(std::string_view text, size_t& at, int& into) {
  const size_t start = at;
  into = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && at - start < 6) {
    into = into * 10 + (text[at++] - '0');
  }
  return at > start;
}

// Only "~" and "~/..." are replaced; with home "/root", "~/.ssh/known_hosts" becomes
// "/root/.ssh/known_hosts". A form such as "~user/x" is returned unchanged.
std::string expand_home(const std::string& path, const std::string& home) {
  if (path == "~") return home;
  if (path.starts_with("~/")) return home + path.substr(1);
  return path;
}

bool is_base64(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
  });
}

// Matched by prefix, so ssh-rsa, ssh-ed25519 and ecdsa-sha2-nistp256 pass without a list of key
// types to keep up to date.
bool is_key_type(std::string_view type) {
  return type.starts_with("ssh-") || type.starts_with("ecdsa-") || type.starts_with("sk-");
}

}  // namespace

// The prefix may stand anywhere in the text, so lines printed before it do no harm. For
// "OpenSSH_7.4p1, OpenSSL ..." the major is 7, the minor 4 and the text "OpenSSH_7.4p1", cut at
// the comma. Without a number on both sides of the dot the result is none.
std::optional<OpenSshVersion> openssh_version(std::string_view ssh_v_output) {
  constexpr std::string_view kPrefix = "OpenSSH_";
  const size_t found = ssh_v_output.find(kPrefix);
  if (found == std::string_view::npos) return std::nullopt;
  const std::string_view rest = ssh_v_output.substr(found);
  size_t at = kPrefix.size();
  OpenSshVersion version;
  // The order of these tests matters: each read moves `at`, and the bounds test must come before
  // rest[at++], which also steps over the dot to the minor.
  if (!read_number(rest, at, version.major) || at >= rest.size() || rest[at++] != '.' ||
      !read_number(rest, at, version.minor)) {
    return std::nullopt;
  }
  version.text = std::string(rest.substr(0, rest.find_first_of(", \r\n")));
  return version;
}

HostKeyMode host_key_mode_for(const std::optional<OpenSshVersion>& version) {
  // An unknown release gets the mode that needs no newer option: an ssh that does not know
  // accept-new rejects it as a bad option value and never connects, while "yes" is understood by
  // old and new releases alike.
  if (!version) return HostKeyMode::pinned;
  // The minor counts only within major 7: 7.4 is pinned, while 7.6 and 8.0 both know accept-new.
  const bool knows_accept_new =
      version->major > kAcceptNewMajor || (version->major == kAcceptNewMajor && version->minor >= kAcceptNewMinor);
  return knows_accept_new ? HostKeyMode::accept_new : HostKeyMode::pinned;
}

std::string host_key_mode_text(HostKeyMode mode) {
  if (mode == HostKeyMode::accept_new) {
    return "the destination's host key is recorded by ssh on first contact and checked on every later one "
           "(StrictHostKeyChecking=accept-new)";
  }
  return "the destination's host key is fetched once with ssh-keyscan into known_hosts and checked on every "
         "contact (StrictHostKeyChecking=yes), since this ssh is older than OpenSSH 7.6";
}

Argv ssh_host_key_options(HostKeyMode mode) {
  return {"-o", mode == HostKeyMode::accept_new ? "StrictHostKeyChecking=accept-new" : "StrictHostKeyChecking=yes"};
}

Argv scp_host_key_options(HostKeyMode mode) {
  if (mode == HostKeyMode::accept_new) return {};
  return {"-o", "StrictHostKeyChecking=yes"};
}

// rsync takes its remote shell as one command string, options included, so this gives text where
// the two functions above give separate arguments. None means that the mode asks for no remote
// shell of its own.
std::optional<std::string> rsync_remote_shell(HostKeyMode mode) {
  if (mode == HostKeyMode::accept_new) return std::nullopt;
  return "ssh -o StrictHostKeyChecking=yes";
}

// Reads "key value" lines as ssh -G prints them. The view starts with `ip` as the host, and each
// recognised line overwrites its field, so the last of several wins. A HostName set in the ssh
// configuration thus replaces the address, as it does when ssh itself connects.
SshHostView ssh_host_view(std::string_view ssh_g_output, const std::string& ip, const std::string& home) {
  SshHostView view;
  view.host = ip;
  for (const std::string& line : norvoqel::split_lines(ssh_g_output)) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = norvoqel::lower_text(line.substr(0, space));
    const std::string value = norvoqel::trim_text(line.substr(space + 1));
    // The known-hosts options may name several files on one line. Empty pieces from repeated
    // spaces are dropped, and a line left with no word is skipped, so words.front() below always
    // exists.
    std::vector<std::string> words;
    for (const std::string& word : norvoqel::split_text(value, " ")) {
      if (!word.empty()) words.push_back(expand_home(word, home));
    }
    if (words.empty()) continue;
    if (key == "hostname") view.host = words.front();
    if (key == "port") {
      size_t at = 0;
      int port = 0;
      // The whole value must be a number from 1 to 65535; otherwise the port already in the view
      // stays. "70000" fails the range, and a seven-digit value fails the test for the end of the
      // text.
      if (read_number(value, at, port) && at == value.size() && port > 0 && port < 65536) view.port = port;
    }
    if (key == "userknownhostsfile") view.user_known_hosts = words;
    if (key == "globalknownhostsfile") view.global_known_hosts = words;
    if (key == "hashknownhosts") view.hash_known_hosts = norvoqel::lower_text(value) == "yes";
  }
  if (view.user_known_hosts.empty()) view.user_known_hosts = {home + "/.ssh/known_hosts"};
  return view;
}

// known_hosts stores a host on the default port under its bare name and on another port as
// "[host]:2222". The lookup finds no entry unless the name has the same form.
std::string known_hosts_name(const SshHostView& view) {
  if (view.port == 22) return view.host;
  return fmt::format("[{}]:{}", view.host, view.port);
}

// All or nothing: one malformed line fails the whole result, so no partial set of keys is
// returned. Blank lines and the "#" lines with the server's banner are skipped. Accepted lines are
// rebuilt with single spaces and a final newline, ready to be appended to a file.
norvoqel::Result<std::string> scanned_host_keys(std::string_view output, std::string_view errors,
                                                const std::string& address) {
  std::string keys;
  for (const std::string& line : norvoqel::split_lines(output)) {
    const std::string text = norvoqel::trim_text(line);
    if (text.empty() || text.starts_with('#')) continue;
    std::vector<std::string> fields;
    for (const std::string& field : norvoqel::split_text(text, " ")) {
      if (!field.empty()) fields.push_back(field);
    }
    if (fields.size() != 3 || !is_key_type(fields[1]) || !is_base64(fields[2])) {
      return norvoqel::fail(fmt::format("ssh-keyscan printed a line that is no host key: {}", text));
    }
    keys += fmt::format("{} {} {}\n", fields[0], fields[1], fields[2]);
  }
  // With no key at all, ssh-keyscan's last message becomes the reason; when it said nothing
  // either, the text asks about the port instead.
  if (keys.empty()) {
    const std::string said = ssh_last_line(errors);
    return norvoqel::fail(fmt::format("{} answered no host key to ssh-keyscan{}", address,
                                      said.empty() ? " (is its ssh port open?)" : ": " + said));
  }
  return keys;
}

// The last line that is not blank, a debug line or the version banner, trimmed; empty when none is
// left. ssh usually prints the cause of a failure last, and in verbose runs debug lines can follow
// it, so they must not replace it.
std::string ssh_last_line(std::string_view errors) {
  std::string last;
  for (const std::string& line : norvoqel::split_lines(errors)) {
    const std::string text = norvoqel::trim_text(line);
    if (text.empty() || text.starts_with("debug1:") || text.starts_with("debug2:") || text.starts_with("debug3:") ||
        text.starts_with("OpenSSH_")) {
      continue;
    }
    last = text;
  }
  return last;
}

}  // namespace corvane_agent

namespace corvane_agent {

namespace {

struct UnreachableAdvice {
  std::vector<std::string_view> signs;  // any of them in ssh's line
  std::string_view english;             // "{ip}" stands for the address
  std::string_view chinese;
};

// Searched from the top, and the first entry with a matching sign wins, so a new sign that could
// share a line with another belongs in the entry that should take precedence. The views point at
// string literals, which live as long as the program.
const std::vector<UnreachableAdvice>& unreachable_advice() {
  static const std::vector<UnreachableAdvice> table = {
      {{"Permission denied"},
       "the destination refuses this source's key: make sure the console placed the agent's public key "
       "(~/.ssh/id_rsa.pub of root on this source) in the destination's authorized_keys for its root user",
       "目的端拒绝了本源端的密钥：请确认控制台已将代理的公钥（本源端 root 的 ~/.ssh/id_rsa.pub）放入目的端 root "
       "用户的 authorized_keys"},
      {{"Host key verification failed", "HOST IDENTIFICATION HAS CHANGED", "Host key for"},
       "the destination's host key differs from the one recorded at the first contact: if the destination was "
       "rebuilt, remove the old key on this source with ssh-keygen -R {ip}; otherwise another machine may answer "
       "at that address",
       "目的端的主机密钥与首次连接时记录的不同：如果目的端已重建，请在本源端执行 ssh-keygen -R {ip} "
       "删除旧密钥；否则可能有其他机器在该地址应答"},
      {{"Connection refused", "timed out", "No route to host", "Network is unreachable", "Could not resolve",
        "Connection closed", "Connection reset"},
       "nothing answers on the destination's ssh port: check that the destination runs, that its sshd listens and "
       "that firewalls and security groups let this source through",
       "目的端的 ssh 端口无应答：请检查目的端是否在运行、sshd 是否在监听，以及防火墙和安全组是否放行本源端"},
      {{"unsupported option", "Bad configuration option", "unknown option"},
       "this source's ssh refuses an option the agent gave it: check ssh -V and the ssh configuration on this source",
       "本源端的 ssh 不接受代理传给它的选项：请检查本源端的 ssh -V 和 ssh 配置"},
  };
  return table;
}

std::string with_address(std::string_view text, const std::string& ip) {
  std::string out(text);
  // Replaces the first "{ip}" only, and the 4 is its length. Each text in the table holds at most
  // one; a text without it comes back unchanged.
  const size_t at = out.find("{ip}");
  if (at != std::string::npos) out.replace(at, 4, ip);
  return out;
}

}  // namespace

UnreachableMessages unreachable_messages(const std::string& ip, const std::string& ssh_line) {
  // This general advice stays in place when no sign matches, which includes an ssh that printed
  // nothing.
  std::string_view english =
      "check that the destination runs and its ssh port is open to this source, that the console placed the "
      "agent's public key for the destination's root user, and that its host key has not changed";
  std::string_view chinese =
      "请检查目的端是否在运行且其 ssh 端口对本源端开放、控制台是否已为目的端 root "
      "用户放置代理的公钥，以及其主机密钥是否未变";
  for (const UnreachableAdvice& advice : unreachable_advice()) {
    if (std::any_of(advice.signs.begin(), advice.signs.end(),
                    [&](std::string_view sign) { return norvoqel::contains(ssh_line, sign); })) {
      english = advice.english;
      chinese = advice.chinese;
      break;
    }
  }
  // The message is followed by another sentence, so it gets a full stop unless it has one:
  // "Connection refused" becomes "Connection refused." while "Host key verification failed." is
  // kept as it is.
  std::string said = ssh_line.empty() ? "ssh printed no message" : ssh_line;
  if (!said.ends_with('.')) said += '.';
  return {fmt::format("The destination {} cannot be reached over ssh: {} What to do: {}; then retry.", ip, said,
                      with_address(english, ip)),
          fmt::format("无法通过 ssh 连接目的端 {}：{} 处理方法：{}；然后重试。", ip, said, with_address(chinese, ip))};
}

}  // namespace corvane_agent
