/*
 * Turns an rsync run's exit status and standard error lines into a verdict (copied, retry or end
 * the path) and into English and Chinese messages. judge_rsync_run classifies each line through
 * read_rsync_error_line, takes cause and advice from fault_text, and fills an RsyncJudgement,
 * which copy_failure_message or vanished_warning then renders. No state is kept between calls:
 * what an attempt must know of the one before it leaves in `access_failures` and comes back as
 * `access_before`. The matching rests on rsync's English wording and on the errno numbers in
 * parentheses.
 */
#include "corvane_agent/rsync/rsync_status.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace corvane_agent {

namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
// substr clamps its length, so a text shorter than `part` simply compares unequal.
bool starts(std::string_view text, std::string_view part) { return text.substr(0, part.size()) == part; }

// rsync quotes the file it names: `... "PATH": Reason (n)` or
// `file has vanished: "PATH"`.
std::string quoted_path(std::string_view line) {
  const size_t open = line.find('"');
  if (open == std::string_view::npos) return "";
  // The last `": ` is taken as the end, so a quote inside the file name does not cut it short:
  // `open "/a/b"c": Permission denied (13)` gives `/a/b"c`. A vanished line has nothing after its
  // closing quote, and falls back to the last quote of the line.
  size_t close = line.rfind("\": ");
  if (close == std::string_view::npos || close <= open) close = line.rfind('"');
  if (close == std::string_view::npos || close <= open) return "";
  return std::string(line.substr(open + 1, close - open - 1));
}

// `ERROR: PATH failed verification -- update discarded.`
std::string verification_path(std::string_view line) {
  const size_t colon = line.find(": ");
  const size_t end = line.find(" failed verification");
  // In `ERROR: a/b failed verification` the colon is at 5 and the end at 10, so the path is the 3
  // characters from 7. The last test keeps the length from wrapping around when the words come
  // before or right after the colon.
  if (colon == std::string_view::npos || end == std::string_view::npos || end <= colon + 2) return "";
  return std::string(line.substr(colon + 2, end - colon - 2));
}

// `filename overflows max-path len by N: PATH`
std::string overflow_path(std::string_view line) {
  const size_t by = line.find("max-path len by ");
  // The search starts at the byte count, so a ": " in a prefix of the line is passed over. When
  // the first search fails, its npos is carried on and yields an empty path.
  const size_t colon = by == std::string_view::npos ? by : line.find(": ", by);
  return colon == std::string_view::npos ? "" : std::string(line.substr(colon + 2));
}

// The cause and the advice of each fault.
struct FaultText {
  BilingualText cause;
  BilingualText advice;
};

