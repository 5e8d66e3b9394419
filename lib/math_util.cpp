// Decaying average, finiteness, normal deviates.
#include "lib/math_util.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>

#include "lib/clock.h"

namespace {

constexpr double LN2 = 0.6931471805599453;

}  // namespace

// A zero avg_time means no average yet. Otherwise the old value halves every half_life and the new
// work enters as a per-day rate: avg 10, work 20, one day elapsed and a one-day half-life give 5 +
// 0.5 * 20 = 15.
void update_average(double now, double work_start_time, double work, double half_life, double& avg, double& avg_time) {
    if (avg_time) {
        double diff = std::max(0.0, now - avg_time);
        double weight = exp(-diff * LN2 / half_life);
        avg *= weight;
        // For small diff, 1 - weight approaches diff * LN2 / half_life, so diff cancels out; this
        // also avoids dividing by a zero diff.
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

// Box-Muller transform: two uniform draws yield two normal deviates (mean 0, variance 1), the
// second kept for the next call.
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
