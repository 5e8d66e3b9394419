/*
 * Sends the process's standard streams to log files, counts trace output so the logs can be
 * rotated, and reports fatal signals. diagnostics_init sets flags and paths first, then archives
 * the old logs, reopens the streams, installs the handlers and last scans init_data.xml.
 * quern_trace adds to the byte counters that diagnostics_cycle_logs compares with the thresholds,
 * both under trace_mutex. The crash path runs from quern_catch_signal to PrintBacktrace; it writes
 * straight to the descriptor and uses data that prepare_crash_info gathered when the handler was
 * installed.
 */
#include "lib/diagnostics.h"

#include <errno.h>
#include <execinfo.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/version.h"

static const int PATH_SIZE = 1024;
static const int SHORT_TEXT_SIZE = 256;
static const int TRACE_MESSAGE_SIZE = 4096;
static const int INIT_DATA_LINE_SIZE = 256;
static const int MAX_BACKTRACE_FRAMES = 64;

// Below $HOME, where DIAG_PER_USER_LOG_DIR puts the log files.
static const char* const PER_USER_LOG_DIR = "Library/Application Support/QUERN";
// The client's task description. The slot's file names belong to the
// runtime (runtime/slot_files.h), which this layer may not include; the
// diagnostics read this one file before the runtime parses it, so the name
// is given here once more, and must stay that of INIT_DATA_FILENAME.
static const char* const INIT_DATA_FILE = "init_data.xml";

// Module state: written by diagnostics_init on the main thread before other
// threads exist; afterwards only read, except the size counters (under
// trace_mutex) and the two values a signal handler reads.
static bool diagnostics_initialized = false;
static int flags = 0;
// Relative to the current directory unless build_paths put $HOME in front. Rotation opens the log
// again by this name, so the working directory must still be the same then.
static char stdout_log[PATH_SIZE];
static char stdout_archive[PATH_SIZE];
static char stderr_log[PATH_SIZE];
static char stderr_archive[PATH_SIZE];
static char quern_dir[PATH_SIZE];
static char quern_install_dir[PATH_SIZE];
static bool quern_proxy_enabled = false;
static char quern_proxy[SHORT_TEXT_SIZE];
static char symstore[SHORT_TEXT_SIZE];
static FILE* stderr_file = nullptr;
static FILE* stdout_file = nullptr;
// Holds the log's size when it was opened for appending plus what quern_trace printed; text that
// other code writes to stderr is not counted.
static double stderr_file_size = 0;  // bytes
static double stdout_file_size = 0;  // bytes
static double max_stderr_file_size = DIAG_MAX_LOG_FILE_SIZE;
static double max_stdout_file_size = DIAG_MAX_LOG_FILE_SIZE;
static volatile sig_atomic_t signal_exit_code = EXIT_FATAL_SIGNAL;
static bool aborted_via_gui = false;

// Keeps a trace line from being printed while diagnostics_cycle_logs reopens the same stream. The
// signal handler does not take it, since the interrupted thread may be holding it.
static std::mutex trace_mutex;

// Filled before any handler is installed, so the crash report needs no
// calls that are unsafe inside a signal handler.
static char crash_executable[PATH_SIZE];
static struct utsname crash_uname;
static bool crash_info_ready = false;

// ---------------------------------------------------------------------------
// Signal-safe output: write(2) only.