// The single table of operator texts. Texts are compared by their English half in joined(), so
// faults meant to be reported as one must return the same English text.
FaultText fault_text(RsyncFault fault) {
  switch (fault) {
    case RsyncFault::vanished:
    case RsyncFault::changed_while_read:
      return {{"files changed or vanished while they were read", "文件在读取过程中被修改或删除"},
              {"Stop the programs that write these files during the copy, or add the paths to "
               "excludes/custom_exclude.txt, then retry on the console.",
               "请在复制期间停止写这些文件的程序，或将这些路径加入 excludes/custom_exclude.txt，然后在控制台重试。"}};
    case RsyncFault::path_too_long:
      return {{"a path is too long to be copied", "路径过长，无法复制"},
              {"Add the paths to excludes/custom_exclude.txt, or shorten them on the source, then retry on the "
               "console.",
               "请将这些路径加入 excludes/custom_exclude.txt，或在源端缩短路径，然后在控制台重试。"}};
    case RsyncFault::attributes_refused:
      return {{"the destination refuses an owner, mode, time, ACL or extended attribute",
               "目的端拒绝设置属主、权限、时间、ACL 或扩展属性"},
              {"Add the paths to excludes/custom_exclude.txt, or change their attributes on the source, then retry "
               "on the console.",
               "请将这些路径加入 excludes/custom_exclude.txt，或在源端修改其属性，然后在控制台重试。"}};
    case RsyncFault::disk_full:
      return {{"the destination disk is full", "目的端磁盘空间不足"},
              {"Enlarge the destination disk, or leave data out with excludes/custom_exclude.txt, then retry on the "
               "console.",
               "请扩容目的端磁盘，或通过 excludes/custom_exclude.txt 排除部分数据，然后在控制台重试。"}};
    case RsyncFault::read_only:
      return {{"the destination file system is read-only", "目的端文件系统为只读"},
              {"Check the destination VM's disks (the kernel remounts a damaged file system read-only), then retry "
               "on the console.",
               "请检查目的端虚机的磁盘（文件系统损坏时内核会将其重新挂载为只读），然后在控制台重试。"}};
    case RsyncFault::access:
      return {{"a file cannot be read or written (permission denied or I/O error) in two attempts",
               "文件连续两次无法读写（权限不足或 I/O 错误）"},
              {"Check the paths on the source (permissions, disk errors in the kernel log), or add them to "
               "excludes/custom_exclude.txt, then retry on the console.",
               "请检查源端的这些路径（权限、内核日志中的磁盘错误），或将其加入 "
               "excludes/custom_exclude.txt，然后在控制台重试。"}};
    case RsyncFault::none:
    case RsyncFault::other:
      break;
  }
  // The cause stays empty on purpose: joined() skips it, and judge_rsync_run reads an empty cause
  // as leave to quote rsync's own line instead.
  return {{"", ""},
          {"See rsync's messages in the agent's log, then retry on the console.",
           "请查看 agent 日志中 rsync 的输出，然后在控制台重试。"}};
}

// Faults no retry cures, whatever the attempt.
bool incurable(RsyncFault fault) {
  // A permission or I/O error is not listed, because it ends the path only when it strikes the
  // same path in two attempts; judge_rsync_run tests that separately.
  return fault == RsyncFault::path_too_long || fault == RsyncFault::attributes_refused ||
         fault == RsyncFault::disk_full || fault == RsyncFault::read_only;
}

// Statuses that earn the advice to check network and ssh; 255 is what ssh itself returns when its
// connection fails. The timeout status 30 is left out because it has its own cause and advice.
bool connection_status(int status) {
  return status == 5 || status == 10 || status == 12 || status == 35 || status == 255;
}

void add_path(RsyncJudgement& judgement, const std::string& path) {
  if (path.empty()) return;
  // Counted before the cap is tested: with five different paths, three are kept and the count ends
  // at 5, which lets the messages tell that more exist.
  ++judgement.path_count;
  if (judgement.paths.size() < RSYNC_PATHS_NAMED &&
      std::find(judgement.paths.begin(), judgement.paths.end(), path) == judgement.paths.end()) {
    judgement.paths.push_back(path);
  }
}

// Joins the distinct texts of `faults` in the order they first appear.
BilingualText joined(const std::vector<RsyncFault>& faults, BilingualText FaultText::*part) {
  // `part` selects the cause or the advice, so both are joined by the same rules and in the same
  // order. Causes are fragments set apart by semicolons; advices are full sentences, which need a
  // space in English and nothing in Chinese. Disk full, read-only, disk full again gives "the
  // destination disk is full; the destination file system is read-only".
  BilingualText out;
  std::vector<RsyncFault> seen;
  for (RsyncFault fault : faults) {
    if (std::find(seen.begin(), seen.end(), fault) != seen.end()) continue;
    const BilingualText text = fault_text(fault).*part;
    // The two faults of a file that changed while it was read share one text.
    if (text.english.empty() || (!out.english.empty() && has(out.english, text.english))) continue;
    seen.push_back(fault);
    out.english += (out.english.empty() ? "" : part == &FaultText::cause ? "; " : " ") + text.english;
    out.chinese += (out.chinese.empty() ? "" : part == &FaultText::cause ? "；" : "") + text.chinese;
  }
  return out;
}

}  // namespace

