// Hand-offs to the guest and the client; see handoffs.h.

#include "guestrun/handoffs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>

#include "guestrun/guestrun_log.h"
#include "lib/clock.h"
#include "lib/durable_file.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/path_beneath.h"
#include "runtime/quern_api.h"
#include "runtime/slot_files.h"

namespace {

// Seconds between the first sight of the completion trigger and the end of
// the job: time for the guest to finish writing its results.
const double COMPLETION_GRACE = 60;

// Variety of the periodic trickle-up message.
const char* const TRICKLE_PERIOD_VARIETY = "cpu_time";

const double BYTES_PER_KILOBYTE = 1024;

std::string format_double(const char* format, double value) {
    char buf[64];
    snprintf(buf, sizeof(buf), format, value);
    return buf;
}

// Removes what stands at a trigger's name in the shared directory that is
// not a regular file. True when the caller is to log it: always when it
// went, once for a directory that is not empty (it is the guest's and
// stays).
bool remove_non_file_trigger(HANDOFF_STATE& state, const std::string& name) {
    if (delete_beneath(SHARED_DIRECTORY, name) == 0) return true;
    return state.full_trigger_directories.insert(name).second;
}

}  // namespace

int read_guest_file(const char* dir, const std::string& name, std::string& text, size_t max_len) {
    text.clear();
    int fd = -1;
    if (open_beneath(dir, name, O_RDONLY, fd)) return ERR_FOPEN;
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) > max_len) {
        close(fd);
        return ERR_FOPEN;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > max_len) break;
    }
    close(fd);
    if (n < 0 || text.size() > max_len) return ERR_FREAD;
    // The message is text: it ends at the first NUL byte.
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return 0;
}

std::string floppy_contents(const APP_INIT_DATA& aid, const VBOX_VM& vm) {
    std::string text;
    if (vm.enable_cern_dataformat) {
        text += std::string("QUERN_USERNAME=") + aid.user_name + "\n";
        text += std::string("QUERN_AUTHENTICATOR=") + aid.authenticator + "\n";
        text += "QUERN_USERID=" + std::to_string(aid.userid) + "\n";
        text += "QUERN_HOSTID=" + std::to_string(aid.hostid) + "\n";
        text += "QUERN_USER_TOTAL_CREDIT=" + format_double("%.17g", aid.user_total_credit) + "\n";
        text += "QUERN_HOST_TOTAL_CREDIT=" + format_double("%.17g", aid.host_total_credit) + "\n";
        return text;
    }
    if (read_file_string(INIT_DATA_FILENAME, text)) {
        // Kept byte for byte, "abstration" included: log scanners match this text.
        log_msg("can't write init_data.xml to floppy abstration device\n");
        text.clear();
    }
    return text;
}

void set_floppy_image(APP_INIT_DATA& aid, VBOX_VM& vm) {
    if (!vm.enable_floppyio) return;
    vm.write_floppy(floppy_contents(aid, vm));
}

void set_web_graphics_url(VBOX_VM& vm) {
    for (const PORT_FORWARD& pf : vm.port_forwards) {
        if (pf.guest_port != vm.pf_guest_port) continue;
        char url[256];
        snprintf(url, sizeof(url), "http://localhost:%d", pf.host_port);
        quern_web_graphics_url(url);
        return;
    }
}

void set_remote_desktop_info(APP_INIT_DATA&, VBOX_VM& vm) {
    if (!vm.rd_host_port || vm.remote_desktop_unavailable()) return;
    char text[256];
    snprintf(text, sizeof(text), "<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n", vm.rd_host_port);
    // A file that cannot be written is no reason to keep the address back.
    write_file_durably(REMOTE_DESKTOP_FILENAME, text);
    char addr[256];
    snprintf(addr, sizeof(addr), "localhost:%d", vm.rd_host_port);
    quern_remote_desktop_addr(addr);
}

int cpu_usage_percent(double cpu_usage_limit) {
    double p = cpu_usage_limit ? cpu_usage_limit : 100;
    // Not a number counts as no limit, like 0; it must not reach the
    // conversion, which would be undefined.
    if (std::isnan(p)) return 100;
    if (p < 1) return 1;
    if (p > 100) return 100;
    return static_cast<int>(p);
}

