/* Skeleton (a): only the runtime's waking (see skeleton_ticks.h), nothing
 * polled. The floor for a supervisor's own CPU time. Runs until killed. */
#include <stdio.h>
#include <string.h>

#include "skeleton_ticks.h"

int main(void) {
    int rc = skeleton_start_ticks();
    if (rc) {
        fprintf(stderr, "skeleton_timer: cannot start the ticks: %s\n", strerror(rc));
        return 1;
    }
    for (;;) skeleton_sleep_one_second();
}