static void write_stderr(const char* s) {
    size_t n = strlen(s);
    while (n) {
        // write may take only part of the text, so the loop moves on by what was accepted; EINTR
        // means nothing was written and the call is repeated. Any other error ends the output, as
        // there is nowhere left to report it.
        ssize_t w = write(STDERR_FILENO, s, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s += w;
        n -= (size_t)w;
    }
}

// Decimal text of `v` into `buf` (at least 12 bytes).
static const char* format_int(int v, char* buf) {
    char tmp[12];
    int i = 0;
    // Negating as unsigned keeps INT_MIN defined: 0u - 2147483648u is 2147483648. For -37, u is
    // 37, tmp collects 7 then 3, and the copy backwards gives "-37". The do loop makes 0 print one
    // digit.
    unsigned int u = v < 0 ? 0u - (unsigned int)v : (unsigned int)v;
    do {
        tmp[i++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    int j = 0;
    if (v < 0) buf[j++] = '-';
    while (i) buf[j++] = tmp[--i];
    buf[j] = 0;
    return buf;
}

// set_handler calls this before quern_catch_signal goes live; later calls return at once, so it
// can be repeated for each signal.
static void prepare_crash_info() {
    if (crash_info_ready) return;
    // readlink does not terminate its result, so one byte is held back for the zero. On failure n
    // is -1 and the name becomes empty.
    ssize_t n = readlink("/proc/self/exe", crash_executable, sizeof(crash_executable) - 1);
    crash_executable[n > 0 ? n : 0] = 0;
    if (uname(&crash_uname)) memset(&crash_uname, 0, sizeof(crash_uname));
    // The first backtrace() loads the unwinder, which allocates; do it now
    // rather than inside a handler.
    void* frames[2];
    backtrace(frames, 2);
    crash_info_ready = true;
}

void PrintBacktrace() {
    const char* name = strrchr(crash_executable, '/');
    name = name ? name + 1 : crash_executable;
    write_stderr("\n========================= Crash report =========================\n");
    write_stderr("Executable: ");
    write_stderr(name);
    write_stderr("\nRuntime version: " QUERN_VERSION_STRING "\n");
    write_stderr("Machine: ");
    write_stderr(crash_uname.machine);
    write_stderr("\nOperating system: ");
    write_stderr(crash_uname.sysname);
    write_stderr(" ");
    write_stderr(crash_uname.release);
    write_stderr(" ");
    write_stderr(crash_uname.version);
    write_stderr("\n");

    void* frames[MAX_BACKTRACE_FRAMES];
    int count = backtrace(frames, MAX_BACKTRACE_FRAMES);
    char num[12];
    write_stderr("Stack frames (");
    write_stderr(format_int(count, num));
    write_stderr("):\n");
    // Writes straight to the descriptor; backtrace_symbols would return memory from malloc, which
    // a crashed process may have left unusable.
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    write_stderr("================================================================\n");
}

void quern_catch_signal(int sig) {
    bool fatal = true;
    switch (sig) {
        case SIGHUP:
            write_stderr("SIGHUP: terminal line hangup\n");
            fatal = false;
            break;
        case SIGINT:
            write_stderr("SIGINT: interrupt program\n");
            break;
        case SIGILL:
            write_stderr("SIGILL: illegal instruction\n");
            break;
        case SIGABRT:
            write_stderr("SIGABRT: abort called\n");
            break;
        case SIGBUS:
            write_stderr("SIGBUS: bus error\n");
            break;
        case SIGSEGV:
            write_stderr("SIGSEGV: segmentation violation\n");
            break;
        case SIGSYS:
            write_stderr("SIGSYS: system call given invalid argument\n");
            break;
        // After the return the interrupted write fails with EPIPE, and the program can handle that
        // as an ordinary error.
        case SIGPIPE:
            write_stderr("SIGPIPE: write on a pipe with no reader\n");
            fatal = false;
            break;
        default: {
            char num[12];
            write_stderr("unknown signal ");
            write_stderr(format_int(sig, num));
            write_stderr("\n");
            break;
        }
    }
    if (!fatal) return;
    PrintBacktrace();
    write_stderr("\nExiting...\n");
    // _exit rather than exit: exit handlers and stdio flushing could wait on a lock that the
    // interrupted thread holds.
    _exit(signal_exit_code);
}

static void set_handler(int sig, QUERN_SIGNAL_HANDLER handler, bool force) {
    // Must come before the sigaction that installs the handler, because the signal may arrive as
    // soon as it is in place.
    if (handler == quern_catch_signal) prepare_crash_info();
    struct sigaction action;
    if (sigaction(sig, nullptr, &action)) {
        fprintf(stderr, "quern_set_signal_handler: sigaction(%d) failed: %s\n", sig, strerror(errno));
        return;
    }
    // sa_handler is meaningful only without SA_SIGINFO, so the flag is tested first. An ignored
    // signal may be a choice inherited from the parent through exec, as with nohup, and is
    // respected here.
    if (!force && !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN) return;
    // A one-argument handler: the three-argument form must not stay selected.
    action.sa_flags &= ~SA_SIGINFO;
    action.sa_handler = handler;
    sigaction(sig, &action, nullptr);
}

void quern_set_signal_handler(int sig, QUERN_SIGNAL_HANDLER handler) {
    set_handler(sig, handler, false);
}

void quern_set_signal_handler_force(int sig, QUERN_SIGNAL_HANDLER handler) {
    set_handler(sig, handler, true);
}

int quern_install_signal_handlers() {
    static const int FATAL_SIGNALS[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};
    for (int sig : FATAL_SIGNALS) quern_set_signal_handler(sig, quern_catch_signal);
    return 0;
}

int diagnostics_thread_init() {
    // Handlers belong to the whole process, so a call from a new thread installs the same ones
    // again for every thread.
    return quern_install_signal_handlers();
}

void set_signal_exit_code(int code) {
    signal_exit_code = code;
}

// ---------------------------------------------------------------------------
// Initialization.

// The proxy lines of init_data.xml; a line holds at most one setting and the
// first rule that matches it wins.
static void scan_init_data() {
    FILE* f = quern_fopen(INIT_DATA_FILE, "r");
    if (!f) return;
    MIOFILE mf;
    mf.init_file(f);
    char host[SHORT_TEXT_SIZE] = "";
    int port = 0;
    char line[INIT_DATA_LINE_SIZE];
    static const char PORT_TAG[] = "<http_server_port>";
    while (mf.fgets(line, sizeof(line))) {
        if (strstr(line, "</app_init_data>")) break;
        if (parse_str(line, "<quern_dir>", quern_dir, sizeof(quern_dir))) continue;
        if (parse_str(line, "<symstore>", symstore, sizeof(symstore))) continue;
        if (strstr(line, "<use_http_proxy/>")) {
            quern_proxy_enabled = true;
            continue;
        }
        if (parse_str(line, "<http_server_name>", host, sizeof(host))) continue;
        // For <http_server_port>8080, sizeof minus the terminating zero is 18, so strtol starts at
        // the first 8. Base 0 also reads 0x1F90 as 8080 and 010 as 8.
        if (const char* p = strstr(line, PORT_TAG)) {
            // strtol sets errno on overflow but does not clear it, so an old ERANGE would reject a
            // good number. A value outside int leaves port as it was.
            errno = 0;
            long value = strtol(p + sizeof(PORT_TAG) - 1, nullptr, 0);  // base from prefix
            if (errno != ERANGE && value >= INT_MIN && value <= INT_MAX) port = (int)value;
        }
    }
    fclose(f);
    // Built after the loop because the flag, host and port may come in any order. Host gate and
    // port 8080 give gate:8080; missing lines leave an empty host or port 0.
    if (quern_proxy_enabled) snprintf(quern_proxy, sizeof(quern_proxy), "%s:%d", host, port);
}

// The directory of per-user log files, created with its parents if missing.
// Without $HOME the logs stay in the current directory (empty result).
static void per_user_log_dir(char* dir, int size, const char* stderr_prefix) {
    dir[0] = 0;
    const char* home = getenv("HOME");
    if (!home || !*home) return;
    snprintf(dir, size, "%s/%s", home, PER_USER_LOG_DIR);
    if (is_dir(dir)) return;
    char log_path[PATH_SIZE];
    snprintf(log_path, sizeof(log_path), "%s/%s.txt", PER_USER_LOG_DIR, stderr_prefix);
    quern_make_dirs(home, log_path);  // every directory of the log file's path
}

static void build_paths(const char* stdout_prefix, const char* stderr_prefix) {
    char dir[PATH_SIZE] = "";
    if (flags & DIAG_PER_USER_LOG_DIR) per_user_log_dir(dir, sizeof(dir), stderr_prefix);
    const char* sep = dir[0] ? "/" : "";
    snprintf(stdout_log, PATH_SIZE, "%s%s%s.txt", dir, sep, stdout_prefix);
    snprintf(stdout_archive, PATH_SIZE, "%s%s%s.old", dir, sep, stdout_prefix);
    snprintf(stderr_log, PATH_SIZE, "%s%s%s.txt", dir, sep, stderr_prefix);
    snprintf(stderr_archive, PATH_SIZE, "%s%s%s.old", dir, sep, stderr_prefix);
}

int diagnostics_init(int new_flags, const char* stdout_prefix, const char* stderr_prefix) {
    if (diagnostics_initialized) return ERR_INVALID_PARAM;
    diagnostics_initialized = true;
    flags = new_flags;
    stdout_log[0] = stdout_archive[0] = stderr_log[0] = stderr_archive[0] = 0;
    quern_dir[0] = quern_install_dir[0] = quern_proxy[0] = symstore[0] = 0;
    quern_proxy_enabled = false;

    if ((flags & DIAG_REDIRECT_STDERR) && (flags & DIAG_REDIRECT_STDERR_OVERWRITE)) {
        return ERR_INVALID_PARAM;
    }
    if ((flags & DIAG_REDIRECT_STDOUT) && (flags & DIAG_REDIRECT_STDOUT_OVERWRITE)) {
        return ERR_INVALID_PARAM;
    }

    build_paths(stdout_prefix, stderr_prefix);

    // A failed copy is no reason not to log.
    if (flags & DIAG_ARCHIVE_STDERR) quern_copy(stderr_log, stderr_archive);
    // Both copies come before any freopen, because the overwrite mode empties the log that is to
    // be archived.
    if (flags & DIAG_ARCHIVE_STDOUT) quern_copy(stdout_log, stdout_archive);

    // No message on failure: stderr may be the stream that failed.
    if (flags & DIAG_REDIRECT_STDERR) {
        file_size(stderr_log, stderr_file_size);  // unchanged when the file is new
        stderr_file = freopen(stderr_log, "a", stderr);
        if (!stderr_file) return ERR_FOPEN;
        // Unbuffered, so messages are in the file before a fatal signal ends the process through
        // _exit, which flushes nothing.
        setbuf(stderr_file, nullptr);
    }
    if (flags & DIAG_REDIRECT_STDERR_OVERWRITE) {
        stderr_file = freopen(stderr_log, "w", stderr);
        if (!stderr_file) return ERR_FOPEN;
        setbuf(stderr_file, nullptr);
    }
    if (flags & DIAG_REDIRECT_STDOUT) {
        // Starts the counter at the present length, so a log carried over from earlier runs still
        // reaches the rotation threshold.
        file_size(stdout_log, stdout_file_size);
        stdout_file = freopen(stdout_log, "a", stdout);
        if (!stdout_file) return ERR_FOPEN;
    }
    if (flags & DIAG_REDIRECT_STDOUT_OVERWRITE) {
        stdout_file = freopen(stdout_log, "w", stdout);
        if (!stdout_file) return ERR_FOPEN;
    }

    // Comes after the redirection, so that a crash report lands in the log file. An error return
    // above leaves the handlers uninstalled.
    quern_install_signal_handlers();

    if (flags & DIAG_READ_INIT_DATA) scan_init_data();
    return 0;
}

int quern_init_diagnostics(int new_flags) {
    return diagnostics_init(new_flags | DIAG_READ_INIT_DATA, "stdout", "stderr");
}

int quern_init_graphics_diagnostics(int new_flags) {
    return diagnostics_init(new_flags | DIAG_READ_INIT_DATA, "stdoutgfx", "stderrgfx");
}

int diagnostics_finish() {
    diagnostics_initialized = false;
    return 0;
}

int quern_finish_diag() {
    return diagnostics_finish();
}

// ---------------------------------------------------------------------------
// Trace output and rotation.

void quern_trace(const char* fmt, ...) {
    const bool to_stderr = flags & DIAG_TRACE_TO_STDERR;
    const bool to_stdout = flags & DIAG_TRACE_TO_STDOUT;
    if (!to_stderr && !to_stdout) return;

    char message[TRACE_MESSAGE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof(message), fmt, ap);
    va_end(ap);

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[64];  // the time text, cut to 63 characters
    char text[128];  // asctime_r needs 26 bytes
    // asctime_r yields 25 characters with a newline at the end; the loop below strips it to 24. If
    // it fails, n is 0 and the stamp is empty.
    size_t n = asctime_r(&local, text) ? strnlen(text, sizeof(stamp) - 1) : 0;
    memcpy(stamp, text, n);
    stamp[n] = 0;
    while (n && (stamp[n - 1] == '\n' || stamp[n - 1] == '\r')) stamp[--n] = 0;

    std::lock_guard<std::mutex> lock(trace_mutex);
    if (to_stderr) {
        int written = fprintf(stderr, "[%s] TRACE: %s\n", stamp, message);
        if (written > 0) stderr_file_size += written;
    }
    if (to_stdout) {
        int written = fprintf(stdout, "[%s] TRACE: %s\n", stamp, message);
        if (written > 0) stdout_file_size += written;
    }
}

void quern_info(const char*, ...) {}

// Archives `log` and starts it again empty, on the same stream.
// freopen closes the old file itself, so the stream is never used closed.
static int cycle_log(FILE*& file, FILE* stream, const char* log, const char* archive, double& size) {
    // file is a reference to the module's pointer: once a reopening fails it stays null and later
    // rotations end here.
    if (!file) return ERR_FOPEN;
    // The copy reads the log by name, so text still in the stream's buffer would be missing from
    // the archive.
    fflush(file);
    quern_copy(log, archive);
    size = 0;
    file = freopen(log, "w", stream);
    if (!file) return ERR_FOPEN;
    return 0;
}

int diagnostics_cycle_logs() {
    std::lock_guard<std::mutex> lock(trace_mutex);
    // Strictly greater: at the default limit 2097152 bytes stay and 2097153 rotate. If this stream
    // fails, stdout is not looked at in this call.
    if ((flags & DIAG_REDIRECT_STDERR) && stderr_file_size > max_stderr_file_size) {
        int retval = cycle_log(stderr_file, stderr, stderr_log, stderr_archive, stderr_file_size);
        if (retval) return retval;
        setbuf(stderr_file, nullptr);
    }
    if ((flags & DIAG_REDIRECT_STDOUT) && stdout_file_size > max_stdout_file_size) {
        int retval = cycle_log(stdout_file, stdout, stdout_log, stdout_archive, stdout_file_size);
        if (retval) return retval;
    }
    return 0;
}

void diagnostics_set_max_file_sizes(int stdout_max, int stderr_max) {
    if (stdout_max) max_stdout_file_size = stdout_max;
    if (stderr_max) max_stderr_file_size = stderr_max;
}

// ---------------------------------------------------------------------------
// Accessors.

bool diagnostics_is_initialized() {
    return diagnostics_initialized;
}
int diagnostics_is_flag_set(int bits) {
    // Gives the matching bits, not 0 or 1: with flags 0x227, asking for 0x240 returns 0x200, so
    // nonzero means at least one bit is set.
    return flags & bits;
}
const char* diagnostics_get_quern_dir() {
    return quern_dir;
}
const char* diagnostics_get_quern_install_dir() {
    return quern_install_dir;
}
const char* diagnostics_get_symstore() {
    return symstore;
}
const char* diagnostics_get_proxy() {
    return quern_proxy;
}
bool diagnostics_is_proxy_enabled() {
    return quern_proxy_enabled;
}

int diagnostics_set_symstore(const char* s) {
    if (!symstore[0]) snprintf(symstore, sizeof(symstore), "%s", s);
    return 0;
}

void diagnostics_set_aborted_via_gui() {
    aborted_via_gui = true;
}
bool diagnostics_is_aborted_via_gui() {
    return aborted_via_gui;
}
int diagnostics_trace_to_debugger() {
    return 0;
}

void quern_crash() {
    // abort raises SIGABRT, so with the handlers installed this ends in quern_catch_signal: crash
    // report, then _exit with the signal exit code.
    abort();
}
