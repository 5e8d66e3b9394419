// quern-example-app: a small application on the runtime, the first test
// subject of quern-client.
//
// It works for --duration seconds of elapsed time (time not suspended),
// reports its fraction done and CPU time to the client every --step
// seconds, checkpoints whenever the runtime says it is time (so a restarted
// run continues where the last checkpoint left it), sends one trickle-up
// when it passes --trickle-at, and obeys the client through QUERN_STATUS
// the way the VM supervisor does: quit and a dead client lead to a
// temporary exit, abort to status 194, a suspension stops the work.
// Log lines go to standard error, which the runtime redirects to
// stderr.txt in the slot.
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/clock.h"
#include "lib/durable_file.h"
#include "lib/error_numbers.h"
#include "lib/exit_status.h"
#include "runtime/quern_api.h"

namespace {

constexpr const char* CHECKPOINT_FILE = "example_checkpoint.txt";
constexpr double UPLOAD_WAIT = 10;  // seconds to wait at the end for an upload's status

struct EXAMPLE_OPTIONS {
    double duration = 10;      // seconds of elapsed time to work
    double step = 0.5;         // seconds between status reports
    double trickle_at = 0.5;   // fraction at which the trickle-up is sent; < 0 never
    std::string upload;        // logical file name to request an upload of, at 0.5
    std::string graphics_url;  // announced at start when set
    int exit_status = 0;       // status given to quern_finish at the end
    int quit_delay = 60;       // seconds asked for in a temporary exit
    bool busy = false;         // burn CPU instead of sleeping
};

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

void log_line(const char* format, ...) {
    char prefix[256];
    quern_msg_prefix(prefix, sizeof prefix);
    fprintf(stderr, "%s ", prefix);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
    fflush(stderr);
}

bool number_arg(const char* text, double& out) {
    errno = 0;
    char* end = nullptr;
    double v = strtod(text, &end);
    if (errno || end == text || *end || !std::isfinite(v)) return false;
    out = v;
    return true;
}

const char* const USAGE =
    "Usage: quern-example-app [--duration SEC] [--step SEC] [--trickle-at F]\n"
    "                         [--upload NAME] [--graphics-url URL]\n"
    "                         [--exit-status N] [--quit-delay SEC] [--busy]\n"
    "A small application on the QUERN runtime, to be started by quern-client in\n"
    "a slot: works --duration seconds (default 10) of elapsed time, reports its\n"
    "fraction done and CPU time every --step seconds (0.5), checkpoints when the\n"
    "runtime says so, sends one trickle-up at fraction --trickle-at (0.5;\n"
    "negative: never), with --upload asks for that file's upload half-way,\n"
    "announces --graphics-url, and ends with quern_finish(--exit-status) (0).\n"
    "Quit and a dead client give a temporary exit of --quit-delay seconds (60),\n"
    "abort ends it with 194. --busy burns CPU instead of sleeping. Its log is\n"
    "stderr.txt in the slot. More in 'man quern-client'.\n";

// 0 to run, 1 after the help was printed, -1 for a bad command line.
int parse_args(int argc, char** argv, EXAMPLE_OPTIONS& o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(USAGE, stdout);
            return 1;
        }
        if (a == "--busy") {
            o.busy = true;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "quern-example-app: %s needs a value\n", a.c_str());
            return -1;
        }
        const char* v = argv[++i];
        double d = 0;
        bool ok = true;
        if (a == "--duration") {
            ok = number_arg(v, o.duration) && o.duration > 0;
        } else if (a == "--step") {
            ok = number_arg(v, o.step) && o.step > 0;
        } else if (a == "--trickle-at") {
            ok = number_arg(v, o.trickle_at);
        } else if (a == "--upload") {
            o.upload = v;
        } else if (a == "--graphics-url") {
            o.graphics_url = v;
        } else if (a == "--exit-status") {
            ok = number_arg(v, d) && d == std::floor(d) && std::fabs(d) <= 1000;  // error codes are negative
            o.exit_status = static_cast<int>(d);
        } else if (a == "--quit-delay") {
            ok = number_arg(v, d) && d >= 0 && d <= 1e9;
            o.quit_delay = static_cast<int>(d);
        } else {
            fprintf(stderr, "quern-example-app: unknown option %s\n", a.c_str());
            return -1;
        }
        if (!ok) {
            fprintf(stderr, "quern-example-app: bad value '%s' for %s\n", v, a.c_str());
            return -1;
        }
    }
    return 0;
}

// Seconds of work done by earlier runs, from the checkpoint file.
double read_checkpoint() {
    FILE* f = fopen(CHECKPOINT_FILE, "re");
    if (!f) return 0;
    double done = 0;
    if (fscanf(f, "%lf", &done) != 1 || !std::isfinite(done) || done < 0) done = 0;
    fclose(f);
    return done;
}

void write_checkpoint(double done) {
    char line[64];
    snprintf(line, sizeof(line), "%f\n", done);
    int rc = write_file_durably(CHECKPOINT_FILE, line);
    if (rc) log_line("can't write checkpoint: %s", quernerror(rc));
}

