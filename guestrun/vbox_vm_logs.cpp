// VBOX_VM: VirtualBox's log files, the guest log echo, the readiness check
// and the failure classification by the error names in the machine log.
//
// The machine log and the service log are mirrored into the slot directory
// on every read while VirtualBox's own files exist; the copies outlive the
// machine, so a failed job can still show them after it was removed. A read
// of a log that did not change since the last one copies and reads nothing:
// the text read last time is handed out again. Every poll reads the machine
// log, so a copy of the whole log each second would wear a volunteer's disk
// for nothing.

#include "guestrun/vbox_vm.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>

#include "guestrun/guestrun_log.h"
#include "guestrun/vbox_output.h"
#include "lib/error_numbers.h"
#include "lib/file_mirror.h"
#include "lib/filesys.h"

namespace {

// Tail reads return at most this many bytes of the end of a file.
const unsigned long LOG_TAIL_BYTES = 8192;
// A tail this long very likely starts inside a line; that line is dropped.
const size_t LOG_TAIL_PARTIAL_LINE_MIN = 8000;

const char* const GUEST_LOG_MARK = "Guest Log:";

// The failure tests read the current run's machine log back from its end
// this far, so that a reason logged before the statistics dump of a
// powered-off VM (tens of KB) is still found. VirtualBox begins a new
// VBox.log at every start of the VM process, so this is the run itself but
// for a run that logged more (a guest that writes its log through the VM).
const unsigned long RUN_LOG_BYTES = 4ul << 20;

// What VBox.log says when the remote desktop server could not be loaded.
const char* const VRDE_UNAVAILABLE_TEXT = "VRDE: VirtualBox Remote Desktop Extension is not available.";

// The kernel-driver warnings the tool prints before any answer on a Linux
// host whose VirtualBox cannot reach its driver: VirtualBox's own, and the
// forms of distribution builds.
const char* const DRIVER_WARNINGS[] = {
    "WARNING: The vboxdrv kernel module is not loaded.",
    "WARNING: The character device /dev/vboxdrv does not exist.",
    "WARNING: The VirtualBox kernel modules do not match this version of VirtualBox.",
};

// Reads `path` into `text`, whole or only its tail. A tail of
// LOG_TAIL_PARTIAL_LINE_MIN bytes or more loses everything up to and
// including its first newline, so that it starts with a whole line.
void read_log_text(const std::string& path, std::string& text, bool tail_only) {
    if (!tail_only) {
        read_file_string(path.c_str(), text, 0, /*tail=*/false);
        return;
    }
    read_file_string(path.c_str(), text, LOG_TAIL_BYTES, /*tail=*/true);
    if (text.size() >= LOG_TAIL_PARTIAL_LINE_MIN) {
        size_t nl = text.find('\n');
        if (nl == std::string::npos) {
            text.clear();
        } else {
            text.erase(0, nl + 1);
        }
    }
}

// One of VirtualBox's logs mirrored into the slot, with the texts last read
// from the copy (index: tail_only).
struct LOG_COPY {
    explicit LOG_COPY(const std::string& source, const std::string& copy) : mirror(source, copy) {}
    FILE_MIRROR mirror;
    std::string text[2];
    bool have_text[2] = {false, false};
    // The last RUN_LOG_BYTES, read only when a failure test asks.
    std::string run_text;
    bool have_run_text = false;

