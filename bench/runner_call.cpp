// runner_call: the time of one call through the VBoxManage runner
// (VBOX_VM::vbm_popen_raw), as supervisor_bench.py reports it per call.
//
//     runner_call COUNT COMMAND...
//
// Runs the shell command COMMAND COUNT times through the runner, with the
// runtime's 0.1 s interval timer signalling the calling thread as it does in
// guestrun, and prints one line: "calls N median_ms P90_ms bytes B" (B the
// output of the last call). Pinning this process to one core (taskset) puts
// the runner and its child on the same core. Exit status 1 when a call
// fails.
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "guestrun/vbox_vm.h"
#include "lib/clock.h"
#include "runtime/quern_timer.h"

namespace {

void on_tick(int) {}

// The runtime's interval timer: SIGALRM every tick on this thread.
bool start_ticks() {
    struct sigaction sa = {};
    sa.sa_handler = on_tick;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGALRM, &sa, nullptr) != 0) return false;
    struct itimerval value = {};
    value.it_value.tv_usec = TIMER_TICK_USEC;
    value.it_interval = value.it_value;
    return setitimer(ITIMER_REAL, &value, nullptr) == 0;
}

double at_rank(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * (v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || atoi(argv[1]) <= 0) {
        fprintf(stderr, "usage: runner_call COUNT COMMAND...\n");
        return 2;
    }
    const int count = atoi(argv[1]);
    std::string command;
    for (int i = 2; i < argc; ++i) command += std::string(i > 2 ? " " : "") + argv[i];
    if (!start_ticks()) {
        perror("runner_call: interval timer");
        return 1;
    }
    VBOX_VM vm;
    std::vector<double> ms;
    std::string output;
    for (int i = 0; i < count; ++i) {
        int exit_status = 0;
        double t0 = dtime_monotonic();
        int rc = vm.vbm_popen_raw(command, output, 45, exit_status);
        ms.push_back((dtime_monotonic() - t0) * 1000);
        if (rc || exit_status) {
            fprintf(stderr, "runner_call: call %d gave %d (exit status %d)\n", i, rc, exit_status);
            return 1;
        }
    }
    printf("calls %d median_ms %.3f p90_ms %.3f bytes %zu\n", count, at_rank(ms, 0.5), at_rank(ms, 0.9),
           output.size());
    return 0;
}
