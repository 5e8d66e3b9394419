// Small numeric helpers: a decaying average of work per day, a finiteness
// test and a normally distributed random number.
//
// update_average and quern_is_finite keep no state and may be called from
// any thread. rand_normal keeps a cached deviate without a lock (one thread
// only) and draws from the C library's rand() generator, which it shares
// with the rest of the process.
#ifndef QUERN_LIB_MATH_UTIL_H
#define QUERN_LIB_MATH_UTIL_H

// Exponentially decaying average of work per day. `avg_time` is the time of
// the last update (0: never); both it and `avg` are updated in place.
// Times in seconds, `half_life` in seconds.
void update_average(double now, double work_start_time, double work, double half_life, double& avg, double& avg_time);

bool quern_is_finite(double x);

// Standard normal deviate (Box-Muller on rand()); every second call returns
// the value cached by the call before.
double rand_normal();

#endif
