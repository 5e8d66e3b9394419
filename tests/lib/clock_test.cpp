// Wall and monotonic clock, the sleeps on the monotonic one, CPU time.
#include "lib/clock.h"

#include <gtest/gtest.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<int> signals_seen{0};
void count_signal(int) {
    signals_seen++;
}

// Sends SIGUSR1 to the constructing thread every 30 ms while it lives. The
// handler has no SA_RESTART: every signal cuts the current sleep.
class SignalPinger {
public:
    SignalPinger() {
        struct sigaction sa = {};
        sa.sa_handler = count_signal;
        sigemptyset(&sa.sa_mask);
        ok_ = sigaction(SIGUSR1, &sa, &old_) == 0;
        signals_seen = 0;
        pthread_t sleeper = pthread_self();
        pinger_ = std::thread([this, sleeper] {
            while (!done_) {
                pthread_kill(sleeper, SIGUSR1);
                usleep(30000);
            }
        });
    }
    ~SignalPinger() {
        done_ = true;
        pinger_.join();
        sigaction(SIGUSR1, &old_, nullptr);
    }
    bool ok() const { return ok_; }

private:
    struct sigaction old_;
    bool ok_ = false;
    std::atomic<bool> done_{false};
    std::thread pinger_;
};

TEST(QuernSleep, ContinuesAfterSignalsInterruptIt) {
    double elapsed = 0;
    {
        SignalPinger pinger;
        ASSERT_TRUE(pinger.ok());
        double start = dtime();
        quern_sleep(0.4);
        elapsed = dtime() - start;
    }
    EXPECT_GE(signals_seen.load(), 3);
    EXPECT_GE(elapsed, 0.4 - 0.011);  // may end up to 10 ms early
}

// The wall clock as a test sets it: the real time, moved by `wall_step`
// seconds from the second reading on (as an administrator or a time daemon
// setting the clock while the sleep runs).
std::atomic<double> wall_step{0};
std::atomic<int> wall_readings{0};
double stepped_wall_clock();
const CLOCK_CALLS STEPPED_CLOCK = {stepped_wall_clock};
double stepped_wall_clock() {
    set_clock_calls(nullptr);
    double now = dtime();
    set_clock_calls(&STEPPED_CLOCK);
    return wall_readings++ == 0 ? now : now + wall_step.load();
}

TEST(ClockCalls, ReplaceTheWallClockAndNullRestoresTheSystems) {
    // A wall clock three days and a bit after the epoch: the day's start
    // follows it, the monotonic clock does not.
    static const CLOCK_CALLS fixed = {[] { return 3 * SECONDS_PER_DAY + 5.25; }};
    double monotonic_before = dtime_monotonic();
    set_clock_calls(&fixed);
    double wall = dtime();
    double day = dday();
    double monotonic = dtime_monotonic();
    set_clock_calls(nullptr);
    EXPECT_EQ(3 * SECONDS_PER_DAY + 5.25, wall) << "dtime through the table";
    EXPECT_EQ(3 * SECONDS_PER_DAY, day) << "dday through the table";
    EXPECT_GE(monotonic, monotonic_before) << "monotonic clock untouched";
    EXPECT_LT(monotonic - monotonic_before, 5) << "monotonic clock untouched";
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    EXPECT_NEAR(tv.tv_sec + tv.tv_usec / 1e6, dtime(), 5) << "after set_clock_calls(nullptr)";
}

TEST(QuernSleep, LastsItsLengthWhenTheWallClockSteps) {
    // A step back once made a 1 s sleep last 11 s; a step forward ends it at
    // once. Both are measured on the monotonic clock.
    for (double step : {-10.0, 10.0, 3600.0}) {
        wall_step = step;
        wall_readings = 0;
        set_clock_calls(&STEPPED_CLOCK);
        double start = dtime_monotonic();
        quern_sleep(0.3);
        double elapsed = dtime_monotonic() - start;
        set_clock_calls(nullptr);
        EXPECT_GE(elapsed, 0.3 - 0.011) << "step " << step;
        EXPECT_LT(elapsed, 0.8) << "step " << step;
    }
}

