// The application's interface to the QUERN client.
//
// One process uses it once: quern_init_options() (or quern_init()) at start
// takes the slot's lock file, reads init_data.xml into `aid`, attaches the
// client's shared memory unless the process runs standalone, and starts the
// timer thread, which from then on reads the client's messages every 0.1 s
// and records its requests in `quern_status`. The application polls that
// record, reports its progress, and leaves through quern_finish() or
// quern_temporary_exit(); nothing else ends the task cleanly.
//
// Ownership: the runtime owns `aid`, the shared-memory attachment and the
// status record; callers get copies (quern_get_init_data, quern_get_status).
//
// Threads: every function here is called from the application's main
// (worker) thread unless its comment says otherwise. The globals marked
// "shared" are also read or written by the timer thread; they are atomics,
// or (quern_status) plain words that the runtime reads and writes whole.
#ifndef QUERN_RUNTIME_QUERN_API_H
#define QUERN_RUNTIME_QUERN_API_H

#include <atomic>
#include <string>

#include "lib/file_lock.h"
#include "lib/wake_word.h"
#include "runtime/app_init_data.h"
#include "runtime/app_ipc.h"

// The options an application passes at start; int flags, 0 false.
struct QUERN_OPTIONS {
    int main_program;            // takes the lock file, writes the finish marker
    int check_heartbeat;         // watch for a dead client; forced off when standalone
    int handle_process_control;  // obey suspend, resume, quit and abort
    int send_status_msgs;        // the timer thread sends the periodic status itself
    int direct_process_action;   // the runtime ends or holds the process itself
    int multi_process;           // at exit, kill every descendant process
};

// The client's requests as the timer thread last saw them. Plain words so
// that callers can copy and print them; the process-wide `quern_status` is
// written by the timer thread with whole-word atomic stores and copied out
// field by field by quern_get_status().
struct QUERN_STATUS {
    int no_heartbeat;             // the client is considered dead
    int suspended;                // the client asked us to suspend
    int quit_request;             // quit now, the task is restarted later
    int reread_init_data_file;    // reread init_data.xml; the application clears it
    int abort_request;            // abort the task
    double working_set_size;      // bytes, as the client measured
    double max_working_set_size;  // bytes
    int network_suspended;        // the client has suspended network activity
};

// An upload result the client reported: logical file name and its code.
struct UPLOAD_FILE_STATUS {
    std::string name;
    int status;
};

// ---- Process-wide state --------------------------------------------------

extern QUERN_OPTIONS options;           // copy of the application's options
extern APP_INIT_DATA aid;               // init_data.xml as read at start / on reread
extern bool standalone;                 // no client: no init data or no shared memory
extern APP_CLIENT_SHM* app_client_shm;  // the attached segment, or null; owned
extern QUERN_STATUS quern_status;       // shared; see QUERN_STATUS
extern FILE_LOCK file_lock;             // the lock on "quern_lockfile"

extern std::atomic<double> fraction_done;             // shared; -1 after start, 1 at finish
extern double initial_wu_cpu_time;                    // seconds of earlier runs
extern std::atomic<double> last_checkpoint_cpu_time;  // shared; seconds
extern std::atomic<double> last_wu_cpu_time;          // shared; seconds
extern std::atomic<int> time_until_checkpoint;        // shared; seconds
extern int app_min_checkpoint_period;                 // seconds; 0 unless set
extern std::atomic<int> heartbeat_giveup_count;       // shared; tick of the heartbeat deadline
extern std::atomic<int> interrupt_count;              // shared; timer ticks of 0.1 s
extern std::atomic<int> running_interrupt_count;      // shared; ticks while not suspended
extern std::atomic<bool> finishing;                   // shared; set by quern_finish
extern std::atomic<bool> quern_disable_timer_thread;  // shared; the timer only sleeps
// Shared: raised by the timer thread each time it has recorded a suspend,
// resume, quit or abort in `quern_status`, so that a main loop asleep on it
// (sleep_until_raised) acts on the request at once, not at its next turn.
extern WAKE_WORD quern_control_wake;