int network_usage_kilobytes(double max_bytes_sec_down, double max_bytes_sec_up) {
    double limit;
    if (max_bytes_sec_down && (!max_bytes_sec_up || max_bytes_sec_up > max_bytes_sec_down)) {
        limit = max_bytes_sec_down;
    } else {
        limit = max_bytes_sec_up;
    }
    // Not a number counts as no limit; one beyond int as the largest.
    if (!(limit > 0)) return 0;
    double kilobytes = limit / BYTES_PER_KILOBYTE;
    if (kilobytes >= INT_MAX) return INT_MAX;
    // A limit under 1 KiB/s must not truncate to 0, which would lift it.
    return kilobytes < 1 ? 1 : static_cast<int>(kilobytes);
}

void set_throttles(APP_INIT_DATA& aid, VBOX_VM& vm) {
    vm.set_cpu_usage(cpu_usage_percent(aid.global_prefs.cpu_usage_limit));
    double down = aid.global_prefs.max_bytes_sec_down;
    double up = aid.global_prefs.max_bytes_sec_up;
    // Only a set limit is applied; neither set leaves VirtualBox's default.
    int kilobytes = network_usage_kilobytes(down, up);
    if (kilobytes) vm.set_network_usage(kilobytes);
}

std::optional<TASK_ENDING> check_completion_trigger(HANDOFF_STATE& state, VBOX_VM& vm) {
    if (state.completion_detect_time == 0) {
        // Only a regular file ends the job: a link could point at any file
        // of the slot that always exists.
        BENEATH_KIND kind = kind_beneath(SHARED_DIRECTORY, vm.completion_trigger_file);
        if (kind == BENEATH_KIND::FILE) {
            state.completion_detect_time = dtime_monotonic();
        } else if (kind != BENEATH_KIND::NONE && remove_non_file_trigger(state, vm.completion_trigger_file)) {
            log_msg("completion trigger file %s is not a regular file\n", vm.completion_trigger_file.c_str());
        }
        return std::nullopt;
    }
    if (dtime_monotonic() <= state.completion_detect_time + COMPLETION_GRACE) return std::nullopt;
    return TASK_ENDING::finish(0)
        .because("the guest's completion trigger file " + vm.completion_trigger_file +
                 " appeared more than 60 s ago: the job is done.")
        .removing_vm()
        .keeping_priority()
        .dumping_logs(LOG_DUMP::FULL);
}

void check_trickle_triggers(HANDOFF_STATE& state, VBOX_VM& vm) {
    for (const std::string& name : vm.trickle_trigger_files) {
        // Names are resolved beneath the shared directory, never through a
        // link: what the guest left there cannot reach a host file.
        BENEATH_KIND kind = kind_beneath(SHARED_DIRECTORY, name);
        if (kind == BENEATH_KIND::NONE) continue;
        if (kind != BENEATH_KIND::FILE) {
            // A link, FIFO or directory is no message; it is reported and
            // removed, never followed or read.
            if (remove_non_file_trigger(state, name)) {
                log_msg("can't read trickle trigger file %s\n", name.c_str());
            }
            continue;
        }
        std::string text;
        if (read_guest_file(SHARED_DIRECTORY, name, text, MAX_TRIGGER_FILE_SIZE)) {
            log_msg("can't read trickle trigger file %s\n", name.c_str());
        } else {
            int rc = quern_send_trickle_up(name.c_str(), text.c_str());
            // The client has not taken the last message yet, or the message
            // file could not be written (a full disk): this trigger and
            // every later one stay for a later check, so that the messages
            // go out in the job file's order, each once.
            if (rc == ERR_RETRY) return;
            if (rc) {
                log_msg("quern_send_trickle_up() failed: %s\n", quernerror(rc));
                return;
            }
            log_msg("sent trickle-up of variety %s\n", name.c_str());
        }
        // Deleted once sent, or when it cannot be read: a trigger that is
        // no message is dropped rather than tried forever.
        delete_beneath(SHARED_DIRECTORY, name);
    }
}

void check_trickle_period(HANDOFF_STATE& state, double elapsed, double period) {
    if (elapsed - state.last_trickle_report_time < period) return;
    char text[256];
    snprintf(text, sizeof(text), "<cpu_time>%f</cpu_time>", elapsed);
    int rc = quern_send_trickle_up(TRICKLE_PERIOD_VARIETY, text);
    // The client has not taken the last message yet: tried again in the
    // next iteration, from the same due time.
    if (rc == ERR_RETRY) return;
    state.last_trickle_report_time = elapsed;
    log_msg("Status Report: Trickle-Up Event.\n");
    if (rc) log_msg("Sending Trickle-Up Event failed (%d).\n", rc);
}