TEST(QuernSleepUntil, ReachesItsDeadlineThroughSignals) {
    double deadline = dtime_monotonic() + 0.4;
    double end = 0;
    {
        SignalPinger pinger;
        ASSERT_TRUE(pinger.ok());
        quern_sleep_until(deadline);
        end = dtime_monotonic();
    }
    EXPECT_GE(signals_seen.load(), 3);
    EXPECT_GE(end, deadline);  // never early
    // A sleep started afresh after each cut would not end while the pings
    // go on; a late end here is only the machine's load.
    EXPECT_LT(end, deadline + 2.0);
}

TEST(QuernSleepUntil, DeadlineThatIsNoTimeToWaitReturnsAtOnce) {
    double start = dtime_monotonic();
    for (double deadline : {start - 1, 0.0, -5.0, std::nan("")}) quern_sleep_until(deadline);
    EXPECT_LT(dtime_monotonic() - start, 0.05);
}

void ignore_signal(int) {}

// Monotonic time of the interval timer's next expiry; 0 when none runs.
double next_timer_tick() {
    struct itimerval t;
    if (getitimer(ITIMER_REAL, &t) != 0) return 0;
    double to_next = t.it_value.tv_sec + t.it_value.tv_usec / 1e6;
    return to_next > 0 ? dtime_monotonic() + to_next : 0;
}

TEST(DeadlineAtTimerTick, StaysWithoutAnIntervalTimer) {
    struct itimerval off = {{0, 0}, {0, 0}};
    ASSERT_EQ(0, setitimer(ITIMER_REAL, &off, nullptr));
    double now = dtime_monotonic();
    for (double d : {now - 1, now, now + 0.37, now + 1.0, 0.0}) EXPECT_EQ(d, deadline_at_timer_tick(d)) << d - now;
}

TEST(DeadlineAtTimerTick, MovesOntoTheNearestTickOfTheTimer) {
    struct sigaction sa = {}, old;
    sa.sa_handler = ignore_signal;  // a handler: an ignored signal would not rearm the timer
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old));
    const double interval = 0.1;
    struct itimerval on = {{0, 100000}, {0, 100000}};
    ASSERT_EQ(0, setitimer(ITIMER_REAL, &on, nullptr));
    struct Case {
        double ticks_ahead;  // deadline: the next tick plus this many intervals
        double tick_taken;   // expected: the next tick plus this many
    };
    const Case cases[] = {
        {0.0, 0.0},   // on a tick: stays (just before it)
        {0.3, 0.0},   // moved back
        {0.7, 1.0},   // moved ahead
        {9.2, 9.0},   // a second away
        {10.6, 11.0},
        {-0.3, 0.0},  // between now and the next tick: that tick
    };
    for (const Case& c : cases) {
        double next = next_timer_tick();
        ASSERT_GT(next, 0);
        double deadline = next + c.ticks_ahead * interval;
        double now = dtime_monotonic();
        double moved = deadline_at_timer_tick(deadline);
        // A few milliseconds for a thread the machine's load holds up.
        EXPECT_NEAR(next + c.tick_taken * interval, moved, 0.005) << c.ticks_ahead;
        EXPECT_LE(moved, next + c.tick_taken * interval) << c.ticks_ahead;
        EXPECT_GE(moved, now) << c.ticks_ahead;
    }
    // A deadline long past has no tick near it; one that is not a number
    // stays one (the sleep returns at once).
    double past = dtime_monotonic() - 10;
    EXPECT_EQ(past, deadline_at_timer_tick(past));
    EXPECT_TRUE(std::isnan(deadline_at_timer_tick(std::nan(""))));
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
}

TEST(QuernSleep, NonPositiveDurationReturnsAtOnce) {
    double start = dtime();
    quern_sleep(0);
    quern_sleep(-5);
    EXPECT_LT(dtime() - start, 0.05);
}

TEST(Dtime, DayStartIsMidnightUtc) {
    double day = dday();
    double now = dtime();
    EXPECT_EQ(fmod(day, 86400), 0);
    EXPECT_LE(day, now);
    EXPECT_GT(day + 86400, now);
}

TEST(CpuTime, GrowsWithWork) {
    double before, after;
    ASSERT_EQ(quern_calling_thread_cpu_time(before), 0);
    volatile double x = 0;
    double start = dtime();
    while (dtime() - start < 0.05) x = x + 1;
    ASSERT_EQ(quern_calling_thread_cpu_time(after), 0);
    EXPECT_GT(after, before);
}

}  // namespace
