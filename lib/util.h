// For applications built against earlier packages only: what this header
// once held now lives in a header of its own, one concept each, and this one
// brings them all. Nothing in the tree includes it; new code names the
// header it needs:
//   lib/clock.h       the wall and monotonic clocks, sleeps, deadlines
//   lib/math_util.h   update_average, quern_is_finite, rand_normal
//   lib/str_util.h    push_unique
//   lib/filesys.h     read_file_malloc, read_file_string
//   lib/file_lock.h   wait_client_mutex
//   lib/diagnostics.h quern_crash
#ifndef QUERN_LIB_UTIL_H
#define QUERN_LIB_UTIL_H

#include "lib/clock.h"
#include "lib/diagnostics.h"
#include "lib/file_lock.h"
#include "lib/filesys.h"
#include "lib/math_util.h"
#include "lib/str_util.h"

#endif