    void forget_texts() { have_text[0] = have_text[1] = have_run_text = false; }
};

// The mirrors of this process, by source and copy path. A task has one
// machine log and one service log. The paths are relative to the working
// directory: after a change of it (as between tests) the mirror finds files
// other than those it saw, by their device, inode and times, and copies
// whole.
LOG_COPY& log_copy(const std::string& source, const std::string& copy) {
    static std::map<std::string, std::unique_ptr<LOG_COPY>> copies;
    std::unique_ptr<LOG_COPY>& entry = copies[source + '\n' + copy];
    if (!entry) entry.reset(new LOG_COPY(source, copy));
    return *entry;
}

// Brings the copy of VirtualBox's `source` log up to date when the source
// exists, then reads the copy (or hands out the text read last time when
// neither changed). 0, or ERR_NOT_FOUND when there is no copy; `log_text` is
// then kept.
int read_copied_log(const std::string& source, const std::string& copy, std::string& log_text, bool tail_only,
                    const char* stale_used_msg, const char* not_found_msg) {
    LOG_COPY& lc = log_copy(source, copy);
    bool changed = false;
    int rc = lc.mirror.sync(changed);
    if (rc == ERR_NOT_FOUND) {
        log_msg("%s\n", stale_used_msg);
    }
    if (changed) lc.forget_texts();
    // A successful sync has just seen the copy.
    if (rc != 0 && !quern_file_exists(copy.c_str())) {
        log_msg("%s\n", not_found_msg);
        return ERR_NOT_FOUND;
    }
    if (!lc.have_text[tail_only]) {
        read_log_text(copy, lc.text[tail_only], tail_only);
        lc.have_text[tail_only] = true;
    }
    log_text = lc.text[tail_only];
    return 0;
}

// The end of the current run's machine log, up to RUN_LOG_BYTES from whole
// lines, brought up to date as read_copied_log does but without its
// warnings: the failure tests ask after a warning was already given. Empty
// when there is no copy.
const std::string& run_log_text(const std::string& source, const std::string& copy) {
    LOG_COPY& lc = log_copy(source, copy);
    bool changed = false;
    lc.mirror.sync(changed);
    if (changed) lc.forget_texts();
    if (!lc.have_run_text) {
        lc.run_text.clear();
        if (quern_file_exists(copy.c_str())) {
            read_file_string(copy.c_str(), lc.run_text, RUN_LOG_BYTES, /*tail=*/true);
            if (lc.run_text.size() >= RUN_LOG_BYTES) {
                size_t nl = lc.run_text.find('\n');
                lc.run_text.erase(0, nl == std::string::npos ? lc.run_text.size() : nl + 1);
            }
        }
        lc.have_run_text = true;
    }
    return lc.run_text;
}

// One decimal number as "%d" reads it (leading blanks, optional sign);
// values beyond the int range are clamped rather than overflowing.
bool read_int(const char*& p, int& value) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(p, &end, 10);
    if (end == p) return false;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    value = static_cast<int>(v);
    p = end;
    return true;
}

// Reads the leading time stamp hours:minutes:seconds.fraction of a machine
// log line. False unless all four numbers are there.
bool parse_guest_log_time(const char* line, int stamp[GUEST_LOG_TIME_FIELDS]) {
    const char separators[GUEST_LOG_TIME_FIELDS] = {':', ':', '.', '\0'};
    const char* p = line;
    for (int i = 0; i < GUEST_LOG_TIME_FIELDS; ++i) {
        if (!read_int(p, stamp[i])) return false;
        if (separators[i]) {
            if (*p != separators[i]) return false;
            ++p;
        }
    }
    return true;
}

// Field by field, the first difference decides; equal is not later.
bool is_later(const int a[GUEST_LOG_TIME_FIELDS], const int b[GUEST_LOG_TIME_FIELDS]) {
    for (int i = 0; i < GUEST_LOG_TIME_FIELDS; ++i) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return false;
}

// Path of `name` in the slot directory. The slot is also the working
// directory, so when its name cannot be read (too long for the buffer) the
// relative name still points there, never at the file system's root.
std::string in_slot(VBOX_VM& vm, const char* name) {
    std::string slot_dir;
    if (!vm.get_slot_directory(slot_dir)) return name;
    return slot_dir + "/" + name;
}

bool contains_any(const std::string& text, std::initializer_list<const char*> needles) {
    for (const char* needle : needles) {
        if (text.find(needle) != std::string::npos) return true;
    }
    return false;
}

