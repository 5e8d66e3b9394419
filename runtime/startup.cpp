// Start-up and exits of the client runtime, and its small accessors.
//
// The start-up runs on the main thread before the timer thread exists; the
// values it sets (options, standalone, app_client_shm, the init data) are
// then only read by the timer thread.
#include "runtime/quern_api.h"

#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/clock.h"
#include "lib/diagnostics.h"
#include "lib/durable_file.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/proc_control.h"
#include "runtime/quern_timer.h"
#include "runtime/shmem.h"
#include "runtime/slot_files.h"

namespace {

constexpr int LOCK_RETRY_WAIT = 35;        // seconds before the second lock attempt
constexpr int LOCK_BUSY_EXIT_DELAY = 600;  // seconds until the client restarts us
constexpr double FINISH_WAIT = 2.0;        // seconds for the timer thread's last messages

constexpr int PREFIX_SCRATCH = 255;

// Writes the temporary-exit marker durably, so that the client never reads
// half of it, nor an empty one after a power cut.
int write_temporary_exit_marker(int delay, const char* reason, bool is_notice) {
    // A delay of 600 with the reason "Waiting to acquire lock" gives the two lines "600" and
    // "Waiting to acquire lock". The notice line depends on a reason: without one, is_notice has
    // no effect.
    std::string text = std::to_string(delay) + "\n";
    if (reason) {
        text += std::string(reason) + "\n";
        if (is_notice) text += "notice\n";
    }
    return write_file_durably(TEMPORARY_EXIT_MARKER, text) ? ERR_FOPEN : 0;
}

// Cuts the text to len - 1 characters and terminates it. `len` must be positive, since a negative
// one would become a huge size_t; quern_msg_prefix returns early for those.
void copy_truncated(char* buf, int len, const char* text) {
    snprintf(buf, static_cast<size_t>(len), "%s", text);
}

}  // namespace

// Found in the executable by the version scanners; kept even if unused.
__attribute__((used)) const char* api_version = "API_VERSION_7.5.0";

// The state is set up first, then the thread that reads it is started, and the periodic signal
// comes last. A failure returns at once and undoes nothing, so the timer thread may already be
// running when an error comes back.
int quern_init_options(QUERN_OPTIONS* opt) {
    int rc = quern_init_options_general(*opt);
    if (rc) return rc;
    rc = start_timer_thread();
    if (rc) return rc;

    // The handler must be in place before setitimer below: the default action of SIGALRM ends the
    // process.
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = worker_signal_handler;
    // The signal arrives on every tick; with SA_RESTART, system calls that can be restarted resume
    // instead of failing with EINTR in the application's code.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    rc = sigaction(SIGALRM, &sa, nullptr);
    if (rc) {
        perror("quern start_timer_thread() sigaction");
        return rc;
    }

    struct itimerval value;
    value.it_value.tv_sec = 0;
    value.it_value.tv_usec = TIMER_TICK_USEC;
    // An equal interval makes the timer repeat; a zero interval would fire it only once.
    value.it_interval = value.it_value;
    rc = setitimer(ITIMER_REAL, &value, nullptr);
    if (rc) {
        perror("quern start_timer_thread() setitimer");
        return rc;
    }
    return 0;
}