// Tests run from the most specific wording to the least, and the first match wins. The errno
// number is part of each pattern, so "(1)" for a refused attribute cannot match the "(13)" of a
// denied permission.
RsyncErrorLine read_rsync_error_line(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  // rsync's closing summary only restates the exit status. Were it classed as `other`, it could
  // become the line quoted to the operator as the cause.
  if (line.empty() || starts(line, "rsync error: ") || starts(line, "rsync warning: ") ||
      has(line, "skipping file deletion")) {
    return {};
  }
  if (starts(line, "file has vanished: ")) return {RsyncFault::vanished, quoted_path(line)};
  // This message and the next one do not put the path in quotes, so each has its own extractor and
  // must be tested before the general quoted_path below.
  if (has(line, "filename overflows max-path len")) return {RsyncFault::path_too_long, overflow_path(line)};
  if (has(line, "failed verification")) return {RsyncFault::changed_while_read, verification_path(line)};
  const std::string path = quoted_path(line);
  if (has(line, "File name too long (36)")) return {RsyncFault::path_too_long, path};
  if (has(line, "No space left on device (28)") || has(line, "Disk quota exceeded (122)")) {
    return {RsyncFault::disk_full, path};
  }
  if (has(line, "Read-only file system (30)")) return {RsyncFault::read_only, path};
  // Errno 1 (EPERM) counts as a refused attribute and ends the path at once, while errno 13
  // (EACCES) below counts as `access` and gets a second attempt.
  if (has(line, "Operation not supported (95)") || has(line, "Operation not permitted (1)")) {
    return {RsyncFault::attributes_refused, path};
  }
  if (has(line, "read errors mapping")) return {RsyncFault::changed_while_read, path};
  // The file was listed and then gone when rsync came to open it, so this is the same fault as the
  // explicit "file has vanished" line.
  if (has(line, "No such file or directory (2)")) return {RsyncFault::vanished, path};
  if (has(line, "Permission denied (13)") || has(line, "Input/output error (5)")) return {RsyncFault::access, path};
  return {RsyncFault::other, path};
}

BilingualText rsync_status_words(int status) {
  // A negative status is a signal number with its sign turned: -9 reads "ended by signal 9".
  if (status < 0) return {fmt::format("ended by signal {}", -status), fmt::format("被信号 {} 终止", -status)};
  switch (status) {
    case 0:
      return {"success", "成功"};
    case 1:
      return {"syntax or usage error", "语法或用法错误"};
    case 2:
      return {"protocol incompatibility", "协议不兼容"};
    case 3:
      return {"errors selecting input/output files, dirs", "选择输入输出文件或目录出错"};
    case 4:
      return {"requested action not supported", "不支持所请求的操作"};
    case 5:
      return {"error starting client-server protocol", "启动客户端-服务端协议出错"};
    case 6:
      return {"daemon unable to append to log-file", "守护进程无法写日志文件"};
    case 10:
      return {"error in socket I/O", "套接字 I/O 错误"};
    case 11:
      return {"error in file I/O", "文件 I/O 错误"};
    case 12:
      return {"error in rsync protocol data stream", "rsync 协议数据流错误"};
    case 13:
      return {"errors with program diagnostics", "程序诊断出错"};
    case 14:
      return {"error in IPC code", "进程间通信出错"};
    case 20:
      return {"received SIGUSR1 or SIGINT", "收到 SIGUSR1 或 SIGINT 信号"};
    case 21:
      return {"some error returned by waitpid()", "waitpid() 返回错误"};
    case 22:
      return {"error allocating core memory buffers", "分配内存缓冲区出错"};
    case 23:
      return {"partial transfer due to error", "因错误只传输了部分数据"};
    case 24:
      return {"partial transfer due to vanished source files", "因源文件消失只传输了部分数据"};
    case 25:
      return {"the --max-delete limit stopped deletions", "--max-delete 限制停止了删除"};
    case 30:
      return {"timeout in data send/receive", "数据收发超时"};
    case 35:
      return {"timeout waiting for daemon connection", "等待守护进程连接超时"};
    case 255:
      return {"the connection to the destination failed or was lost", "与目的端的连接失败或中断"};
    default:
      return {"unknown status", "未知状态"};
  }
}

