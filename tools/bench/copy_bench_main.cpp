// corvane-copy-bench: what the agent's copy pass costs beside rsync itself.
// Generates a tree, starts a test sshd on loopback, then copies the tree
// twice into fresh directories: once with bare rsync (the agent's exact
// argument list, output thrown away) and once with the agent's copy pass
// (an Agent with a scripted console, real Rsync, reader and watch, on the
// real clock). Prints the ratio of wall times, the agent's own CPU time
// against rsync's, and the agent's peak RSS and PSS. Test tooling only:
// never installed. Needs root (sshd). Run it through tools/bench/copy_bench.sh.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "corvane_agent/rsync/rsync.h"
#include "support/agent_harness.h"
#include "support/child_process.h"
#include "support/copy_trees.h"
#include "support/loopback_sshd.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double cpu_of(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return cpu_seconds(usage);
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

int run_bare(const std::vector<std::string>& argv_words, const fs::path& work_dir) {
  corvane_test::ChildOptions options;
  options.work_dir = work_dir;
  options.output = corvane_test::Redirect::null();
  return corvane_test::run_child(argv_words, options).status;
}

}  // namespace

int main(int argc, char** argv) {
  long size_mb = 2048, files = 100000;
  std::string scratch = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--size-mb")
      size_mb = std::atol(argv[i + 1]);
    else if (option == "--files")
      files = std::atol(argv[i + 1]);
    else if (option == "--scratch")
      scratch = argv[i + 1];
    else {
      std::cerr << "usage: corvane-copy-bench [--size-mb N] [--files N] [--scratch DIR]\n";
      return 2;
    }
  }
  if (!corvane_test::LoopbackSshd::available() || size_mb <= 0 || files <= 0) {
    std::cerr << "corvane-copy-bench: needs root, /usr/sbin/sshd and positive sizes\n";
    return 2;
  }
  const fs::path base = fs::path(scratch) / fmt::format("corvane-copy-bench.{}", getpid());
  const fs::path src = base / "src", bare_dest = base / "bare", agent_dest = base / "agent";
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

  corvane_test::ScaledClock real_time(1);
  corvane_test::AgentHarness h;
  h.dir.write("excludes/default_exclude.txt", "/proc/*\n");
  h.run_clock = &real_time;
  h.steps.real_transfers = true;
  corvane_agent::MountResult paths;
  paths.src_to_dest.set(src.string(), agent_dest.string());
  h.steps.mounted = paths;
  h.steps.used[src.string()] = static_cast<long long>(size_mb) << 20;

  // Bare rsync, with the agent's own argument list.
  corvane_agent::Runtime runtime(real_time);
  corvane_agent::RealCommandRunner runner;
  const auto command = corvane_agent::Rsync(runner, runtime, h.dir.path(),
                                            {src.string(), bare_dest.string(), "127.0.0.1", "root", 0, std::nullopt})
                           .commands();
  if (!command) return 1;
  const double children_before_bare = cpu_of(RUSAGE_CHILDREN);
  auto start = Clock::now();
  const int bare_status = run_bare(command->argv, h.dir.path());
  const double bare_wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double bare_cpu = cpu_of(RUSAGE_CHILDREN) - children_before_bare;

  // The agent's copy pass.
  long pss_kb = -1;
  h.console.record = false;
  h.console.answer = [&](long, const Json& body) {
    if (body["task_info"]["finished"] == true && pss_kb < 0) pss_kb = proc_figure("smaps_rollup", "Pss");
    Json d = corvane_test::directive("syncing");
    d["destIp"] = "127.0.0.1";
    return Json{{"taskMetadata", d}};
  };
  const double self_before = cpu_of(RUSAGE_SELF), children_before = cpu_of(RUSAGE_CHILDREN);
  start = Clock::now();
  const int agent_status = h.run();
  const double agent_wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double agent_cpu = cpu_of(RUSAGE_SELF) - self_before;
  const double rsync_cpu = cpu_of(RUSAGE_CHILDREN) - children_before;
  const long hwm_kb = proc_figure("status", "VmHWM");

  std::cout << fmt::format(
      "tree: {} MiB in {} files; machine: {} cores\n"
      "bare rsync:  status {}, wall {:.2f} s, rsync CPU {:.2f} s\n"
      "agent run:   status {}, wall {:.2f} s, rsync CPU {:.2f} s, agent CPU {:.3f} s\n"
      "wall ratio (agent / bare): {:.3f}   (target <= 1.02)\n"
      "agent CPU / rsync CPU:     {:.2f} %   (target <= 1 %)\n"
      "agent peak RSS (VmHWM):    {:.1f} MB\n"
      "agent PSS at copy end:     {:.1f} MB   (target <= 6 MB)\n",
      size_mb, files, sysconf(_SC_NPROCESSORS_ONLN), bare_status, bare_wall, bare_cpu, agent_status, agent_wall,
      rsync_cpu, agent_cpu, agent_wall / bare_wall, 100 * agent_cpu / rsync_cpu, hwm_kb / 1024.0, pss_kb / 1024.0);
  std::error_code ignored;
  fs::remove_all(base, ignored);
  return bare_status == 0 && agent_status == 0 ? 0 : 1;
}