int quern_init_options_general(QUERN_OPTIONS& opt) {
    char buf[256];
    // From here on the runtime works on its own copy, so a later change to the caller's struct has
    // no effect.
    options = opt;

    if (!diagnostics_is_initialized()) {
        int rc = quern_init_diagnostics(DIAG_DEFAULT_FLAGS);
        if (rc) return rc;
    }

    quern_status_set(quern_status.no_heartbeat, 0);
    quern_status_set(quern_status.suspended, 0);
    quern_status_set(quern_status.quit_request, 0);
    quern_status_set(quern_status.abort_request, 0);

    // Only the main program takes the slot's lock. A busy lock gets one more attempt after the
    // wait, time for a previous process to finish its exit.
    if (options.main_program) {
        int rc = file_lock.lock(LOCKFILE_NAME);
        if (rc) {
            fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n", quern_msg_prefix(buf, sizeof(buf)), rc,
                    LOCK_RETRY_WAIT);
            quern_sleep(LOCK_RETRY_WAIT);
            rc = file_lock.lock(LOCKFILE_NAME);
        }
        if (rc) {
            fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n", quern_msg_prefix(buf, sizeof(buf)), rc);
            // Returns only if the marker could not be written; otherwise the process has already
            // ended inside the call.
            int trc = quern_temporary_exit(LOCK_BUSY_EXIT_DELAY, "Waiting to acquire lock", /*is_notice=*/false);
            // Without the marker we still must not run beside the process
            // that holds the slot.
            quern_exit(trc);
        }
    }

    // Missing or unreadable init data and a failed attach both end in standalone mode, not in an
    // error, so the application still runs. Only the last branch leaves app_client_shm set.
    if (quern_parse_init_data_file() != 0) {
        standalone = true;
    } else if (standalone) {
        fprintf(stderr, "%s Standalone mode, so not using shared memory.\n", quern_msg_prefix(buf, sizeof(buf)));
    } else {
        app_client_shm = new APP_CLIENT_SHM;
        void* p = nullptr;
        // A key of -1 selects the mapped file in the slot; any other value is used as a System V
        // key.
        int rc = (aid.shm_key == -1) ? attach_shmem_mmap(MMAP_FILENAME, &p) : attach_shmem(aid.shm_key, &p);
        if (rc) {
            delete app_client_shm;
            app_client_shm = nullptr;
            fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
                    quern_msg_prefix(buf, sizeof(buf)), -1);
            standalone = true;
        } else {
            app_client_shm->segment = static_cast<SHARED_SEGMENT*>(p);
        }
    }

    // All three start from the task description's figure, so quern_wu_cpu_time has an answer
    // before the timer thread has stored one.
    initial_wu_cpu_time = aid.wu_cpu_time;
    last_checkpoint_cpu_time = aid.wu_cpu_time;
    last_wu_cpu_time = aid.wu_cpu_time;
    fraction_done = -1;

    restart_checkpoint_countdown();

    // Standalone, there is no segment through which a heartbeat could arrive. This must follow the
    // attach, which can still switch to standalone.
    if (standalone) options.check_heartbeat = 0;

    // The deadline is a tick number, not a duration: counting from the present interrupt_count
    // gives the client the full limit from now.
    heartbeat_giveup_count = interrupt_count + HEARTBEAT_LIMIT_TICKS;
    return 0;
}

int quern_init() {
    if (!diagnostics_is_initialized()) {
        int rc = quern_init_diagnostics(DIAG_DEFAULT_FLAGS);
        if (rc) return rc;
    }
    QUERN_OPTIONS opt;
    // Options not set below stay 0, multi_process among them, so quern_exit leaves child processes
    // alone.
    memset(&opt, 0, sizeof(opt));
    opt.main_program = 1;
    opt.check_heartbeat = 1;
    opt.handle_process_control = 1;
    opt.send_status_msgs = 1;
    opt.direct_process_action = 1;
    return quern_init_options(&opt);
}

// The old values are dropped before the file is opened, so after a failed reread `aid` no longer
// holds the previous description.
int quern_parse_init_data_file() {
    char buf[256];
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    aid.checkpoint_period = DEFAULT_CHECKPOINT_PERIOD;  // survives only when nothing is parsed

    // quern_fopen tests for the file itself before it opens for reading.
    FILE* f = quern_fopen(INIT_DATA_FILENAME, "r");
    if (!f) {
        fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
                quern_msg_prefix(buf, sizeof(buf)));
        return ERR_FOPEN;
    }
    int rc = parse_init_data_file(f, aid);
    fclose(f);
    timer_take_init_data(aid);
    if (rc) {
        fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
                quern_msg_prefix(buf, sizeof(buf)));
        return rc;
    }
    return 0;
}

