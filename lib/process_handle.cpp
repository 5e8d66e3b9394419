// See process_handle.h.
#include "lib/process_handle.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "lib/error_numbers.h"

namespace {

// Older C libraries know neither call by name; the numbers are the same on
// every architecture that has them.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

// The field of /proc/<pid>/stat, counted from the state after the name,
// that holds the start time: field 22 of the line, the state being field 3.
constexpr int START_TIME_FIELD_AFTER_STATE = 19;

double clock_seconds(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

const PROCESS_HANDLE_CALLS SYSTEM_CALLS = {pidfd_for};
const PROCESS_HANDLE_CALLS* calls = &SYSTEM_CALLS;

}  // namespace

void set_process_handle_calls(const PROCESS_HANDLE_CALLS* replacement) {
    calls = replacement ? replacement : &SYSTEM_CALLS;
}

int pidfd_for(int pid) {
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    // Every pidfd is close-on-exec; the flags argument must be 0.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool pidfd_ended(int pidfd) {
    return pidfd_wait(pidfd, 0) || pidfd < 0;
}

bool pidfd_wait(int pidfd, int timeout_ms) {
    if (pidfd < 0) return true;
    struct pollfd p = {pidfd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

bool read_process_start(int pid, unsigned long long& start_ticks, bool& zombie) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    ssize_t n;
    do {
        n = read(fd, text, sizeof(text) - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return false;
    text[n] = 0;
    // "pid (comm) S ...": the name may hold blanks and brackets of its own.
    const char* p = strrchr(text, ')');
    if (!p || p[1] != ' ' || !p[2]) return false;
    p += 2;
    zombie = *p == 'Z';
    for (int field = 0; field < START_TIME_FIELD_AFTER_STATE; ++field) {
        p = strchr(p, ' ');
        if (!p) return false;
        ++p;
    }
    char* end = nullptr;
    errno = 0;
    start_ticks = strtoull(p, &end, 10);
    return end != p && errno == 0;
}

double process_start_wall_time(unsigned long long start_ticks) {
    // The start time counts from boot on the clock that includes suspended
    // time; the wall clock now, less the time since that start.
    double since_start = clock_seconds(CLOCK_BOOTTIME) - static_cast<double>(start_ticks) / sysconf(_SC_CLK_TCK);
    return clock_seconds(CLOCK_REALTIME) - since_start;
}

PROCESS_HANDLE::PROCESS_HANDLE(const PROCESS_HANDLE& other)
    : pid_(other.pid_), pidfd_(-1), start_ticks_(other.start_ticks_) {
    if (other.pidfd_ >= 0) pidfd_ = fcntl(other.pidfd_, F_DUPFD_CLOEXEC, 0);
    // A copy that could not get a descriptor holds nothing rather than a
    // bare number.
    if (other.pidfd_ >= 0 && pidfd_ < 0) start_ticks_ = 0;
}

PROCESS_HANDLE& PROCESS_HANDLE::operator=(const PROCESS_HANDLE& other) {
    if (this == &other) return *this;
    PROCESS_HANDLE copy(other);
    release();
    pid_ = copy.pid_;
    pidfd_ = copy.pidfd_;
    start_ticks_ = copy.start_ticks_;
    copy.pidfd_ = -1;
    return *this;
}

PROCESS_HANDLE::~PROCESS_HANDLE() {
    release();
}

void PROCESS_HANDLE::release() {
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = -1;
    pid_ = 0;
    start_ticks_ = 0;
}

int PROCESS_HANDLE::attach(int pid, double started_after, double started_before) {
    release();
    if (pid <= 0) return ERR_INVALID_PARAM;
    pid_ = pid;
    int fd = calls->pidfd_open(pid);
    if (fd < 0 && errno != ENOSYS) return ERR_NOT_FOUND;  // no such process

    // The start time is read after the pidfd is held: while the pidfd says
    // the process still runs, the line read is that process's own.
    unsigned long long ticks = 0;
    bool zombie = false;
    bool have_start = read_process_start(pid, ticks, zombie);
    if (!have_start || zombie || (fd >= 0 && pidfd_ended(fd))) {
        if (fd >= 0) close(fd);
        return ERR_NOT_FOUND;
    }
    if (started_after <= started_before) {
        double started = process_start_wall_time(ticks);
        if (started < started_after || started > started_before) {
            if (fd >= 0) close(fd);
            return ERR_NOT_FOUND;
        }
    }
    pidfd_ = fd;
    start_ticks_ = ticks;
    return 0;
}

bool PROCESS_HANDLE::ended() const {
    if (pidfd_ >= 0) return pidfd_ended(pidfd_);
    if (start_ticks_ == 0) return true;
    unsigned long long ticks = 0;
    bool zombie = false;
    if (!read_process_start(pid_, ticks, zombie)) return true;
    return zombie || ticks != start_ticks_;
}

int PROCESS_HANDLE::send_signal(int sig) const {
    if (ended()) return ERR_NOT_FOUND;
    int rc = pidfd_ >= 0 ? static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0))
                         : kill(pid_, sig);
    if (rc == 0) return 0;
    if (errno == ESRCH) return ERR_NOT_FOUND;
    fprintf(stderr, "PROCESS_HANDLE::send_signal: %s(%d, %d) failed: %s\n",
            pidfd_ >= 0 ? "pidfd_send_signal" : "kill", pid_, sig, strerror(errno));
    return ERR_KILL;
}
