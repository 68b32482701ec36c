// corvane-copy-bench: what the agent's copy pass costs beside rsync itself,
// and whether a console that is slow or away holds the copy back.
// Generates a tree and starts a test sshd on loopback, then for each of
// four consoles (the console simulator answering at once, answering each
// request after 200 ms, refusing every connection for 60 s from the middle
// of the copy on, and answering at once over HTTPS) copies the tree twice
// into fresh directories, each copy after a sync of the disks: once
// with bare rsync (the agent's exact argument list, output thrown away) and
// once with the agent's copy pass (an Agent with the real console client,
// real Rsync, reader and watch, on the real clock; the destination's disk
// steps scripted). Last it keeps an agent idle (the console says
// "waiting") and takes its CPU time. Prints, per console, rsync's wall time
// in the agent's run against bare rsync's, when the agent saw the end, the
// agent's own CPU time against rsync's, and the agent's peak RSS and PSS.
// Test tooling only: never installed. Needs root (sshd). Run it through
// tools/bench/copy_bench.sh.
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "corvane_agent/rsync/rsync.h"
#include "support/agent_harness.h"
#include "support/child_process.h"
#include "support/console_simulator.h"
#include "support/copy_trees.h"
#include "support/loopback_sshd.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double cpu_of(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return cpu_seconds(usage);
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A "Key:   123 kB" figure of a /proc file of this process, in kB.
long proc_figure(const std::string& file, const std::string& key) {
  std::ifstream in("/proc/self/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The process id of this process's child running `name`; 0 when there is none.
pid_t child_named(const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && stat.substr(open + 1, close - open - 1) == name) return std::stoi(pid_text);
  }
  return 0;
}

void generate(const fs::path& root, long size_mb, long files) {
  const long long total = static_cast<long long>(size_mb) << 20;
  const std::string block = corvane_test::random_bytes(1 << 20);
  for (long i = 0; i < files; ++i) {
    const long long size = total / files + (i < total % files ? 1 : 0);
    const fs::path path = root / fmt::format("d{:03}/d{:02}/f{:07}", i % 1000, (i / 1000) % 100, i);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    for (long long written = 0; written < size;) {
      const long long offset = (i * 7919 + written) % (1 << 19);
      const long long n = std::min<long long>(size - written, (1 << 20) - offset);
      out.write(block.data() + offset, n);
      written += n;
    }
  }
}

// When the copy's rsync started and ended, and when the agent saw it end.
struct CopyTimes {
  std::optional<Clock::time_point> started, exited, noticed;
  long pss_kb = -1;     // the driver's PSS when the agent saw the end
  double cpu_copy = 0;  // the driver's CPU time from the start to the end seen
};

// The agent's real transfer, timed: a thread of the benchmark waits for
// the rsync process's end on a pidfd of its own, the wrapper notes the
// first finished() that the agent's watch sees. Everything else is passed on.
class TimedTransfer : public corvane_agent::ForwardingTransfer {
 public:
  TimedTransfer(std::unique_ptr<corvane_agent::Transfer> inner, CopyTimes& times, std::function<void()> on_start)
      : ForwardingTransfer(std::move(inner)), times_(times), on_start_(std::move(on_start)) {}
  ~TimedTransfer() override {
    inner_.reset();
    if (exit_waiter_.joinable()) exit_waiter_.join();
  }

  std::optional<std::string> start_sync() override {
    auto fault = inner_->start_sync();
    if (fault || times_.started) return fault;
    times_.started = Clock::now();
    cpu_at_start_ = cpu_of(RUSAGE_SELF);
    const pid_t pid = child_named("rsync");
    const int pidfd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    if (pidfd >= 0) {
      exit_waiter_ = std::thread([this, pidfd] {
        pollfd ended{pidfd, POLLIN, 0};
        while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
        times_.exited = Clock::now();
        close(pidfd);
      });
    }
    if (on_start_) on_start_();
    return fault;
  }
  bool finished() override {
    const bool done = inner_->finished();
    if (done && times_.started && !times_.noticed) {
      times_.noticed = Clock::now();
      times_.cpu_copy = cpu_of(RUSAGE_SELF) - cpu_at_start_;
      times_.pss_kb = proc_figure("smaps_rollup", "Pss");
    }
    return done;
  }