void wait_step(const EXAMPLE_OPTIONS& o) {
    if (!o.busy) {
        quern_sleep(o.step);
        return;
    }
    double until = dtime() + o.step;
    volatile double x = 0;
    while (dtime() < until) {
        for (int i = 0; i < 10000; i++) x = x + std::sqrt(static_cast<double>(i));
    }
}

}  // namespace

int main(int argc, char** argv) {
    EXAMPLE_OPTIONS o;
    int parsed = parse_args(argc, argv, o);
    if (parsed) return parsed > 0 ? 0 : 1;

    QUERN_OPTIONS qo;
    memset(&qo, 0, sizeof qo);
    qo.main_program = 1;
    qo.check_heartbeat = 1;
    qo.handle_process_control = 1;
    int rc = quern_init_options(&qo);
    if (rc) {
        fprintf(stderr, "quern-example-app: runtime start failed: %d %s\n", rc, quernerror(rc));
        return 1;
    }
    APP_INIT_DATA ai;
    quern_get_init_data(ai);
    double done_before = read_checkpoint();
    double checkpoint_cpu = ai.wu_cpu_time;
    log_line("example app: starting at %.2f of %.2f s, result '%s', standalone %d", done_before, o.duration,
             ai.result_name, quern_is_standalone() ? 1 : 0);
    if (!o.graphics_url.empty()) quern_web_graphics_url(o.graphics_url.c_str());

    bool trickle_sent = o.trickle_at < 0;
    bool upload_requested = o.upload.empty();
    bool upload_logged = o.upload.empty();
    bool was_suspended = false;
    while (true) {
        QUERN_STATUS st;
        quern_get_status(&st);
        if (st.no_heartbeat) {
            log_line("example app: client is gone, leaving");
            quern_temporary_exit(o.quit_delay, "Client gone", false);
        }
        if (st.quit_request) {
            log_line("example app: quit requested");
            quern_temporary_exit(o.quit_delay, "Quit requested", false);
        }
        if (st.abort_request) {
            log_line("example app: abort requested");
            quern_finish(EXIT_ABORTED);
        }
        if (st.reread_init_data_file) {
            quern_status.reread_init_data_file = 0;
            quern_parse_init_data_file();
            quern_get_init_data(ai);
            log_line("example app: reread init data, cpu_usage_limit %.1f, ncpus %.1f", ai.global_prefs.cpu_usage_limit,
                     ai.ncpus);
        }
        if (st.suspended) {
            if (!was_suspended) log_line("example app: suspended at elapsed %.2f", quern_elapsed_time());
            was_suspended = true;
            quern_sleep(0.1);
            continue;
        }
        if (was_suspended) log_line("example app: resumed at elapsed %.2f", quern_elapsed_time());
        was_suspended = false;

        double done = done_before + quern_elapsed_time();
        double f = done >= o.duration ? 1 : done / o.duration;
        double cpu = ai.wu_cpu_time + quern_worker_thread_cpu_time();
        quern_fraction_done(f);
        quern_report_app_status(cpu, checkpoint_cpu, f);
        log_line("example app: fraction %.3f elapsed %.2f cpu %.2f", f, quern_elapsed_time(), cpu);

        if (!trickle_sent && f >= o.trickle_at) {
            char text[128];
            snprintf(text, sizeof text, "<fraction_done>%.3f</fraction_done>\n", f);
            rc = quern_send_trickle_up("example", text);
            log_line("example app: trickle-up sent (%d)", rc);
            trickle_sent = true;
        }
        if (!upload_requested && f >= 0.5) {
            rc = quern_upload_file(o.upload);
            log_line("example app: upload of %s requested (%d)", o.upload.c_str(), rc);
            upload_requested = true;
        }
        if (upload_requested && !upload_logged) {
            int status = quern_upload_status(o.upload);
            if (status != ERR_NOT_FOUND) {
                log_line("example app: upload status of %s: %d", o.upload.c_str(), status);
                upload_logged = true;
            }
        }
        if (quern_time_to_checkpoint()) {
            write_checkpoint(done);
            quern_checkpoint_completed();
            checkpoint_cpu = cpu;
            log_line("example app: checkpoint at %.2f", done);
        }
        if (f >= 1) break;
        wait_step(o);
    }
    // The result matters only once its upload is confirmed; the client
    // answers within a couple of seconds, so the wait is bounded.
    for (double waited = 0; !upload_logged && waited < UPLOAD_WAIT; waited += 0.1) {
        int status = quern_upload_status(o.upload);
        if (status != ERR_NOT_FOUND) {
            log_line("example app: upload status of %s: %d", o.upload.c_str(), status);
            upload_logged = true;
        }
        quern_sleep(0.1);
    }
    if (!upload_logged) log_line("example app: no upload status for %s", o.upload.c_str());
    write_checkpoint(o.duration);
    log_line("example app: done, elapsed %.2f", quern_elapsed_time());
    quern_finish(o.exit_status);
}