// Like contains_any(), but a needle on one of the guest's own lines ("Guest
// Log:") does not count: the guest chooses that text, and what VirtualBox or
// the host went through is never read from it.
bool host_text_contains_any(const std::string& text, std::initializer_list<const char*> needles) {
    for (const char* needle : needles) {
        for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
            size_t line_start = text.rfind('\n', pos);
            line_start = line_start == std::string::npos ? 0 : line_start + 1;
            size_t guest_mark = text.find(GUEST_LOG_MARK, line_start);
            if (guest_mark == std::string::npos || guest_mark > pos) return true;
        }
    }
    return false;
}

// The copy of the machine log is named relative to the working directory,
// which is the slot: the machine log is read on every poll, and the slot's
// absolute name would cost a getcwd() each time.
const char* const MACHINE_LOG_COPY = "VBox.log";

std::string machine_log_source(const std::string& job_vm_name) {
    return job_vm_name + "/Logs/VBox.log";
}

const std::string& machine_run_log(const std::string& job_vm_name) {
    return run_log_text(machine_log_source(job_vm_name), MACHINE_LOG_COPY);
}

// The kernel-driver warning at the start of a line of `output`, or null.
const char* driver_warning(const std::string& output) {
    for (const std::string& line : output_lines(output)) {
        for (const char* warning : DRIVER_WARNINGS) {
            if (line_starts_with(line, warning)) return warning;
        }
    }
    return nullptr;
}

}  // namespace

int VBOX_VM::get_vm_log(std::string& log_text, bool tail_only) {
    return read_copied_log(machine_log_source(job_vm_name), MACHINE_LOG_COPY, log_text, tail_only,
                           "WARNING: Stale VirtualBox VM Log used.", "WARNING: Stale VirtualBox VM Log Not Found.");
}

int VBOX_VM::get_system_log(std::string& log_text, bool tail_only) {
    return read_copied_log(vbox_user_home + "/VBoxSVC.log", "VBoxSVC.log", log_text, tail_only,
                           "WARNING: Stale VirtualBox System Log used.",
                           "WARNING: Stale VirtualBox System Log Not Found.");
}

int VBOX_VM::get_trace_log(std::string& log_text, bool tail_only) {
    std::string path = in_slot(*this, VBOX_TRACE_FILENAME);
    if (!quern_file_exists(path.c_str())) return ERR_NOT_FOUND;
    read_log_text(path, log_text, tail_only);
    return 0;
}

void VBOX_VM::dump_vmguestlog_entries() {
    // Runs on every poll over the log's tail: the marks are searched in the
    // text itself, and only the lines that hold one are looked at.
    size_t start = 0;
    for (size_t mark; (mark = vm_log.find(GUEST_LOG_MARK, start)) != std::string::npos;) {
        // Only whole lines: text after the last newline waits for the next read.
        size_t nl = vm_log.find('\n', mark);
        if (nl == std::string::npos) break;
        size_t line_start = vm_log.rfind('\n', mark);
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        start = nl + 1;
        // A line without a complete time stamp cannot be ordered against
        // the ones already echoed, so it is never echoed. The stamp's
        // numbers end before the mark, so the parse stays inside the line.
        int stamp[GUEST_LOG_TIME_FIELDS];
        if (!parse_guest_log_time(vm_log.c_str() + line_start, stamp)) continue;
        if (!is_later(stamp, last_guest_log_time)) continue;
        for (int i = 0; i < GUEST_LOG_TIME_FIELDS; ++i) last_guest_log_time[i] = stamp[i];
        log_msg("%.*s\n", static_cast<int>(nl - mark), vm_log.c_str() + mark);
    }
}

void VBOX_VM::dump_hypervisor_logs(bool include_logs) {
    std::string system_log, vm_log_text, trace_log;
    get_system_log(system_log, /*tail_only=*/true);
    get_vm_log(vm_log_text, /*tail_only=*/true);
    get_trace_log(trace_log, /*tail_only=*/true);

    int status = 0;
    // waitpid(0, ...) would reap any child of our group; only ask about a
    // known VM process.
    if (vm_pid > 0) waitpid(vm_pid, &status, WNOHANG);

    if (include_logs) {
        log_bare("\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n    VM Trace Log:\n\n%s",
                 system_log.c_str(), vm_log_text.c_str(), trace_log.c_str());
    }
    if (status) {
        log_bare("\n    VM Exit Code: %d (0x%x)\n\n", status, static_cast<unsigned>(status));
    }
}

