// The process's log files and its behaviour on fatal signals.
//
// diagnostics_init reopens stderr (and, if asked, stdout) onto files in the
// slot directory, optionally archiving the previous file, installs handlers
// for the fatal signals, and for client applications picks three settings
// out of init_data.xml (client directory, symbol store, HTTP proxy). Fatal
// signals end the process with a crash report and the status
// EXIT_FATAL_SIGNAL (lib/exit_status.h).
//
// The state is process-wide. Initialization runs on the main thread before
// other threads exist; a signal handler touches only stderr's descriptor and
// the exit code. quern_trace may be called from any thread (it serializes
// its callers). Redirected streams stay redirected for the life of the
// process; quern_finish_diag only lets the module be initialized again.
#ifndef QUERN_LIB_DIAGNOSTICS_H
#define QUERN_LIB_DIAGNOSTICS_H

#include "lib/exit_status.h"

// Flag bits of diagnostics_init. 0x0001, 0x0002, 0x0004 and 0x0800 are kept
// with the others but change nothing here.
constexpr int DIAG_ARCHIVE_STDERR = 0x0008;  // copy stderr log to its archive first
constexpr int DIAG_ARCHIVE_STDOUT = 0x0010;
constexpr int DIAG_REDIRECT_STDERR = 0x0020;            // append, unbuffered
constexpr int DIAG_REDIRECT_STDOUT = 0x0040;            // append
constexpr int DIAG_REDIRECT_STDERR_OVERWRITE = 0x0080;  // truncate, unbuffered
constexpr int DIAG_REDIRECT_STDOUT_OVERWRITE = 0x0100;  // truncate
constexpr int DIAG_TRACE_TO_STDERR = 0x0200;
constexpr int DIAG_TRACE_TO_STDOUT = 0x0400;
constexpr int DIAG_READ_INIT_DATA = 0x1000;    // scan init_data.xml
constexpr int DIAG_PER_USER_LOG_DIR = 0x2000;  // logs under $HOME, not the slot

// stderr appended to stderr.txt, traces to stderr, plus the three low bits.
constexpr int DIAG_DEFAULT_FLAGS = 0x227;

// Default rotation threshold of each log file, bytes.
constexpr double DIAG_MAX_LOG_FILE_SIZE = 2097152;

typedef void (*QUERN_SIGNAL_HANDLER)(int);

// diagnostics_init(flags | DIAG_READ_INIT_DATA, "stdout", "stderr").
int quern_init_diagnostics(int flags);
// diagnostics_init(flags | DIAG_READ_INIT_DATA, "stdoutgfx", "stderrgfx").
int quern_init_graphics_diagnostics(int flags);

// Sets up the log files "<prefix>.txt" (archives "<prefix>.old") and the
// signal handlers. Returns 0; ERR_INVALID_PARAM when already initialized or
// when both the append and overwrite form of one redirection are asked for
// (the module counts as initialized all the same); ERR_FOPEN when a log
// file cannot be opened, in which case the later steps are not taken.
int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix);

// Mark the module as not initialized; the files stay open. Return 0.
int quern_finish_diag();
int diagnostics_finish();

// quern_catch_signal for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS and
// SIGPIPE. Return 0. diagnostics_thread_init is the same for a new thread.
int quern_install_signal_handlers();
int diagnostics_thread_init();

// Replace only the handler of `sig`, keeping its mask and flags. A signal
// that is being ignored stays ignored unless the _force form is used.
void quern_set_signal_handler(int sig, QUERN_SIGNAL_HANDLER handler);
void quern_set_signal_handler_force(int sig, QUERN_SIGNAL_HANDLER handler);

// The handler: writes one line naming the signal to stderr; SIGHUP and
// SIGPIPE then return, every other signal ends the process after the crash
// report with the signal exit code, without exit handlers or flushing.
void quern_catch_signal(int sig);

// Writes the crash report (executable, runtime version, machine, operating
// system, stack frames) to stderr. Safe inside a signal handler.
void PrintBacktrace();

void set_signal_exit_code(int code);

// Ends the process with abort().
[[noreturn]] void quern_crash();

// "[<local time>] TRACE: <message>\n" to stderr and/or stdout, as the trace
// flags say; nothing without them. Messages are cut to 4095 bytes.
void quern_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Informational hook of the exit path and the timer thread; discards its
// message.
void quern_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Archives and truncates a redirected (append-mode) log file once what was
// counted into it exceeds its threshold; stderr first, then stdout.
// Returns 0, or ERR_FOPEN when a stream is missing or cannot be reopened.
int diagnostics_cycle_logs();

// A nonzero argument replaces that file's rotation threshold (bytes).
void diagnostics_set_max_file_sizes(int stdout_max, int stderr_max);

bool diagnostics_is_initialized();
int diagnostics_is_flag_set(int bits);  // flags & bits
const char* diagnostics_get_quern_dir();
const char* diagnostics_get_quern_install_dir();  // always empty here
const char* diagnostics_get_symstore();
const char* diagnostics_get_proxy();  // "host:port" when a proxy is in use
bool diagnostics_is_proxy_enabled();
// Stores `symstore` (cut to 255 characters) only while none is stored.
// Returns 0 either way.
int diagnostics_set_symstore(const char* symstore);
void diagnostics_set_aborted_via_gui();
bool diagnostics_is_aborted_via_gui();
int diagnostics_trace_to_debugger();  // no debugger channel here: 0

#endif
