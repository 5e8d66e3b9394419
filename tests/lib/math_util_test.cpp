// Decaying average, finiteness, normal deviates.
#include "lib/math_util.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

namespace {

TEST(UpdateAverage, Cases) {
    const double DAY = 86400;
    struct Case {
        const char* what;
        double now, work_start, work, half_life, avg, avg_time;
        double want_avg;
    };
    // An avg_time of 0 marks the first update. In the fourth row one half-life turns the old 8
    // into 4, and 10 units of work in one day count half, adding 5 for a result of 9. With no time
    // passed, the work is added times ln 2 per half-life in days.
    const Case cases[] = {
        {"first update with no work leaves avg", 1000, 0, 0, DAY, 7, 0, 7},
        {"first update: work per day since start", DAY, 0, 10, DAY, 0, 0, 10},
        {"one half-life halves the old average", 2 * DAY, 0, 0, DAY, 8, DAY, 4},
        {"one half-life: half the new work per day is added", 2 * DAY, 0, 10, DAY, 8, DAY, 4 + 0.5 * 10},
        {"no time passed: limit term", DAY, 0, 1, DAY, 2, DAY, 2 + 0.6931471805599453},
        {"clock went back: counts as no time", DAY, 0, 1, DAY, 2, 2 * DAY, 2 + 0.6931471805599453},
    };
    for (const Case& c : cases) {
        // The call writes both values back through its arguments, so each case works on copies.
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

    // Seeding again replays the same draws. The comparison needs rand_normal to hold no cached
    // value beforehand.
    srand(12345);
    EXPECT_DOUBLE_EQ(rand_normal(), r * cos(u2 * 6.2831852));
    EXPECT_DOUBLE_EQ(rand_normal(), r * sin(u2 * 6.2831852));
    // The cached call drew nothing from the generator.
    EXPECT_EQ(rand(), third);
}

TEST(Numbers, Finite) {
    EXPECT_TRUE(quern_is_finite(1.5));
    EXPECT_FALSE(quern_is_finite(INFINITY));
    EXPECT_FALSE(quern_is_finite(NAN));
}

}  // namespace
