// The timer thread: heartbeat, control and trickle-down handling, the
// periodic status message, the checkpoint countdown, the test whether the
// client is alive, the trickle-up notices and the announcements; and its
// control from the start-up (quern_timer.h). The application's calls that
// feed it are in reports.cpp and trickle.cpp.
//
// Threads: the timer thread reads and writes the channels; the worker
// thread writes app_status only through quern_report_app_status_aux (with
// the supervisor's options the timer thread never writes that channel).
// Shared single words are atomics; `mutex` serializes control-message
// handling with the deferred suspend at the end of a critical section; the
// announcement texts, the upload results and the last status report have
// small locks of their own (runtime_state.h, reports.cpp).
#include "runtime/quern_timer.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/exit_status.h"
#include "lib/filesys.h"
#include "lib/parse.h"
#include "lib/proc_control.h"
#include "lib/clock.h"
#include "runtime/runtime_state.h"
#include "runtime/slot_files.h"

using namespace quern_runtime_state;

namespace {

constexpr int TICKS_PER_SECOND = 10;
constexpr int CLIENT_PID_CHECK_TICKS = 100;  // test the client's pid every 10 s

// The timer thread's stack. It formats messages and scans the slot
// directory, nothing deeper; sanitizer builds need room for their redzones.
#if defined(__SANITIZE_ADDRESS__)
#define QUERN_TIMER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUERN_TIMER_ASAN 1
#endif
#endif
#ifdef QUERN_TIMER_ASAN
constexpr size_t TIMER_THREAD_STACK = 512 * 1024;
#else
constexpr size_t TIMER_THREAD_STACK = 32768;
#endif

constexpr size_t UPLOAD_STATUS_PREFIX_LEN = sizeof(UPLOAD_STATUS_PREFIX) - 1;
constexpr size_t MAX_LOGICAL_NAME = 255;

pthread_t worker_thread;  // the thread that started the runtime; takes SIGALRM
pthread_t timer_thread_handle;

// Read by the SIGALRM handler; lock-free atomics are safe there.
std::atomic<bool> worker_thread_exit_flag{false};
std::atomic<int> worker_thread_exit_status{0};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

// Init-data values the timer thread needs, copied by the worker thread
// after each (re)read, so that a reread never shows the timer thread a
// half-cleared record.
std::atomic<int> client_pid{0};
std::atomic<double> fraction_done_start{0};
std::atomic<double> fraction_done_end{1};

const char* prefix(char (&buf)[256]) {
    return quern_msg_prefix(buf, sizeof(buf));
}

// User plus system CPU time of the process plus that of earlier runs;
// stored as the task's current CPU time.
void update_cpu_time() {
    double cpu = 0;
    quern_calling_thread_cpu_time(cpu);
    last_wu_cpu_time = cpu + initial_wu_cpu_time;
}

// The timer thread's own status message, built from the runtime's figures.
// A full channel drops it; the next second builds a new one.
void send_status_message() {
    if (standalone || !app_client_shm) return;
    char msg[MSG_CHANNEL_SIZE];
    snprintf(msg, sizeof(msg),
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
             last_wu_cpu_time.load(), last_checkpoint_cpu_time.load());
    if (want_network) append_item(msg, "<want_network>1</want_network>\n");
    double fd = fraction_done;
    if (fd >= 0) {
        double start = fraction_done_start;
        double range = fraction_done_end - start;
        append_format(msg, "<fraction_done>%e</fraction_done>\n", start + fd * range);
    }
    double sent = bytes_sent;
    double received = bytes_received;
    if (sent != 0) append_format(msg, "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0) append_format(msg, "<bytes_received>%f</bytes_received>\n", received);
    app_client_shm->segment->app_status.send_msg(msg);
}

// Reads the number right after `tag`; stores it only when it converts
// cleanly and is finite.
void parse_size(const char* msg, const char* tag, double& field) {
    const char* p = strstr(msg, tag);
    if (!p) return;
    p += strlen(tag);
    char* end = nullptr;
    errno = 0;
    double v = strtod(p, &end);
    if (end == p || errno != 0 || !std::isfinite(v)) return;
    quern_status_set(field, v);
}

void handle_heartbeat_msg() {
    char msg[MSG_CHANNEL_SIZE];
    if (!app_client_shm->segment->heartbeat.get_msg(msg)) return;
    quern_status_set(quern_status.network_suspended, 0);
    if (strstr(msg, "<heartbeat/>")) {
        heartbeat_giveup_count = interrupt_count + HEARTBEAT_LIMIT_TICKS;
    }
    parse_size(msg, "<wss>", quern_status.working_set_size);
    parse_size(msg, "<max_wss>", quern_status.max_working_set_size);
    bool suspend_network = false;
    if (parse_bool(msg, "suspend_network", suspend_network)) {
        quern_status_set(quern_status.network_suspended, suspend_network ? 1 : 0);
    }
}

// Collects the client's upload results from the "quern_ufs_" files. The
// files stay, so a later notice appends their results again. The results of
// one notice are published together: an application that sees one of them
// sees all the others too.
void handle_upload_file_status() {
    char buf[256];
    std::vector<UPLOAD_FILE_STATUS> found;
    DirScanner dir(".");
    std::string name;
    while (dir.scan(name)) {
        if (name.compare(0, UPLOAD_STATUS_PREFIX_LEN, UPLOAD_STATUS_PREFIX) != 0) continue;
        std::string logical = name.substr(UPLOAD_STATUS_PREFIX_LEN, MAX_LOGICAL_NAME);
        FILE* f = quern_fopen(name.c_str(), "r");
        if (!f) {
            // Kept byte for byte, "handle_file_upload_status" included: log scanners match this text.
            fprintf(stderr, "%s handle_file_upload_status: can't open %s\n", prefix(buf), name.c_str());
            continue;
        }
        char line[256];
        if (!fgets(line, sizeof(line), f)) line[0] = 0;
        fclose(f);
        line[strcspn(line, "\r\n")] = 0;

        bool ok = false;
        long status = 0;
        if (const char* p = strstr(line, "<status>")) {
            p += strlen("<status>");
            char* end = nullptr;
            errno = 0;
            status = strtol(p, &end, 0);
            ok = end != p && errno == 0 && status >= INT_MIN && status <= INT_MAX;
        }
        if (!ok) {
            fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n", prefix(buf), line);
            continue;
        }
        found.push_back(UPLOAD_FILE_STATUS{logical, static_cast<int>(status)});
    }
    std::lock_guard<std::mutex> lock(upload_mutex);
    upload_file_status.insert(upload_file_status.end(), found.begin(), found.end());
}

void handle_trickle_down_msg() {
    char msg[MSG_CHANNEL_SIZE];
    if (!app_client_shm->segment->trickle_down.get_msg(msg)) return;
    if (strstr(msg, "<have_trickle_down/>")) have_trickle_down = true;
    if (strstr(msg, "<upload_file_status/>")) handle_upload_file_status();
}

// One control message; the whole handling holds `mutex`, which is released
// before the thread ends itself.
void handle_process_control_msg() {
    char msg[MSG_CHANNEL_SIZE];
    if (!app_client_shm->segment->control_request.get_msg(msg)) return;
    const bool direct = options.direct_process_action;
    // The requests the main loop acts on; a reread or the network's return
    // waits for its next turn, as before.
    const bool wakes_main_loop = strstr(msg, "<suspend/>") || strstr(msg, "<resume/>") || strstr(msg, "<quit/>") ||
                                 strstr(msg, "<abort/>");
    pthread_mutex_lock(&mutex);

    if (strstr(msg, "<suspend/>")) {
        if (!direct) {
            quern_status_set(quern_status.suspended, 1);
        } else if (in_critical_section > 0) {
            suspend_request = true;
        } else {
            quern_status_set(quern_status.suspended, 1);
            suspend_request = false;
            if (options.multi_process) suspend_or_resume_descendants(/*resume=*/false);
        }
    }

    if (strstr(msg, "<resume/>")) {
        if (direct) {
            if (quern_status_get(quern_status.suspended)) {
                if (options.multi_process) suspend_or_resume_descendants(/*resume=*/true);
            } else if (suspend_request) {
                suspend_request = false;
            }
        }
        quern_status_set(quern_status.suspended, 0);
    }

    if (strstr(msg, "<quit/>") || quern_status_get(quern_status.quit_request)) {
        quern_status_set(quern_status.quit_request, 1);
        if (in_critical_section == 0 && direct) {
            pthread_mutex_unlock(&mutex);
            exit_from_timer_thread(0);
        }
    }

    if (strstr(msg, "<abort/>") || quern_status_get(quern_status.abort_request)) {
        quern_status_set(quern_status.abort_request, 1);
        if (in_critical_section == 0 && direct) {
            diagnostics_set_aborted_via_gui();
            PrintBacktrace();
            pthread_mutex_unlock(&mutex);
            exit_from_timer_thread(EXIT_ABORTED);
        }
    }

    if (strstr(msg, "<reread_app_info/>")) {
        quern_status_set(quern_status.reread_init_data_file, 1);
    }
    if (strstr(msg, "<network_available/>")) {
        waiting_for_network = false;
    }
    pthread_mutex_unlock(&mutex);
    // After the flags: a loop woken by the raise reads them as set.
    if (wakes_main_loop) wake_word_raise(quern_control_wake);
}

// The client is gone: its pid no longer exists (tested every 10 s) or, when
// the client gave no pid, no heartbeat came for 30 s.
bool client_dead(int ticks) {
    char buf[256];
    int pid = client_pid;
    if (pid) {
        if (ticks % CLIENT_PID_CHECK_TICKS != 0) return false;
        if (kill(pid, 0) == -1 && errno == ESRCH) {
            fprintf(stderr, "%s QUERN client no longer exists - exiting\n", prefix(buf));
            return true;
        }
        return false;
    }
    if (ticks > heartbeat_giveup_count) {
        fprintf(stderr, "%s No heartbeat from client for 30 sec - exiting\n", prefix(buf));
        return true;
    }
    return false;
}

void send_trickle_up_notice() {
    bool trickle = have_new_trickle_up;
    bool upload = have_new_upload_file;
    if (!(trickle || upload) || standalone || !app_client_shm) return;
    char msg[MSG_CHANNEL_SIZE];
    msg[0] = 0;
    if (trickle) append_item(msg, "<have_new_trickle_up/>\n");
    if (upload) append_item(msg, "<have_new_upload_file/>\n");
    if (app_client_shm->segment->trickle_up.send_msg(msg)) {
        // Clear only what this message announced.
        if (trickle) have_new_trickle_up = false;
        if (upload) have_new_upload_file = false;
    }
}

// One announcement per message: the remote-desktop address follows the URL
// a second after the client has read the URL.
void send_announcements() {
    if (!app_client_shm) return;
    MSG_CHANNEL& channel = app_client_shm->segment->graphics_info;
    char msg[MSG_CHANNEL_SIZE];
    std::lock_guard<std::mutex> lock(announce_mutex);
    if (send_web_graphics_url && !channel.has_msg()) {
        snprintf(msg, sizeof(msg), "<web_graphics_url>%s</web_graphics_url>", web_graphics_url);
        channel.send_msg(msg);
        send_web_graphics_url = false;
    }
    if (send_remote_desktop_addr && !channel.has_msg()) {
        snprintf(msg, sizeof(msg), "<remote_desktop_addr>%s</remote_desktop_addr>", remote_desktop_addr);
        channel.send_msg(msg);
        send_remote_desktop_addr = false;
    }
}

void timer_tick() {
    char buf[256];
    if (quern_disable_timer_thread) return;
    if (finishing) {
        static bool last_status_sent = false;
        if (options.send_status_msgs && !last_status_sent) {
            update_cpu_time();
            send_status_message();
        }
        last_status_sent = true;
        // A trickle-up or upload written just before the finish must still
        // be announced: nothing would announce it after the process is
        // gone. Tried every tick, until the finish's wait is over.
        send_trickle_up_notice();
        if (!have_new_trickle_up && !have_new_upload_file) quern_disable_timer_thread = true;
        return;
    }

    int ticks = ++interrupt_count;
    if (!quern_status_get(quern_status.suspended)) ++running_interrupt_count;

    if (app_client_shm) {
        if (options.check_heartbeat) handle_heartbeat_msg();
        if (handle_trickle_downs) handle_trickle_down_msg();
        if (options.handle_process_control) handle_process_control_msg();
    }

    if (ticks % TICKS_PER_SECOND != 0) return;

    if (!ready_to_checkpoint) {
        if (--time_until_checkpoint <= 0) ready_to_checkpoint = true;
    }

    if (in_critical_section == 0 && options.check_heartbeat && client_dead(ticks)) {
        fprintf(stderr, "%s timer handler: client dead, exiting\n", prefix(buf));
        if (options.direct_process_action) exit_from_timer_thread(0);
        quern_status_set(quern_status.no_heartbeat, 1);
    }

    if (options.send_status_msgs && !quern_status_get(quern_status.suspended)) {
        update_cpu_time();
        send_status_message();
    }

    send_trickle_up_notice();

    if (void (*fn)() = timer_callback.load()) fn();

    send_announcements();
}

// One tick's sleep. SIGALRM is blocked here, so another signal's handler is
// the only interruption; the rest of the tick is then slept. Relative, with
// no clock read: it runs ten times a second for the life of the task.
void sleep_one_tick() {
    struct timespec left = {0, TIMER_TICK_USEC * 1000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void* timer_thread(void*) {
    // The interval timer's signal must always land on the worker thread.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    for (;;) {
        sleep_one_tick();
        timer_tick();
    }
    return nullptr;
}

}  // namespace

int start_timer_thread() {
    char buf[256];
    worker_thread = pthread_self();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stack = TIMER_THREAD_STACK;
    long min_stack = sysconf(_SC_THREAD_STACK_MIN);
    if (min_stack > 0 && stack < static_cast<size_t>(min_stack)) stack = static_cast<size_t>(min_stack);
    pthread_attr_setstacksize(&attr, stack);
    int rc = pthread_create(&timer_thread_handle, &attr, timer_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (rc) {
        // Kept byte for byte, without a newline: log scanners match this text.
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d", prefix(buf), rc);
        return rc;
    }
    return 0;
}

void worker_signal_handler(int) {
    if (worker_thread_exit_flag) quern_exit(worker_thread_exit_status);
    if (options.direct_process_action) {
        // Hold a suspended worker still, but not past the timer thread's
        // request to end the process: the timer thread is gone by then and
        // nobody would ever clear `suspended`.
        while (quern_status_get(quern_status.suspended) && in_critical_section == 0 && !worker_thread_exit_flag) {
            quern_sleep(1.0);
        }
        if (worker_thread_exit_flag) quern_exit(worker_thread_exit_status);
    }
}

void exit_from_timer_thread(int status) {
    worker_thread_exit_status = status;
    worker_thread_exit_flag = true;
    pthread_exit(nullptr);
}

void restart_checkpoint_countdown() {
    // The period comes from the client's file: a value beyond int (or not a
    // number) must not reach the conversion, which would be undefined.
    double p = aid.checkpoint_period;
    int period = 0;
    if (p >= static_cast<double>(INT_MAX)) {
        period = INT_MAX;
    } else if (p > static_cast<double>(INT_MIN)) {
        period = static_cast<int>(p);
    }
    int t = app_min_checkpoint_period > period ? app_min_checkpoint_period : period;
    time_until_checkpoint = t ? t : DEFAULT_CHECKPOINT_PERIOD;
}

void timer_take_init_data(const APP_INIT_DATA& ai) {
    client_pid = ai.client_pid;
    fraction_done_start = ai.fraction_done_start;
    fraction_done_end = ai.fraction_done_end;
}