 private:
  CopyTimes& times_;
  std::function<void()> on_start_;
  std::thread exit_waiter_;
  double cpu_at_start_ = 0;
};

struct ConsoleKind {
  std::string name;
  long delay_ms = 0;     // each answer goes out this late
  double refusal_s = 0;  // refuses connections this long, from the middle of the copy on
  bool tls = false;      // HTTPS, with a test CA in the system bundle
};

struct CopyRun {
  int bare_status = 0, agent_status = 0;
  double bare_wall = 0, bare_cpu = 0;
  CopyTimes times;
  double run_wall = 0, agent_cpu = 0, rsync_cpu = 0;
  long hwm_kb = -1;
};

Json scenario(const Json& directive, long delay_ms) {
  Json answer = {{"status", 200}, {"json", {{"taskMetadata", directive}}}, {"delay_ms", delay_ms}};
  Json plain = {{"status", 200}, {"delay_ms", delay_ms}};
  Json registered = plain;
  registered["json"] = {{"success", true}, {"errMsg", ""}, {"migrationSourceId", "src-0001"}};
  Json detail = plain;
  detail["json"] = {{"task", {{"desVolumeInfo", Json::array()}}}};
  return {
      {"ak", "AK"},        {"sk", "SK"}, {"check_shapes", false}, {"register", {registered}}, {"heartbeat", {answer}},
      {"detail", {detail}}};
}

// An agent that takes its work from `sim`, copying `src` into `dest`.
void prepare(corvane_test::AgentHarness& h, const corvane_test::ConsoleSimulator& sim, const fs::path& src,
             const fs::path& dest, long size_mb) {
  h.dir.write("user_cfg.json", R"({"host": ")" + sim.endpoint() + R"(", "ak": "AK", "sk": "SK"})");
  h.dir.write("excludes/default_exclude.txt", "/proc/*\n");
  h.steps.real_transfers = true;
  corvane_agent::MountResult paths;
  paths.src_to_dest.set(src.string(), dest.string());
  h.steps.mounted = paths;
  h.steps.used[src.string()] = static_cast<long long>(size_mb) << 20;
  // The agent copies only this machine's own file systems: the tree is one.
  h.host.mounts += "/dev/vdz1 " + src.string() + " ext4 rw 0 0\n";
  h.host.sizes[src.string()] = static_cast<long long>(size_mb) << 20;
}

CopyRun copy_with(const ConsoleKind& kind, const fs::path& src, const fs::path& base, long size_mb, int round) {
  CopyRun run;
  const fs::path bare_dest = base / fmt::format("bare{}", round), agent_dest = base / fmt::format("agent{}", round);
  corvane_test::ScaledClock real_time(1);
  corvane_agent::RealCommandRunner runner;

  Json syncing = corvane_test::directive("syncing");
  syncing["destIp"] = "127.0.0.1";
  corvane_test::ConsoleSimulatorOptions sim_options;
  if (kind.tls) sim_options.tls = corvane_test::SimulatorTls::trusted;
  corvane_test::ConsoleSimulator sim(scenario(syncing, kind.delay_ms), sim_options);
  if (!sim.start()) {
    std::cerr << "the console simulator did not start\n";
    std::exit(1);
  }
  corvane_test::AgentHarness h;
  prepare(h, sim, src, agent_dest, size_mb);
  h.run_clock = &real_time;
  h.connect_console = corvane_test::real_console(real_time);

  // Bare rsync, with the agent's own argument list.
  {
    corvane_agent::Runtime runtime(real_time);
    const auto command = corvane_agent::Rsync(runner, runtime, h.dir.path(),
                                              {src.string(), bare_dest.string(), "127.0.0.1", "root", 0, std::nullopt})
                             .commands();
    if (!command) std::exit(1);
    corvane_test::ChildOptions options;
    options.work_dir = h.dir.path();
    options.output = corvane_test::Redirect::null();
    ::sync();
    const double children_before = cpu_of(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    run.bare_status = corvane_test::run_child(command->argv, options).status;
    run.bare_wall = seconds_between(start, Clock::now());
    run.bare_cpu = cpu_of(RUSAGE_CHILDREN) - children_before;
  }

  // The agent's copy pass; the refusing console closes its port half-way
  // through a copy as long as bare rsync's.
  std::thread refusal;
  h.steps.wrap_real = [&](std::unique_ptr<corvane_agent::Transfer> real) {
    return std::make_unique<TimedTransfer>(std::move(real), run.times, [&] {
      if (kind.refusal_s <= 0) return;
      refusal = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(run.bare_wall / 2));
        if (!sim.refuse_for(std::chrono::milliseconds(static_cast<long>(kind.refusal_s * 1000)))) {
          std::cerr << "the refusal could not be set\n";
        }
      });
    });
  };
  // Each copy starts with nothing left to write back: without this the
  // second copy of a round shared the disk with the first one's writeback
  // (2 GiB of dirty pages crossed the kernel's background threshold).
  ::sync();
  const double self_before = cpu_of(RUSAGE_SELF), children_before = cpu_of(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  run.agent_status = h.run();
  run.run_wall = seconds_between(start, Clock::now());
  run.agent_cpu = cpu_of(RUSAGE_SELF) - self_before;
  run.rsync_cpu = cpu_of(RUSAGE_CHILDREN) - children_before;
  run.hwm_kb = proc_figure("status", "VmHWM");
  if (refusal.joinable()) refusal.join();
  std::error_code ignored;
  fs::remove_all(bare_dest, ignored);
  fs::remove_all(agent_dest, ignored);
  return run;
}

