/*
 * Signals, starts and inspects processes by plain pid. The functions for descendants rebuild the
 * list from a fresh process table each time, starting at getpid(), and then signal its entries one
 * by one. Children are collected through waitpid, which hands out an exit status only once: a
 * child reaped by any_process_exists or by the early check in run_program has nothing left for
 * get_exit_status. State queries combine kill with signal 0 and the text of /proc/<pid>/stat.
 */
#include "lib/proc_control.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/procinfo.h"

// How long kill_descendants lets a child take its own descendants down.
static const int KILL_GRACE_CHECKS = 10;
static const double KILL_CHECK_PERIOD = 1.0;  // seconds

// run_program's look at a child started with a nonzero `wait`.
static const double RUN_PROGRAM_CHECK_DELAY = 3.0;  // seconds

void get_descendants(int pid, std::vector<int>& pids) {
    pids.clear();
    PROC_MAP table;
    // The list was cleared first, so a failed table read looks to callers like having no
    // descendants.
    if (procinfo_setup(table)) return;
    procinfo_descendants(table, pid, pids);
}

void kill_all(std::vector<int>& pids) {
    for (int pid : pids) {
        if (pid > 0) kill(pid, SIGTERM);
    }
}

bool any_process_exists(std::vector<int>& pids) {
    for (int pid : pids) {
        if (pid <= 0) continue;
        int status;
        // waitpid gives 0 for a child still running, its id when this call reaps it, and -1 for a
        // process that is not a child.
        if (waitpid(pid, &status, WNOHANG) >= 0) return true;
    }
    return false;
}

void kill_descendants(int child_pid) {
    std::vector<int> descendants;
    // Listed before the child is signalled: once it ends, its own children get another parent and
    // a walk from getpid() may miss them.
    get_descendants(getpid(), descendants);
    if (child_pid == 0) {
        kill_all(descendants);
        return;
    }
    if (child_pid > 0) kill(child_pid, SIGTERM);
    for (int i = 0; i < KILL_GRACE_CHECKS; i++) {
        if (!any_process_exists(descendants)) return;
        quern_sleep(KILL_CHECK_PERIOD);
    }
    kill_all(descendants);
    // Processes started while we waited.
    get_descendants(getpid(), descendants);
    // The list was rebuilt, so survivors of the first round are signalled a second time along with
    // the newcomers.
    kill_all(descendants);
}

int suspend_or_resume_process(int pid, bool resume) {
    if (pid <= 0) return -1;
    return kill(pid, resume ? SIGCONT : SIGSTOP);
}

void suspend_or_resume_descendants(bool resume) {
    std::vector<int> descendants;
    get_descendants(getpid(), descendants);
    for (int pid : descendants) suspend_or_resume_process(pid, resume);
}

int kill_program(int pid) {
    if (pid <= 0) {
        fprintf(stderr, "kill_program: refusing pid %d\n", pid);
        return ERR_INVALID_PARAM;
    }
    if (kill(pid, SIGKILL)) {
        fprintf(stderr, "kill_program: kill(%d) failed: %s\n", pid, strerror(errno));
        return ERR_KILL;
    }
    return 0;
}

bool process_exists(int pid) {
    if (pid <= 0) return false;
    if (kill(pid, 0) == 0) return true;
    // EPERM still proves that the process exists.
    return errno != ESRCH;
}

bool process_has_ended(int pid) {
    if (!process_exists(pid)) return true;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    // Read as it comes: /proc gives its files no size.
    FILE* f = fopen(path, "re");
    // The process may have gone since the first check, so ask again.
    if (!f) return !process_exists(pid);
    char text[4096];
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    text[n] = 0;
    // "pid (comm) S ...": the name may hold blanks and brackets of its own.
    const char* paren = strrchr(text, ')');
    // For "42 (a) b) Z 1" the last bracket is the one before " Z", so the name cannot shift the
    // state letter.
    return paren && paren[1] == ' ' && paren[2] == 'Z';
}

int get_exit_status(int pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;  // the runtime's interval timer
        fprintf(stderr, "get_exit_status: waitpid(%d) failed: %s\n", pid, strerror(errno));
        return ERR_NOT_FOUND;
    }
    return status;
}

int run_program(const char* dir, const char* file, int argc, char* const argv[], double wait, int& pid) {
    // Built before fork: the child may only make async-signal-safe calls
    // when the caller has other threads.
    std::vector<char*> args(argv, argv + (argc > 0 ? argc : 0));
    args.push_back(nullptr);

    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "run_program: fork() failed: %s\n", strerror(errno));
        return ERR_FORK;
    }
    if (child == 0) {
        // _exit leaves the parent's atexit handlers and copied stdio buffers alone.
        if (dir && chdir(dir)) _exit(errno);
        execv(file, args.data());
        int err = errno;  // perror may change it
        perror("execv");
        _exit(err);
    }
    if (wait) {
        quern_sleep(RUN_PROGRAM_CHECK_DELAY);
        int status;
        // An ended child is reaped here and `pid` stays unset.
        if (waitpid(child, &status, WNOHANG) == child) return -1;
    }
    pid = child;
    return 0;
}

double linux_cpu_time(int pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    char text[4096];
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    text[n] = 0;
    PROC_STAT st;
    if (!parse_proc_stat(text, st)) return 0;
    // Ticks to seconds: 250 + 50 ticks at 100 per second give 3.0.
    return (double)(st.utime + st.stime) / (double)sysconf(_SC_CLK_TCK);
}
