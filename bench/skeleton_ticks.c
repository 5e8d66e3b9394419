/* See skeleton_ticks.h. */
#define _GNU_SOURCE
#include "skeleton_ticks.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

/* Period of the timer and of the ticking thread, microseconds. */
#define TICK_USEC 100000L

/* Written by the signal handler, so it has the one integer type that C lets a handler store to;
   volatile keeps the stores from being dropped. */
static volatile sig_atomic_t ticks_seen;

static void on_alarm(int sig) {
    (void)sig;
    ticks_seen++;
}

static void* ticking_thread(void* arg) {
    (void)arg;
    /* The timer's signal belongs to the main thread, as in the runtime. */
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, NULL);
    /* 100000 us times 1000 is 100000000 ns, which stays under the limit of one second that tv_nsec
       must keep. */
    struct timespec tick = {0, TICK_USEC * 1000L};
    for (;;) nanosleep(&tick, NULL);
    return NULL;
}

int skeleton_start_ticks(void) {
    pthread_t thread;
    int rc = pthread_create(&thread, NULL, ticking_thread, NULL);
    if (rc) return rc;
    pthread_detach(thread);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_alarm;
    /* SA_RESTART lets a blocking read resume after a tick. It does not cover clock_nanosleep,
       which skeleton_sleep_one_second therefore repeats itself. */
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGALRM, &sa, NULL)) return errno;

    struct itimerval value;
    value.it_value.tv_sec = 0;
    value.it_value.tv_usec = TICK_USEC;
    value.it_interval = value.it_value;
    if (setitimer(ITIMER_REAL, &value, NULL)) return errno;
    return 0;
}

void skeleton_sleep_one_second(void) {
    static struct timespec deadline;
    /* All zeros means no origin yet. If the first call comes at 100.3 s, the deadlines are 101.3,
       102.3 and so on, however long the work between calls took. */
    if (deadline.tv_sec == 0 && deadline.tv_nsec == 0) clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 1;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, NULL) == EINTR) {
    }
}