// The agent's CPU time over `seconds` while the console says "waiting",
// after `settle` seconds of start-up.
double idle_cpu(double settle, double seconds) {
  corvane_test::ConsoleSimulator sim(scenario(corvane_test::directive("waiting"), 0));
  if (!sim.start()) std::exit(1);
  corvane_test::ScaledClock real_time(1);
  corvane_test::AgentHarness h;
  h.dir.write("user_cfg.json", R"({"host": ")" + sim.endpoint() + R"(", "ak": "AK", "sk": "SK"})");
  h.run_clock = &real_time;
  h.connect_console = corvane_test::real_console(real_time);
  double used = 0;
  std::thread watcher([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    const double before = cpu_of(RUSAGE_SELF);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    used = cpu_of(RUSAGE_SELF) - before;
    kill(getpid(), SIGTERM);
  });
  h.run();
  watcher.join();
  return used;
}

std::string seconds_or_none(const std::optional<Clock::time_point>& from, const std::optional<Clock::time_point>& to) {
  if (!from || !to) return "-";
  return fmt::format("{:.2f}", seconds_between(*from, *to));
}

}  // namespace

int main(int argc, char** argv) {
  long size_mb = 2048, files = 100000;
  double refusal_s = 60, idle_s = 30;
  long delay_ms = 200;
  std::string scratch = "/tmp";
  for (int i = 1; i < argc; i += 2) {
    const std::string option = i + 1 < argc ? argv[i] : "";  // one without its value: usage below
    if (option == "--size-mb") {
      size_mb = std::atol(argv[i + 1]);
    } else if (option == "--files") {
      files = std::atol(argv[i + 1]);
    } else if (option == "--scratch") {
      scratch = argv[i + 1];
    } else if (option == "--delay-ms") {
      delay_ms = std::atol(argv[i + 1]);
    } else if (option == "--refusal-s") {
      refusal_s = std::atof(argv[i + 1]);
    } else if (option == "--idle-s") {
      idle_s = std::atof(argv[i + 1]);
    } else {
      std::cerr << "usage: corvane-copy-bench [--size-mb N] [--files N] [--scratch DIR] [--delay-ms N] "
                   "[--refusal-s S] [--idle-s S]\n";
      return 2;
    }
  }
  if (!corvane_test::LoopbackSshd::available() || size_mb <= 0 || files <= 0) {
    std::cerr << "corvane-copy-bench: needs root, /usr/sbin/sshd and positive sizes\n";
    return 2;
  }
  const fs::path base = fs::path(scratch) / fmt::format("corvane-copy-bench.{}", getpid());
  const fs::path src = base / "src";
  fs::create_directories(base / "keys");
  fs::create_directories(base / "sshd");
  std::cout << fmt::format("generating {} MiB in {} files under {}\n", size_mb, files, src.string()) << std::flush;
  generate(src, size_mb, files);

  corvane_test::LoopbackSshClient client(base / "keys");
  corvane_test::LoopbackSshd sshd(base / "sshd", client.public_line());
  client.use_port(sshd.port());
  if (!sshd.wait_until_listening()) {
    std::cerr << "sshd did not start:\n" << sshd.log();
    return 1;
  }
  setenv("RSYNC_RSH", client.rsync_rsh().c_str(), 1);
  corvane_agent::Runtime::catch_termination_signals();

  const std::string load_before = load_average();
  const ConsoleKind kinds[] = {{"instant", 0, 0},
                               {fmt::format("{} ms answers", delay_ms), delay_ms, 0},
                               {fmt::format("{:.0f} s refusal", refusal_s), 0, refusal_s},
                               {"instant, HTTPS", 0, 0, true}};
  std::cout << fmt::format("tree: {} MiB in {} files; machine: {} cores; load average before: {}\n", size_mb, files,
                           sysconf(_SC_NPROCESSORS_ONLN), load_before)
            << fmt::format("{:<16} {:>7} {:>8} {:>7} {:>8} {:>8} {:>9} {:>9} {:>7} {:>9} {:>7} {:>7} {:>7}\n",
                           "console", "bare s", "rsync s", "ratio", "seen s", "run s", "agent CPU", "rsync CPU",
                           "CPU %", "copy CPU", "copy %", "RSS MB", "PSS MB")
            << std::flush;
  bool all_ok = true;
  int round = 0;
  for (const ConsoleKind& kind : kinds) {
    const CopyRun run = copy_with(kind, src, base, size_mb, round++);
    const double rsync_wall =
        run.times.started && run.times.exited ? seconds_between(*run.times.started, *run.times.exited) : 0;
    std::cout
        << fmt::format(
               "{:<16} {:>7.2f} {:>8} {:>7.3f} {:>8} {:>8.2f} {:>9.3f} {:>9.2f} {:>7.2f} {:>9.3f} {:>7.2f} {:>7.1f} "
               "{:>7.1f}{}\n",
               kind.name, run.bare_wall, seconds_or_none(run.times.started, run.times.exited),
               rsync_wall / run.bare_wall, seconds_or_none(run.times.started, run.times.noticed), run.run_wall,
               run.agent_cpu, run.rsync_cpu, 100 * run.agent_cpu / run.rsync_cpu, run.times.cpu_copy,
               100 * run.times.cpu_copy / run.rsync_cpu, run.hwm_kb / 1024.0, run.times.pss_kb / 1024.0,
               run.agent_status == 0 && run.bare_status == 0
                   ? ""
                   : fmt::format("   (status: bare {}, agent {})", run.bare_status, run.agent_status))
        << std::flush;
    all_ok = all_ok && run.agent_status == 0 && run.bare_status == 0;
  }
  const double idle = idle_cpu(5, idle_s);
  std::cout << fmt::format("idle agent (console says waiting): {:.3f} s CPU in {:.0f} s = {:.3f} % of one core\n", idle,
                           idle_s, 100 * idle / idle_s)
            << fmt::format("load average after: {}\n", load_average())
            << "rsync s: rsync's start to its end in the agent's run; ratio: that against bare rsync; seen s: its "
               "start to the agent's watch seeing its end; run s: the agent's whole run; agent CPU, CPU %: the "
               "agent's CPU time in its whole run, against rsync's (the sending side: rsync and ssh); copy CPU, "
               "copy %: the agent's CPU time from rsync's start to the end seen, against rsync's. Targets: ratio <= "
               "1.01 (instant), <= 1.02 (slow, "
               "refusal); CPU <= 0.3 %; idle < 0.1 % of one core.\n";
  std::error_code ignored;
  fs::remove_all(base, ignored);
  return all_ok ? 0 : 1;
}
