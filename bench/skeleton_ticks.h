/* The waking a supervisor on the client runtime cannot avoid: a 0.1 s
 * interval timer whose signal lands on the main thread, a second thread
 * that wakes every 0.1 s, and a main thread that wakes once a second.
 * Shared by both skeletons so that they differ only in the polling. */
#ifndef QUERN_BENCH_SKELETON_TICKS_H
#define QUERN_BENCH_SKELETON_TICKS_H

/* Starts the interval timer and the ticking thread; 0 or an errno value. */
int skeleton_start_ticks(void);

/* Sleeps until the next whole-second deadline of the monotonic clock after
 * the previous one, through any signals. The first call sets the origin. */
void skeleton_sleep_one_second(void);

#endif