void VBOX_VM::dump_hypervisor_status_reports() {}

bool VBOX_VM::is_system_ready(std::string& reason_text) {
    std::string command = "list hostinfo ";
    std::string output;
    bool ready = vbm_popen(command, output, "host info", /*log_error=*/true, /*retry_failures=*/true,
                           VBM_DEFAULT_TIMEOUT, /*log_trace=*/true) == 0;

    if (output.empty()) {
        log_msg("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n");
        reason_text = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    if (output.find("Processor count:") == std::string::npos) {
        log_msg("WARNING: Communication with VM Hypervisor failed.\n");
        reason_text = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    const char* warning = driver_warning(output);
    if (warning) {
        log_lines("%s\nWARNING: Please update/recompile VirtualBox kernel drivers.\n", warning);
        reason_text = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
    }
    return ready;
}

bool VBOX_VM::is_logged_failure(std::initializer_list<const char*> texts) {
    return host_text_contains_any(vm_log, texts) || host_text_contains_any(machine_run_log(job_vm_name), texts);
}

bool VBOX_VM::is_logged_failure_vm_extensions_disabled() {
    // VT-x switched off in the BIOS is VERR_VMX_MSR_ALL_VMX_DISABLED from
    // VirtualBox 5.0 on and VERR_VMX_MSR_VMX_DISABLED in 7.x; the other
    // names are those of older releases.
    return is_logged_failure({"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED", "VERR_VMX_MSR_VMXON_DISABLED",
                              "VERR_VMX_MSR_SMX_VMXON_DISABLED", "VERR_VMX_MSR_ALL_VMX_DISABLED",
                              "VERR_VMX_MSR_VMX_DISABLED"});
}

bool VBOX_VM::is_logged_failure_vm_extensions_in_use() {
    // Another hypervisor of the host holds the extensions. VERR_NEM_*: it is
    // Hyper-V (or VBS, WSL2 on it) and VirtualBox found no native interface
    // to share them, or could not set up its partition there; Windows hosts
    // answer the raw-mode fallback with VERR_SUPDRV_NO_RAW_MODE_HYPER_V_ROOT,
    // whose text older releases log alone.
    return is_logged_failure({"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE", "VERR_NEM_NOT_AVAILABLE",
                              "VERR_NEM_VM_CREATE_FAILED", "VERR_SUPDRV_NO_RAW_MODE_HYPER_V_ROOT",
                              "Raw-mode is unavailable courtesy of Hyper-V"});
}

bool VBOX_VM::is_logged_failure_vm_extensions_not_supported() {
    return is_logged_failure({"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_VM::is_logged_failure_host_out_of_memory() {
    // The host ran out of memory for the guest's pages: "Failed to procure
    // handy pages; rc=VERR_NO_MEMORY" (or VERR_NO_PAGE_MEMORY), then the
    // runtime error HostMemoryLow, after which the VM often ends in a guru
    // meditation that is no fault of the guest.
    return is_logged_failure({"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY", "VERR_NO_LOW_MEMORY", "VERR_NO_PAGE_MEMORY",
                              "Failed to procure handy pages", "HostMemoryLow"});
}

bool VBOX_VM::is_logged_failure_guest_job_out_of_memory() {
    // The guest's own report, on its own log lines.
    return contains_any(vm_log, {"EXIT_OUT_OF_MEMORY"}) ||
           contains_any(machine_run_log(job_vm_name), {"EXIT_OUT_OF_MEMORY"});
}

bool VBOX_VM::remote_desktop_unavailable() {
    if (!host_text_contains_any(machine_run_log(job_vm_name), {VRDE_UNAVAILABLE_TEXT})) {
        return false;
    }
    log_msg("Remote desktop not announced: VBox.log says \"%s\"\n", VRDE_UNAVAILABLE_TEXT);
    return true;
}

bool VBOX_VM::is_virtualbox_error_recoverable(int result_code) {
    return result_code == VBM_SESSION_LOCKED;
}
