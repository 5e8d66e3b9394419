// A process that takes over the id of one that has ended, as the system
// hands out ids again once they have gone round: the next id is set through
// /proc/sys/kernel/ns_last_pid (root only), then a child forked.

#ifndef TESTS_REUSED_PID_H
#define TESTS_REUSED_PID_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

// A child of the caller with id `wanted` that sleeps until killed; -1 when
// none could be made (no right to set the next id, or other processes kept
// taking it first). The caller kills and reaps it.
inline pid_t fork_with_pid(pid_t wanted) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        FILE* f = fopen("/proc/sys/kernel/ns_last_pid", "we");
        if (!f) return -1;
        bool set = fprintf(f, "%d", wanted - 1) > 0;
        if (fclose(f) != 0 || !set) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            for (;;) pause();
        }
        if (pid == wanted) return pid;
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    return -1;
}

// A child that sleeps until killed, standing in for a VM process; killed
// and reaped when it goes out of scope.
class StandInProcess {
public:
    StandInProcess() {
        pid_ = fork();
        if (pid_ == 0) {
            for (;;) pause();
        }
    }
    explicit StandInProcess(pid_t adopted) : pid_(adopted) {}
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;
    ~StandInProcess() { end(); }
    pid_t pid() const { return pid_; }
    // Kills and reaps it now.
    void end() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    // True while it has not been killed: not reaped, not a zombie.
    bool alive() const {
        siginfo_t info = {};
        return pid_ > 0 && waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

private:
    pid_t pid_;
};

#endif
