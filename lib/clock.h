// The clocks the system reads and the sleeps on them: the wall clock (time
// of day and dates), the monotonic clock (intervals, deadlines and sleeps)
// and the process's CPU time.
//
// Every function but set_clock_calls may be called from any thread. The
// wall clock is read through a table of calls that a test may replace
// (CLOCK_CALLS): that table is the only state here, and the caller of
// set_clock_calls owns what it points to.
#ifndef QUERN_LIB_CLOCK_H
#define QUERN_LIB_CLOCK_H

#include <time.h>

constexpr double SECONDS_PER_DAY = 86400;

// Seconds since the Unix epoch, microseconds as the fraction. The wall
// clock may be set, forwards or back, at any moment: it tells the time of
// day and dates, never how long something took or how long to wait
// (dtime_monotonic does).
double dtime();

// Test seam: the clock that dtime() reads, so that a test can step the wall
// clock without being root. The table must outlive its use;
// set_clock_calls(nullptr) restores the system's own. Not for use while
// another thread reads the time.
struct CLOCK_CALLS {
    double (*wall)();  // seconds since the Unix epoch
};
void set_clock_calls(const CLOCK_CALLS* calls);

// Start of the current UTC day, in dtime() seconds.
double dday();

// Seconds on the monotonic clock, for measuring intervals: it never jumps
// when the wall clock is set, and it stands still while the host sleeps.
double dtime_monotonic();

// Sleeps `seconds` of the monotonic clock, continuing after a signal cuts a
// sleep short; ends up to 10 ms early. A step of the wall clock neither
// lengthens nor shortens it. A duration of 0 or less (or not a number)
// returns at once.
void quern_sleep(double seconds);

// Sleeps until dtime_monotonic() reaches `deadline`. A signal that cuts the
// sleep short only starts the same sleep again, without reading the clock:
// the cheapest way through the runtime's ten timer signals a second. A
// deadline already passed returns at once.
void quern_sleep_until(double deadline);

// `deadline` (dtime_monotonic() seconds) as the absolute time stamp the
// monotonic clock's sleeps take; one past 30 million years is cut to that.
struct timespec deadline_timespec(double deadline);

// The moment nearest `deadline` (dtime_monotonic() seconds) at which the
// process's real interval timer fires, made a little earlier than that
// expiry, so that a sleep to it ends in the same wake-up as the timer's
// signal instead of one of its own: the kernel lets a sleep end up to its
// timer slack late and expires both at the timer's interrupt. The moved
// deadline is at most half the timer's interval away and not before now;
// `deadline` comes back as it is when no interval timer runs (or its signal
// is due this very moment) and when no tick is that close to it.
double deadline_at_timer_tick(double deadline);

// User plus system CPU time of the whole process, in seconds.
// 0, or ERR_GETRUSAGE.
int quern_calling_thread_cpu_time(double& cpu);

#endif
