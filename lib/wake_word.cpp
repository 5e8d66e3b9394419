// See wake_word.h.
#include "lib/wake_word.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "lib/clock.h"

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the futex works on the counter's own int");

namespace {

int* futex_address(const WAKE_WORD& word) {
    return reinterpret_cast<int*>(const_cast<std::atomic<int>*>(&word.count));
}

}  // namespace

int wake_word_count(const WAKE_WORD& word) {
    return word.count.load(std::memory_order_acquire);
}

void wake_word_raise(WAKE_WORD& word) {
    word.count.fetch_add(1, std::memory_order_acq_rel);
    syscall(SYS_futex, futex_address(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool sleep_until_raised(double deadline, const WAKE_WORD& word, int seen) {
    if (!(deadline > 0)) return wake_word_count(word) != seen;
    const struct timespec ts = deadline_timespec(deadline);
    for (;;) {
        if (wake_word_count(word) != seen) return true;
        // An absolute deadline on the monotonic clock (FUTEX_WAIT_BITSET
        // without FUTEX_CLOCK_REALTIME), so that a cut-short wait is resumed
        // to the same end without reading the clock.
        long rc = syscall(SYS_futex, futex_address(word), FUTEX_WAIT_BITSET_PRIVATE, seen, &ts, nullptr,
                          FUTEX_BITSET_MATCH_ANY);
        if (rc == 0 || errno == EAGAIN || errno == EINTR) continue;
        if (errno == ETIMEDOUT) return wake_word_count(word) != seen;
        // No futex here (never on Linux): the plain sleep, without the wake.
        quern_sleep_until(deadline);
        return wake_word_count(word) != seen;
    }
}