// Decides in a fixed order: success, then faults that end the path, then retry. An ending fault
// therefore wins over any number of curable ones, whatever nonzero status other than 24 came with
// it.
RsyncJudgement judge_rsync_run(int status, const std::vector<std::string>& error_lines,
                               const std::set<std::string>& access_before) {
  RsyncJudgement judgement;
  judgement.status = status;
  std::vector<RsyncErrorLine> read;
  std::string first_other;  // the first line the agent cannot tell apart
  for (const std::string& line : error_lines) {
    RsyncErrorLine one = read_rsync_error_line(line);
    if (one.fault == RsyncFault::other && first_other.empty()) first_other = line;
    // Filled before any return below, so that the next attempt gets the set whatever the verdict
    // is. Lines without a path are left out, since they could not be matched to a later failure.
    if (one.fault == RsyncFault::access && !one.path.empty()) judgement.access_failures.insert(one.path);
    if (one.fault != RsyncFault::none) read.push_back(std::move(one));
  }

  // The verdict starts as `copied`, so statuses 0 and 24 return without setting it.
  if (status == 0) return judgement;
  if (status == 24) {
    for (const auto& line : read) {
      if (line.fault == RsyncFault::vanished) add_path(judgement, line.path);
    }
    return judgement;
  }

  // The faults that end the path now: those no retry cures, and a
  // permission or I/O error on a path that had one in the attempt before.
  std::vector<RsyncFault> ending;
  for (const auto& line : read) {
    // A first "Permission denied (13)" on /a/b only puts the path in `access_failures`. If the
    // next attempt is given that set and fails on /a/b again, the path ends here; a failure on
    // /a/c instead still asks for a retry.
    if (incurable(line.fault) || (line.fault == RsyncFault::access && access_before.count(line.path) > 0)) {
      ending.push_back(line.fault);
      add_path(judgement, line.path);
    }
  }
  if (!ending.empty()) {
    judgement.verdict = RsyncVerdict::end_path;
    judgement.cause = joined(ending, &FaultText::cause);
    judgement.advice = joined(ending, &FaultText::advice);
    return judgement;
  }

  // From here on the verdict is settled; the rest only looks for the best cause and advice, for
  // the case that no attempt is left.
  judgement.verdict = RsyncVerdict::retry;
  std::vector<RsyncFault> curable;
  for (const auto& line : read) {
    if (line.fault == RsyncFault::vanished || line.fault == RsyncFault::changed_while_read ||
        line.fault == RsyncFault::access) {
      curable.push_back(line.fault);
      // Paths are gathered whatever the status is, but only status 23 lets these lines supply the
      // cause.
      add_path(judgement, line.path);
    }
  }
  if (status == 23 && !curable.empty()) {
    judgement.cause = joined(curable, &FaultText::cause);
    judgement.advice = joined(curable, &FaultText::advice);
    // The table's text for this fault says "in two attempts", which is not true yet at this point,
    // so a wording without it replaces the joined cause. Its advice also replaces the joined one.
    if (std::find(curable.begin(), curable.end(), RsyncFault::access) != curable.end()) {
      judgement.cause = {"a file cannot be read or written (permission denied or I/O error)",
                         "文件无法读写（权限不足或 I/O 错误）"};
      judgement.advice = fault_text(RsyncFault::access).advice;
    }
    return judgement;
  }
  if (connection_status(status)) {
    judgement.advice = {"Check the network and ssh from this machine to the destination VM, then retry on the console.",
                        "请检查本机到目的端虚机的网络和 ssh 连接，然后在控制台重试。"};
  } else if (status == 30) {
    judgement.cause = {"no data moved for 1000 seconds", "1000 秒内没有数据传输"};
    judgement.advice = {"Check the network to the destination VM and its load, then retry on the console.",
                        "请检查到目的端虚机的网络及其负载，然后在控制台重试。"};
  } else {
    // Reached by the remaining statuses, by a run ended by a signal, and by a status 23 without a
    // curable line.
    judgement.advice = fault_text(RsyncFault::other).advice;
  }
  // rsync's own words (or ssh's) tell more than the status alone.
  if (judgement.cause.english.empty() && !first_other.empty()) {
    // Only a cause that is still empty is filled, so status 30 keeps its own words. The line may
    // hold a long path, hence the same shortening as for paths.
    const std::string said = shortened_path(first_other);
    judgement.cause = {"rsync said: " + said, "rsync 输出：" + said};
  }
  return judgement;
}

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // `<=` lets `start` equal the size after a final newline; substr allows that position and gives
  // an empty line, which is dropped. "a\r\nb" gives "a", an empty piece between the two
  // characters, and "b".
  while (start <= text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Limits a text to 200 bytes, not characters: at most 100 from the start, three dots and at most
// 97 from the end. Expects UTF-8.
std::string shortened_path(std::string_view path) {
  constexpr size_t kLongest = 200;
  constexpr size_t kHead = 100;
  if (path.size() <= kLongest) return std::string(path);
  // Cut between characters, never inside one: the text goes into JSON.
  const auto continuation = [&](size_t at) { return (static_cast<unsigned char>(path[at]) & 0xC0) == 0x80; };
  // A UTF-8 continuation byte has the form 10xxxxxx. The head moves back and the tail moves
  // forward to the nearest character start, so the result can shrink but never grow past the
  // limit.
  size_t head = kHead;
  while (head > 0 && continuation(head)) --head;
  // For a path of 300 bytes the tail starts at 203, which leaves 97 bytes: 100 + 3 + 97 = 200.
  size_t tail = path.size() - (kLongest - kHead - 3);
  while (tail < path.size() && continuation(tail)) ++tail;
  return std::string(path.substr(0, head)) + "..." + std::string(path.substr(tail));
}

// Builds both languages side by side in the same order: status, cause, paths, advice. The advice
// is appended without a test, so it is expected to be set, as it is for each judgement whose
// verdict is retry or end_path.
BilingualText copy_failure_message(const std::string& src, const RsyncJudgement& judgement) {
  const BilingualText words = rsync_status_words(judgement.status);
  std::string english =
      fmt::format("The copy of {} failed: rsync status {} ({})", src, judgement.status, words.english);
  std::string chinese = fmt::format("复制 {} 失败：rsync 状态 {}（{}）", src, judgement.status, words.chinese);
  if (!judgement.cause.english.empty()) {
    english += ": " + judgement.cause.english;
    chinese += "：" + judgement.cause.chinese;
  }
  if (!judgement.paths.empty()) {
    std::vector<std::string> named;
    for (const auto& path : judgement.paths) named.push_back(shortened_path(path));
    english += fmt::format(": {}", fmt::join(named, ", "));
    chinese += fmt::format("：{}", fmt::join(named, "，"));
    // With 5 counted and 3 named, the list is followed by "(5 paths in all)"; when each counted
    // path is named, nothing is added.
    if (judgement.path_count > judgement.paths.size()) {
      english += fmt::format(" ({} paths in all)", judgement.path_count);
      chinese += fmt::format("（共 {} 个路径）", judgement.path_count);
    }
  }
  english += ". " + judgement.advice.english;
  chinese += "。" + judgement.advice.chinese;
  return {english, chinese};
}

// Expects the judgement of a status 24 run, whose paths are only those of vanished files; the
// status is written into the text rather than read from the judgement.
std::string vanished_warning(const std::string& src, const RsyncJudgement& judgement) {
  std::vector<std::string> named;
  for (const auto& path : judgement.paths) named.push_back(shortened_path(path));
  return fmt::format(
      "{} files vanished while {} was copied (rsync status 24); the copy counts as complete, without them: {}{}",
      judgement.path_count, src, fmt::join(named, ", "), judgement.path_count > judgement.paths.size() ? ", ..." : "");
}

}  // namespace corvane_agent
