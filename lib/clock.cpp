// Wall and monotonic clock, the sleeps on the monotonic one, CPU time.
#include "lib/clock.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cmath>

#include "lib/error_numbers.h"

namespace {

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

double system_wall_clock() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

const CLOCK_CALLS SYSTEM_CALLS = {system_wall_clock};
// What dtime() reads: the system's clock, or a test's.
const CLOCK_CALLS* calls = &SYSTEM_CALLS;

}  // namespace

void set_clock_calls(const CLOCK_CALLS* replacement) {
    calls = replacement ? replacement : &SYSTEM_CALLS;
}

double dtime() {
    return calls->wall();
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