// Whole-word access to the fields of `quern_status`, which the timer thread
// writes and the application reads (and clears reread_init_data_file)
// without a lock. Any thread.
inline int quern_status_get(const int& field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
inline void quern_status_set(int& field, int value) {
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}
inline double quern_status_get(const double& field) {
    double v;
    __atomic_load(&field, &v, __ATOMIC_RELAXED);
    return v;
}
inline void quern_status_set(double& field, double value) {
    __atomic_store(&field, &value, __ATOMIC_RELAXED);
}

// Marker text by which the interface version can be found in the file.
extern const char* api_version;

// ---- Start-up and exits ----------------------------------------------------

// Start-up: quern_init_options_general(), then the timer thread, the
// SIGALRM handler and the 0.1 s interval timer. Returns 0 or the first
// failure's code.
int quern_init_options(QUERN_OPTIONS* opt);
// The part of the start-up before the timer thread.
int quern_init_options_general(QUERN_OPTIONS& opt);
// Start-up with the default options (everything but multi_process on).
int quern_init();

// (Re)reads "init_data.xml" into `aid`; 0, ERR_FOPEN when missing, or the
// parser's code. Does not change `standalone`.
int quern_parse_init_data_file();
// Deep copies of `aid`; return 0.
int quern_get_init_data_p(APP_INIT_DATA* out);
int quern_get_init_data(APP_INIT_DATA& out);
bool quern_is_standalone();
// Copies `quern_status` into *out; returns 0.
int quern_get_status(QUERN_STATUS* out);

// Asks the client to restart the task after `delay` seconds: writes the
// "quern_temporary_exit" marker (delay; reason if given; "notice" if the
// reason is a notice) and exits with 0. Returns ERR_FOPEN, and the process
// goes on, only when the marker cannot be created.
int quern_temporary_exit(int delay, const char* reason = nullptr, bool is_notice = false);
// Ends the task with `status` after 2 s for the timer thread's last
// messages; the main program leaves "quern_finish_called" for status 0.
[[noreturn]] void quern_finish(int status);
// Final clean-up (lock file, descendants, diagnostics) and immediate exit
// without exit handlers.
[[noreturn]] void quern_exit(int status);

// The runtime's log prefix, "HH:MM:SS (pid):", into buf of `len` bytes.
char* quern_msg_prefix(char* buf, int len);

// Lower bound for the checkpoint period in seconds; returns 0.
int quern_set_min_checkpoint_period(int seconds);
// Network byte totals reported to the client by the periodic status.
void quern_network_usage(double sent, double received);
// CPU time of the task at the last measurement, seconds; returns 0.
int quern_wu_cpu_time(double& out);
// User plus system CPU time of this process, seconds.
double quern_worker_thread_cpu_time();

// ---- Status reports --------------------------------------------------------

// Sends a status message on the app_status channel. 0 when the channel
// took it (or standalone), ERR_WRITE while the previous one is unread.
int quern_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done, int other_pid,
                                double bytes_sent, double bytes_received);
int quern_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
int quern_fraction_done(double f);
double quern_get_fraction_done();
// Seconds of 0.1 s ticks counted while not suspended.
double quern_elapsed_time();

// ---- Checkpoints and critical sections -------------------------------------

// 1 when the checkpoint countdown has run out; the caller is then inside a
// critical section and must call quern_checkpoint_completed(), or
// quern_checkpoint_skipped() when it could not write its checkpoint.
int quern_time_to_checkpoint();
int quern_checkpoint_completed();
// Leaves the critical section of a granted checkpoint that was not written
// (its file could not be, say): the client hears of no checkpoint (the last
// checkpoint CPU time stays), and the next one is granted a whole period
// later, not at once, so a full disk is not tried every second. 0.
int quern_checkpoint_skipped();
// Quit, abort and (with direct_process_action) suspend requests that arrive
// inside a critical section take effect when the outermost one ends.
void quern_begin_critical_section();
void quern_end_critical_section();

// ---- Trickles, uploads, network --------------------------------------------

// Writes "trickle_up.xml" (durably) and announces it to the client; 0,
// ERR_FOPEN, ERR_WRITE. While the client has not yet taken the last message
// (the file is still there) nothing is written and the result is ERR_RETRY:
// the message was not sent, the caller tries again later.
int quern_send_trickle_up(const char* variety, const char* text);
// Name of the first trickle-down file in the slot, into buf (len bytes).
bool quern_receive_trickle_down(char* buf, int len);
// Requests the upload of a logical file; 0, the resolver's code, ERR_FOPEN.
int quern_upload_file(const std::string& name);
// Result code the client reported for the upload, or ERR_NOT_FOUND.
int quern_upload_status(const std::string& name);
void quern_need_network();
int quern_network_poll();  // 1 while waiting for the client's "network available"
void quern_network_done();

// `fn` is called once a second on the timer thread.
void quern_register_timer_callback(void (*fn)());

// Announcements passed to the client (graphics_info channel); at most 255
// characters are kept. Nothing happens in standalone mode.
void quern_web_graphics_url(const char* url);
void quern_remote_desktop_addr(const char* addr);

#endif
