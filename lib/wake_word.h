// WAKE_WORD: a counter that one thread raises to end another thread's sleep
// early, without waking it at any other time.
//
// The sleeper notes the count, does its work and then sleeps to a deadline
// unless the count has changed meanwhile; a raise during the sleep ends it
// at once (a futex on the counter: no descriptor, no signal). Any thread
// may raise or read the word; a word outlives every sleeper on it.
#ifndef QUERN_LIB_WAKE_WORD_H
#define QUERN_LIB_WAKE_WORD_H

#include <atomic>

struct WAKE_WORD {
    std::atomic<int> count{0};
};

// The count now, to be handed to sleep_until_raised.
int wake_word_count(const WAKE_WORD& word);

// Raises the count and wakes every thread asleep on `word`. Safe from any
// thread, not from a signal handler.
void wake_word_raise(WAKE_WORD& word);

// Sleeps until dtime_monotonic() reaches `deadline` or the count of `word`
// differs from `seen`, whichever comes first; at once when it differs
// already or the deadline has passed. A signal that cuts the sleep short
// only starts it again. True when the count ended it, false at the deadline.
bool sleep_until_raised(double deadline, const WAKE_WORD& word, int seen);

#endif
