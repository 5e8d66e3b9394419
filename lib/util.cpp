// Time, sleep, averages, whole-file reads and the client-mutex wait.
#include "lib/util.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "lib/error_numbers.h"
#include "lib/file_lock.h"
#include "lib/filesys.h"

namespace {

constexpr double SECONDS_PER_DAY = 86400;
constexpr double LN2 = 0.6931471805599453;
// Latest deadline quern_sleep_until takes, monotonic seconds (30 million years).
constexpr double MAX_DEADLINE = 1e15;

// One nanosleep, not resumed: the caller's loop measures what is left.
void sleep_once(time_t sec, long usec) {
    struct timespec ts;
    ts.tv_sec = sec;
    ts.tv_nsec = usec * 1000;
    nanosleep(&ts, nullptr);
}

// How much earlier than the interval timer's expiry deadline_at_timer_tick
// ends a sleep, seconds: under the kernel's default timer slack (50 us), and
// above the microsecond the timer's remaining time is read to.
constexpr double TIMER_TICK_LEAD = 20e-6;

double timeval_seconds(const struct timeval& tv) {
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// What dtime() reads instead of the system's wall clock; a test's.
double (*wall_clock_hook)() = nullptr;

}  // namespace

void set_wall_clock(double (*clock)()) {
    wall_clock_hook = clock;
}

double dtime() {
    if (wall_clock_hook) return wall_clock_hook();
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

double dtime_monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double dday() {
    double now = dtime();
    return now - fmod(now, SECONDS_PER_DAY);
}

void quern_sleep(double seconds) {
    if (!(seconds > 0)) return;
    double end = dtime_monotonic() + seconds - 0.01;
    double left = seconds;
    while (left > 0) {
        if (left >= 1) {
            // Capped so that an absurd duration cannot overflow the conversion;
            // the loop simply sleeps again.
            sleep_once(static_cast<time_t>(std::min(left, 1e9)), 0);
        } else {
            sleep_once(0, static_cast<long>(fmod(left * 1e6, 1e6)));
        }
        left = end - dtime_monotonic();
    }
}

struct timespec deadline_timespec(double deadline) {
    // Far beyond any uptime, and within what time_t holds.
    if (deadline > MAX_DEADLINE) deadline = MAX_DEADLINE;
    struct timespec ts;
    double whole = floor(deadline);
    ts.tv_sec = static_cast<time_t>(whole);
    ts.tv_nsec = static_cast<long>((deadline - whole) * 1e9);
    if (ts.tv_nsec > 999999999L) ts.tv_nsec = 999999999L;
    return ts;
}

void quern_sleep_until(double deadline) {
    if (!(deadline > 0)) return;
    const struct timespec ts = deadline_timespec(deadline);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

double deadline_at_timer_tick(double deadline) {
    struct itimerval timer;
    if (getitimer(ITIMER_REAL, &timer) != 0) return deadline;
    const double interval = timeval_seconds(timer.it_interval);
    const double to_next = timeval_seconds(timer.it_value);
    if (!(interval > 0) || !(to_next > 0)) return deadline;
    // The timer runs on the monotonic clock and fires at its first expiry
    // plus whole intervals, without drift.
    const double now = dtime_monotonic();
    const double next = now + to_next;
    double ticks = deadline > next ? std::round((deadline - next) / interval) : 0;
    double tick = next + ticks * interval;
    if (!(std::fabs(tick - deadline) <= interval / 2)) return deadline;  // also not a number
    double aligned = tick - TIMER_TICK_LEAD;
    return aligned > now ? aligned : now;
}

int quern_calling_thread_cpu_time(double& cpu) {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) < 0) {
        perror("getrusage");
        return ERR_GETRUSAGE;
    }
    cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    return 0;
}

void update_average(double now, double work_start_time, double work, double half_life, double& avg, double& avg_time) {
    if (avg_time) {
        double diff = std::max(0.0, now - avg_time);
        double weight = exp(-diff * LN2 / half_life);
        avg *= weight;
        if (1 - weight > 0.000001) {
            avg += (1 - weight) * work / (diff / SECONDS_PER_DAY);
        } else {
            // Limit of the term above for a tiny interval.
            avg += work * LN2 * SECONDS_PER_DAY / half_life;
        }
    } else if (work) {
        avg = work / ((now - work_start_time) / SECONDS_PER_DAY);
    }
    avg_time = now;
}

bool quern_is_finite(double x) {
    return std::isfinite(x);
}

double rand_normal() {
    static bool cached = false;
    static double cached_value;
    if (cached) {
        cached = false;
        return cached_value;
    }
    double u1 = rand() / 2147483647.0;
    double u2 = rand() / 2147483647.0;
    double r = sqrt(-2 * log(u1));
    double angle = u2 * 6.2831852;
    cached_value = r * sin(angle);
    cached = true;
    return r * cos(angle);
}

void quern_crash() {
    abort();
}

void push_unique(std::string s, std::vector<std::string>& v) {
    if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(std::move(s));
}

int read_file_malloc(const char* path, char*& buf, unsigned long max_len, bool tail) {
    double size;
    int retval = file_size(path, size);
    if (retval) return retval;
    FILE* f = fopen(path, "rbe");
    if (!f) return ERR_FOPEN;
    unsigned long count = static_cast<unsigned long>(size);
    if (max_len && count > max_len) {
        if (tail) fseeko(f, static_cast<off_t>(count - max_len), SEEK_SET);
        count = max_len;
    }
    buf = static_cast<char*>(malloc(count + 1));
    if (!buf) {
        fclose(f);
        return ERR_MALLOC;
    }
    size_t n = fread(buf, 1, count, f);
    buf[n] = 0;
    fclose(f);
    return 0;
}

int read_file_string(const char* path, std::string& s, unsigned long max_len, bool tail) {
    s.clear();
    char* buf;
    int retval = read_file_malloc(path, buf, max_len, tail);
    if (retval) return retval;
    s = buf;
    free(buf);
    return 0;
}

int wait_client_mutex(const char* dir, double timeout) {
    // One lock for the whole process: once taken it is kept, and a second
    // wait finds it already held by us. Its descriptor stays open between
    // attempts, so a wait on another directory must first let go of it, or it
    // would go on locking the first directory's file.
    static FILE_LOCK client_lock;
    static char locked_path[QUERN_MAXPATHLEN];
    char path[QUERN_MAXPATHLEN];
    snprintf(path, sizeof(path), "%s/%s", dir, "lockfile");
    if (client_lock.fd >= 0 && strcmp(path, locked_path) != 0) {
        close(client_lock.fd);
        client_lock.fd = -1;
        client_lock.locked = false;
    }
    snprintf(locked_path, sizeof(locked_path), "%s", path);
    double start = dtime_monotonic();
    int retval;
    while (true) {
        retval = client_lock.lock(path);
        if (retval == 0) return 0;
        if (retval == ERR_FCNTL) retval = ERR_ALREADY_RUNNING;
        quern_sleep(1);
        if (dtime_monotonic() - start > timeout) break;
    }
    return retval;
}
