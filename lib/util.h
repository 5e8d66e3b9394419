// Small host utilities: wall-clock time, a sleep that outlasts signals,
// process CPU time, a decaying average, whole-file reads with a size cap,
// and the wait for the client's lock file.
//
// dtime, dtime_monotonic, dday, quern_sleep, quern_sleep_until and
// deadline_at_timer_tick may be called from any thread. rand_normal keeps a
// cached deviate without a lock (one thread only). The random delays of the
// file helpers share the C library's rand() generator.
#ifndef QUERN_LIB_UTIL_H
#define QUERN_LIB_UTIL_H

#include <time.h>

#include <string>
#include <vector>

// Seconds since the Unix epoch, microseconds as the fraction. The wall
// clock may be set, forwards or back, at any moment: it tells the time of
// day and dates, never how long something took or how long to wait
// (dtime_monotonic does).
double dtime();

// Test seam: makes dtime() return what `clock` returns, so that a test can
// step the wall clock without being root; nullptr restores the system's.
// Not for use while another thread reads the time.
void set_wall_clock(double (*clock)());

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

// Exponentially decaying average of work per day. `avg_time` is the time of
// the last update (0: never); both it and `avg` are updated in place.
// Times in seconds, `half_life` in seconds.
void update_average(double now, double work_start_time, double work, double half_life, double& avg, double& avg_time);

bool quern_is_finite(double x);

// Standard normal deviate (Box-Muller on rand()); every second call returns
// the value cached by the call before.
double rand_normal();

// Ends the process with abort().
[[noreturn]] void quern_crash();

// Appends `s` unless `v` already holds an equal string.
void push_unique(std::string s, std::vector<std::string>& v);

// Reads the whole file into a new heap buffer with a NUL behind the data;
// the caller frees `buf` with free(). With a nonzero `max_len`, a longer
// file gives only its first (or, with `tail`, its last) max_len bytes.
// 0; ERR_NOT_FOUND, ERR_FOPEN or ERR_MALLOC.
int read_file_malloc(const char* path, char*& buf, unsigned long max_len = 0, bool tail = false);

// The same into `s` (emptied first), cut at the first NUL byte.
int read_file_string(const char* path, std::string& s, unsigned long max_len = 0, bool tail = false);

// Waits, trying once a second, until "<dir>/lockfile" can be locked, for up
// to `timeout` seconds of the monotonic clock. 0 when locked (the lock is kept for the life of the
// process); ERR_ALREADY_RUNNING while another process holds it; ERR_OPEN.
int wait_client_mutex(const char* dir, double timeout);

#endif
