#include "lib/util.h"

#include <gtest/gtest.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "lib/error_numbers.h"
#include "lib/file_lock.h"
#include "tests/lib/scratch_dir.h"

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
double stepped_wall_clock() {
    set_wall_clock(nullptr);
    double now = dtime();
    set_wall_clock(stepped_wall_clock);
    return wall_readings++ == 0 ? now : now + wall_step.load();
}

TEST(QuernSleep, LastsItsLengthWhenTheWallClockSteps) {
    // A step back once made a 1 s sleep last 11 s; a step forward ends it at
    // once. Both are measured on the monotonic clock.
    for (double step : {-10.0, 10.0, 3600.0}) {
        wall_step = step;
        wall_readings = 0;
        set_wall_clock(stepped_wall_clock);
        double start = dtime_monotonic();
        quern_sleep(0.3);
        double elapsed = dtime_monotonic() - start;
        set_wall_clock(nullptr);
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

TEST(UpdateAverage, Cases) {
    const double DAY = 86400;
    struct Case {
        const char* what;
        double now, work_start, work, half_life, avg, avg_time;
        double want_avg;
    };
    const Case cases[] = {
        {"first update with no work leaves avg", 1000, 0, 0, DAY, 7, 0, 7},
        {"first update: work per day since start", DAY, 0, 10, DAY, 0, 0, 10},
        {"one half-life halves the old average", 2 * DAY, 0, 0, DAY, 8, DAY, 4},
        {"one half-life: half the new work per day is added", 2 * DAY, 0, 10, DAY, 8, DAY, 4 + 0.5 * 10},
        {"no time passed: limit term", DAY, 0, 1, DAY, 2, DAY, 2 + 0.6931471805599453},
        {"clock went back: counts as no time", DAY, 0, 1, DAY, 2, 2 * DAY, 2 + 0.6931471805599453},
    };
    for (const Case& c : cases) {
        double avg = c.avg, avg_time = c.avg_time;
        update_average(c.now, c.work_start, c.work, c.half_life, avg, avg_time);
        EXPECT_NEAR(avg, c.want_avg, 1e-9) << c.what;
        EXPECT_EQ(avg_time, c.now) << c.what;
    }
}

TEST(RandNormal, EverySecondCallReturnsTheCachedValue) {
    srand(12345);
    double u1 = rand() / 2147483647.0;
    double u2 = rand() / 2147483647.0;
    int third = rand();
    double r = sqrt(-2 * log(u1));

    srand(12345);
    EXPECT_DOUBLE_EQ(rand_normal(), r * cos(u2 * 6.2831852));
    EXPECT_DOUBLE_EQ(rand_normal(), r * sin(u2 * 6.2831852));
    // The cached call drew nothing from the generator.
    EXPECT_EQ(rand(), third);
}

TEST(Numbers, FiniteAndPushUnique) {
    EXPECT_TRUE(quern_is_finite(1.5));
    EXPECT_FALSE(quern_is_finite(INFINITY));
    EXPECT_FALSE(quern_is_finite(NAN));

    std::vector<std::string> v;
    push_unique("a", v);
    push_unique("b", v);
    push_unique("a", v);
    EXPECT_EQ(v, (std::vector<std::string>{"a", "b"}));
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

class ReadFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch.ok());
        for (int i = 0; i < 100; i++) hundred += static_cast<char>('A' + i % 26);
        hundred_path = scratch.write("hundred", hundred);
    }
    ScratchDir scratch;
    std::string hundred;
    std::string hundred_path;
};

TEST_F(ReadFileTest, HeadAndTailLimits) {
    struct Case {
        unsigned long max_len;
        bool tail;
        std::string want;
    };
    const Case cases[] = {
        {10, true, hundred.substr(90)}, {10, false, hundred.substr(0, 10)}, {0, true, hundred},  // no limit
        {100, true, hundred},    // limit equal to the size
        {1000, false, hundred},  // limit above the size
    };
    for (const Case& c : cases) {
        std::string s = "stale";
        EXPECT_EQ(read_file_string(hundred_path.c_str(), s, c.max_len, c.tail), 0);
        EXPECT_EQ(s, c.want) << c.max_len << (c.tail ? " tail" : " head");
    }
}

TEST_F(ReadFileTest, TextEndsAtFirstNulByte) {
    std::string p = scratch.write("nul", std::string("abc\0def", 7));
    std::string s;
    EXPECT_EQ(read_file_string(p.c_str(), s), 0);
    EXPECT_EQ(s, "abc");

    char* buf = nullptr;
    ASSERT_EQ(read_file_malloc(p.c_str(), buf), 0);
    EXPECT_EQ(memcmp(buf, "abc\0def\0", 8), 0);  // all bytes, then a NUL
    free(buf);
}

TEST_F(ReadFileTest, MissingFileIsNotFoundAndEmptiesString) {
    std::string s = "stale";
    EXPECT_EQ(read_file_string((scratch / "missing").c_str(), s), ERR_NOT_FOUND);
    EXPECT_EQ(s, "");
}

// A child process that tries to lock `path` and, if it got the lock, holds
// it until release() or destruction.
class LockHolder {
public:
    explicit LockHolder(const std::string& path) {
        int ready[2], release[2];
        if (pipe(ready) || pipe(release)) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(release[1]);
            FILE_LOCK lock;
            char ok = lock.lock(path.c_str()) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            char c;
            (void)!read(release[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        char ok = 'n';
        (void)!read(ready[0], &ok, 1);
        close(ready[0]);
        release_fd_ = release[1];
        locked_ = ok == 'y';
    }
    ~LockHolder() { release(); }
    bool locked() const { return locked_; }
    void release() {
        if (release_fd_ >= 0) close(release_fd_);
        release_fd_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool locked_ = false;
};

TEST(WaitClientMutex, BusyThenFreeAndPerDirectory) {
    ScratchDir busy_dir, free_dir;
    ASSERT_TRUE(busy_dir.ok() && free_dir.ok());
    LockHolder holder(busy_dir / "lockfile");
    ASSERT_TRUE(holder.locked());

    double start = dtime();
    EXPECT_EQ(wait_client_mutex(busy_dir.path().c_str(), 0), ERR_ALREADY_RUNNING);
    EXPECT_GE(dtime() - start, 0.99);  // one attempt, one 1-second pause

    // A wait on another directory locks that directory's file, not the one
    // whose descriptor the failed attempt kept open.
    EXPECT_EQ(wait_client_mutex(free_dir.path().c_str(), 0), 0);
    LockHolder second(free_dir / "lockfile");
    EXPECT_FALSE(second.locked()) << "the free directory's lock file must be ours";
}

}  // namespace
