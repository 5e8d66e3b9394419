// WAKE_WORD: a raise from another thread ends a sleep at once, a count that
// changed before the sleep keeps it from starting, and nothing else (the
// deadline aside) ends it: not the interval timer's signals.
#include "lib/wake_word.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "lib/clock.h"

namespace {

void on_alarm(int) {}

// SIGALRM every `usec` on this thread, with the runtime's kind of handler.
class AlarmStorm {
public:
    explicit AlarmStorm(long usec) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = on_alarm;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGALRM, &sa, &old_);
        struct itimerval it = {{0, usec}, {0, usec}};
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    ~AlarmStorm() {
        struct itimerval off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

private:
    struct sigaction old_;
};

// True while thread `tid` of this process sleeps.
bool in_a_wait(pid_t tid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE* f = fopen(path, "re");
    if (!f) return false;
    char text[512] = "";
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    text[n] = 0;
    const char* paren = strrchr(text, ')');
    return paren && paren[1] == ' ' && paren[2] == 'S';
}

TEST(WakeWord, ARaiseEndsASleepAtOnce) {
    WAKE_WORD word;
    AlarmStorm storm(1000);
    std::atomic<pid_t> sleeper{0};
    std::thread raiser([&] {
        while (!sleeper) std::this_thread::yield();
        // Raised once the sleeper is in its wait (or after 10 s, which
        // then passes as well: the wait returns at once).
        for (double until = dtime_monotonic() + 10; dtime_monotonic() < until && !in_a_wait(sleeper);) {
            std::this_thread::yield();
        }
        wake_word_raise(word);
    });
    int seen = wake_word_count(word);
    sleeper = static_cast<pid_t>(syscall(SYS_gettid));
    const double deadline = dtime_monotonic() + 60;
    EXPECT_TRUE(sleep_until_raised(deadline, word, seen));
    EXPECT_LT(dtime_monotonic(), deadline);
    EXPECT_EQ(seen + 1, wake_word_count(word));
    raiser.join();
}

TEST(WakeWord, OnlyTheDeadlineEndsAnUnraisedSleep) {
    struct Case {
        const char* name;
        double from_now;  // the deadline, seconds from now; 0: the deadline is 0
        bool raised_before;
        bool result;
    };
    const Case cases[] = {
        {"raised before the sleep: it does not start", 60, true, true},
        {"raised before, deadline 0", 0, true, true},
        {"a deadline already passed", -1, false, false},
        {"deadline 0", 0, false, false},
        {"a short sleep through the timer's signals", 0.3, false, false},
    };
    AlarmStorm storm(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WAKE_WORD word;
        int seen = wake_word_count(word);
        if (c.raised_before) wake_word_raise(word);
        const double deadline = c.from_now == 0 ? 0 : dtime_monotonic() + c.from_now;
        EXPECT_EQ(c.result, sleep_until_raised(deadline, word, seen));
        if (!c.result && c.from_now > 0) {
            EXPECT_GE(dtime_monotonic(), deadline);
        }
    }
}

}  // namespace
