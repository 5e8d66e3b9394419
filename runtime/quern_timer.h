// The runtime's timer thread: its control from the start-up and exit code.
//
// The timer thread wakes every 0.1 s, reads the client's heartbeat, control
// and trickle-down channels and records the client's requests in
// `quern_status`; once a second it counts down the checkpoint timer, tests
// whether the client is alive and passes pending notices to the client.
// The worker (main) thread takes the interval timer's SIGALRM; the timer
// thread blocks that signal. Each suspend, resume, quit or abort it records
// also raises `quern_control_wake` (quern_api.h), which ends a main loop's
// sleep on it.
//
// Only the runtime's own files call these; applications use quern_api.h.
#ifndef QUERN_RUNTIME_QUERN_TIMER_H
#define QUERN_RUNTIME_QUERN_TIMER_H

struct APP_INIT_DATA;

// One tick of the interval timer and of the timer thread, microseconds.
constexpr int TIMER_TICK_USEC = 100000;
// Timer ticks without a heartbeat after which a client that
// gave no pid counts as dead: 30 s.
constexpr int HEARTBEAT_LIMIT_TICKS = 300;
// Checkpoint period, seconds, when neither the application nor the init
// data sets one.
constexpr int DEFAULT_CHECKPOINT_PERIOD = 300;

// Records the calling thread as the worker thread and starts the timer
// thread on a 32 KiB stack. 0, or pthread_create's error number.
int start_timer_thread();
// SIGALRM handler on the worker thread: ends the process when the timer
// thread asked for it, and (with direct_process_action) holds a suspended
// worker still outside critical sections.
void worker_signal_handler(int);
// Called on the timer thread: asks the worker thread to end the process
// with `status` at its next SIGALRM, then ends the timer thread.
[[noreturn]] void exit_from_timer_thread(int status);

// Restarts the checkpoint countdown: the larger of the application's
// minimum period and the init data's checkpoint_period, 300 s if both are 0.
void restart_checkpoint_countdown();
// Takes the init-data values the timer thread reads (client_pid, the
// fraction-done range) after `ai` was (re)read on the worker thread.
void timer_take_init_data(const APP_INIT_DATA& ai);

#endif
