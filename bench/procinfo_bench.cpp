// CPU time of one VM's process tree, as the supervisor reads it every tenth
// second: from the VM's pid down through the threads' children lists, and
// by the full scan of every process on the host that it replaces. The tree
// here is this process and two sleeping children; the host's other
// processes are whatever runs beside the benchmark (a volunteer's machine
// has a few hundred).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "lib/procinfo.h"

namespace {

struct SleepingChildren {
    std::vector<pid_t> pids;
    SleepingChildren() {
        for (int i = 0; i < 2; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                while (true) pause();
            }
            pids.push_back(pid);
        }
    }
    ~SleepingChildren() {
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

void BM_tree_from_root(benchmark::State& state) {
    SleepingChildren children;
    for (auto _ : state) benchmark::DoNotOptimize(process_tree_cpu_time(getpid()));
}
BENCHMARK(BM_tree_from_root);

void BM_tree_full_scan(benchmark::State& state) {
    SleepingChildren children;
    for (auto _ : state) benchmark::DoNotOptimize(process_tree_cpu_time_full_scan(getpid()));
}
BENCHMARK(BM_tree_full_scan);

}  // namespace

BENCHMARK_MAIN();