int quern_get_init_data_p(APP_INIT_DATA* out) {
    *out = aid;
    return 0;
}

int quern_get_init_data(APP_INIT_DATA& out) {
    out = aid;
    return 0;
}

bool quern_is_standalone() {
    return standalone;
}

// Does not return on success. A return means that no marker was written and the process is still
// running, and the caller must deal with that.
int quern_temporary_exit(int delay, const char* reason, bool is_notice) {
    int rc = write_temporary_exit_marker(delay, reason, is_notice);
    if (rc) return rc;
    quern_exit(0);
}

// The final fraction and the finishing flag must be set before the sleep, because the sleep is the
// timer thread's time to send them. The marker is left only by a main program with status 0, and
// failing to write it is logged without changing the exit status.
void quern_finish(int status) {
    char buf[256];
    fraction_done = 1;
    fprintf(stderr, "%s called quern_finish(%d)\n", quern_msg_prefix(buf, sizeof(buf)), status);
    finishing = true;
    quern_sleep(FINISH_WAIT);
    quern_disable_timer_thread = true;

    if (options.main_program && status == 0) {
        // Durably, as every marker: after a power cut the client must not
        // find a finished task unmarked.
        if (write_file_durably(FINISH_MARKER, "")) {
            fprintf(stderr, "%s quern_finish: can't create %s\n", quern_msg_prefix(buf, sizeof(buf)), FINISH_MARKER);
        }
    }
    quern_exit(status);
}

// Ends the process through _exit, so atexit handlers and static destructors do not run and cannot
// destroy globals the timer thread may still be using. _exit does not flush stdio either, hence
// the fflush just before it.
void quern_exit(int status) {
    if (options.main_program && file_lock.locked) file_lock.unlock(LOCKFILE_NAME);
    if (options.multi_process) kill_descendants(0);
    quern_finish_diag();
    quern_info("Exit Status: %d", status);
    fflush(nullptr);
    _exit(status);
}

// Builds a prefix such as "14:05:09 (1234):" in the caller's buffer and returns that buffer, so
// the call can stand as an argument of fprintf. A failing step leaves its own text there instead,
// so the message is still printed.
char* quern_msg_prefix(char* buf, int len) {
    // With no room, not even the terminating null may be written; the later buf[len - 1] relies on
    // this check.
    if (len <= 0) return buf;
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        copy_truncated(buf, len, "time() failed");
        return buf;
    }
    struct tm tm;
    if (!localtime_r(&now, &tm)) {
        copy_truncated(buf, len, "localtime() failed");
        return buf;
    }
    char tbuf[PREFIX_SCRATCH];
    if (strftime(tbuf, sizeof(tbuf), "%H:%M:%S", &tm) == 0) {
        copy_truncated(buf, len, "strftime() failed");
        return buf;
    }
    if (snprintf(buf, static_cast<size_t>(len), "%s (%d):", tbuf, static_cast<int>(getpid())) < 0) {
        copy_truncated(buf, len, "sprintf() failed");
    }
    buf[len - 1] = 0;
    return buf;
}

// Can lengthen the running countdown but not shorten it: with 60 seconds, a countdown at 20 goes
// up to 60, while one at 200 stays.
int quern_set_min_checkpoint_period(int seconds) {
    app_min_checkpoint_period = seconds;
    if (time_until_checkpoint < seconds) time_until_checkpoint = seconds;
    return 0;
}

// Hands out the last stored figure and measures nothing itself.
int quern_wu_cpu_time(double& out) {
    out = last_wu_cpu_time;
    return 0;
}

double quern_worker_thread_cpu_time() {
    // The call's result is not looked at; starting from 0 gives a defined value if `cpu` is left
    // unset.
    double cpu = 0;
    quern_calling_thread_cpu_time(cpu);
    return cpu;
}
