// The application's reports and requests that the timer thread acts on or
// passes on: the status record, status reports and progress, checkpoints
// and critical sections, network requests, the timer callback and the
// announcements. Worker (main) thread, unless a comment in quern_api.h
// says otherwise. They share their flags with the timer thread through
// runtime_state.h.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "lib/error_numbers.h"
#include "lib/exit_status.h"
#include "lib/proc_control.h"
#include "lib/clock.h"
#include "runtime/quern_api.h"
#include "runtime/quern_timer.h"
#include "runtime/runtime_state.h"

using namespace quern_runtime_state;

int quern_get_status(QUERN_STATUS* out) {
    out->no_heartbeat = quern_status_get(quern_status.no_heartbeat);
    out->suspended = quern_status_get(quern_status.suspended);
    out->quit_request = quern_status_get(quern_status.quit_request);
    out->reread_init_data_file = quern_status_get(quern_status.reread_init_data_file);
    out->abort_request = quern_status_get(quern_status.abort_request);
    out->working_set_size = quern_status_get(quern_status.working_set_size);
    out->max_working_set_size = quern_status_get(quern_status.max_working_set_size);
    out->network_suspended = quern_status_get(quern_status.network_suspended);
    return 0;
}

void quern_network_usage(double sent, double received) {
    bytes_sent = sent;
    bytes_received = received;
}

namespace {

constexpr double TICK_SECONDS = TIMER_TICK_USEC / 1e6;

// The last status report's figures and text. The supervisor sends one every
// second, and while its progress comes from a file the figures change far
// less often (the CPU time every tenth second): an unchanged report is not
// formatted again.
struct STATUS_REPORT {
    double figures[5];
    int other_pid;
    char text[MSG_CHANNEL_SIZE];
};
std::mutex report_mutex;
STATUS_REPORT last_report;
bool have_last_report = false;

void format_status_report(STATUS_REPORT& r) {
    snprintf(r.text, sizeof(r.text),
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
             "<fraction_done>%e</fraction_done>\n",
             r.figures[0], r.figures[1], r.figures[2]);
    if (r.other_pid) {
        char item[64];
        snprintf(item, sizeof(item), "<other_pid>%d</other_pid>\n", r.other_pid);
        append_item(r.text, item);
    }
    if (r.figures[3] != 0) append_format(r.text, "<bytes_sent>%f</bytes_sent>\n", r.figures[3]);
    if (r.figures[4] != 0) append_format(r.text, "<bytes_received>%f</bytes_received>\n", r.figures[4]);
}

}  // namespace

int quern_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done_now, int other_pid,
                                double sent, double received) {
    if (standalone || !app_client_shm) return 0;
    const double figures[5] = {cpu_time, checkpoint_cpu_time, fraction_done_now, sent, received};
    std::lock_guard<std::mutex> lock(report_mutex);
    // Compared bit for bit: -0 and 0 print differently.
    bool same = have_last_report && memcmp(figures, last_report.figures, sizeof(figures)) == 0 &&
                other_pid == last_report.other_pid;
    if (!same) {
        memcpy(last_report.figures, figures, sizeof(figures));
        last_report.other_pid = other_pid;
        format_status_report(last_report);
        have_last_report = true;
    }
    return app_client_shm->segment->app_status.send_msg(last_report.text) ? 0 : ERR_WRITE;
}

int quern_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done_now) {
    return quern_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done_now, 0, 0, 0);
}

int quern_fraction_done(double f) {
    fraction_done = f;
    return 0;
}

double quern_get_fraction_done() {
    return fraction_done;
}

double quern_elapsed_time() {
    return running_interrupt_count * TICK_SECONDS;
}

int quern_time_to_checkpoint() {
    if (!ready_to_checkpoint) return 0;
    ++in_critical_section;
    return 1;
}

int quern_checkpoint_completed() {
    double cpu = 0;
    quern_calling_thread_cpu_time(cpu);
    cpu += aid.wu_cpu_time;
    last_wu_cpu_time = cpu;
    last_checkpoint_cpu_time = cpu;
    restart_checkpoint_countdown();
    quern_end_critical_section();
    ready_to_checkpoint = false;
    return 0;
}

int quern_checkpoint_skipped() {
    restart_checkpoint_countdown();
    quern_end_critical_section();
    ready_to_checkpoint = false;
    return 0;
}

void quern_begin_critical_section() {
    ++in_critical_section;
}

void quern_end_critical_section() {
    int depth = in_critical_section - 1;
    if (depth < 0) depth = 0;
    in_critical_section = depth;
    if (depth > 0) return;

    // Only a runtime that acts on the client's requests itself ends the
    // process here. An application that handles process control (the
    // supervisor) reads quit and abort from the status flags and ends the
    // task its own way: leaving here would leave its VM running.
    if (!options.direct_process_action) return;
    if (quern_status_get(quern_status.quit_request)) quern_exit(0);
    if (quern_status_get(quern_status.abort_request)) quern_exit(EXIT_ABORTED);

    pthread_mutex_lock(&mutex);
    if (!suspend_request) {
        pthread_mutex_unlock(&mutex);
        return;
    }
    suspend_request = false;
    quern_status_set(quern_status.suspended, 1);
    pthread_mutex_unlock(&mutex);
    if (options.multi_process) suspend_or_resume_descendants(/*resume=*/false);
    while (quern_status_get(quern_status.suspended)) quern_sleep(1.0);
}

void quern_need_network() {
    want_network = true;
    waiting_for_network = true;
}

int quern_network_poll() {
    return waiting_for_network ? 1 : 0;
}

void quern_network_done() {
    want_network = false;
}

void quern_register_timer_callback(void (*fn)()) {
    timer_callback = fn;
}

void quern_web_graphics_url(const char* url) {
    if (standalone) return;
    std::lock_guard<std::mutex> lock(announce_mutex);
    snprintf(web_graphics_url, sizeof(web_graphics_url), "%s", url);
    send_web_graphics_url = true;
}

void quern_remote_desktop_addr(const char* addr) {
    if (standalone) return;
    std::lock_guard<std::mutex> lock(announce_mutex);
    snprintf(remote_desktop_addr, sizeof(remote_desktop_addr), "%s", addr);
    send_remote_desktop_addr = true;
}
