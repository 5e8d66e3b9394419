// The job supervisor's start-up steps and its supervision loop; see
// supervisor.h.

#include "guestrun/supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "guestrun/checkpoint.h"
#include "guestrun/guestrun_log.h"
#include "guestrun/handoffs.h"
#include "guestrun/job_file.h"
#include "guestrun/shared_directory.h"
#include "guestrun/task_ending.h"
#include "guestrun/task_state.h"
#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/exit_status.h"
#include "lib/filesys.h"
#include "lib/md5_file.h"
#include "lib/wake_word.h"
#include "runtime/quern_api.h"

double elapsed_time = 0;
double trickle_period = 0;

namespace {

// The image whose modification time seeds the checkpoint offset, whatever
// image --vmimage selects.
const char* const DEFAULT_IMAGE_FILENAME = "vm_image.vdi";

// How long the VM may take to come online after its start, seconds.
const double ONLINE_TIMEOUT = 300;
// Pause before a temporary exit after a failed start, seconds.
const double START_FAILURE_PAUSE = 5;
// Period of the loop and of the online wait, seconds.
const double ITERATION_PERIOD = 1;
// Work longer than this is not paced (a full second is slept after it), and
// an iteration longer than this earns 1 s: a host or a task that was frozen.
const double ITERATION_OVERRUN = 60;
// Iterations between readings of CPU time and trigger files.
const int TRIGGER_CHECK_PERIOD = 10;
// Elapsed seconds between two status reports in the log.
const double LOG_STATUS_REPORT_PERIOD = 6000;
// Qualifying iterations between two readings of the network counters.
const double NET_POLL_PERIOD = 600;
// Bound of the virtual CPU count, far above what VirtualBox accepts.
const double MAX_VM_CPUS = 1024;
// Digest characters of the result name used in the VM's name.
const size_t VM_NAME_DIGEST_LEN = 16;
// Restarts from the last snapshot after the VM's process died, before the
// task takes such a death for the guest's own and finishes; counted since
// the last snapshot, so a guest that goes on making progress is never
// given up.
const int MAX_VM_DEATHS = 3;

const char* const VM_EXTENSIONS_HELP_URL = "https://en.wikipedia.org/wiki/X86_virtualization";

const char* const UNMANAGEABLE_REASON = "VM job unmanageable, restarting later.";

bool status_flag(const int& field) {
    return quern_status_get(field) != 0;
}

// A stop signal a standalone run received (SIGINT, SIGTERM, SIGHUP); 0 for
// none. Written by the handler, read by the main thread.
volatile sig_atomic_t stop_signal = 0;

void note_stop_signal(int sig) {
    stop_signal = sig;
}

void take_stop_signals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = note_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
    }
    return "a signal";
}

// The client wants the task to stop (a quit, an abort, or no heartbeat), or
// the user stopped a standalone run.
bool stop_requested() {
    return status_flag(quern_status.no_heartbeat) || status_flag(quern_status.quit_request) ||
           status_flag(quern_status.abort_request) || stop_signal != 0;
}

// The supervisor whose steps the runner's hook asks about; main() owns it.
SUPERVISOR* calls_for = nullptr;

// The runner's hook (vbm_abandon_calls): a call of a step that answers quit
// and abort is abandoned as soon as the task is to stop.
bool abandon_calls_for_stop() {
    bool abandon = calls_for && calls_for->answering_requests && stop_requested();
    if (abandon) calls_for->step_cut_short = true;
    return abandon;
}

// How a stop that was asked for ends the task, if one was: a quit, a lost
// heartbeat or a stop signal powers the VM off and keeps it for the next
// start, a temporary exit; an abort removes it, dumps its logs, finish 194.
std::optional<TASK_ENDING> requested_ending() {
    const char* const KEPT = "; the VM is powered off and kept for the next start.";
    if (status_flag(quern_status.no_heartbeat)) {
        return TASK_ENDING::temporary_exit(nullptr).because(std::string("no heartbeat from the client") + KEPT);
    }
    if (status_flag(quern_status.quit_request)) {
        return TASK_ENDING::temporary_exit(nullptr).because(std::string("the client asked the task to quit") + KEPT);
    }
    if (status_flag(quern_status.abort_request)) {
        return TASK_ENDING::finish(EXIT_ABORTED)
            .because("the client aborted the task; the VM is removed.")
            .removing_vm()
            .dumping_logs(LOG_DUMP::FULL);
    }
    if (int sig = stop_signal) {
        return TASK_ENDING::temporary_exit(nullptr).because(std::string("stopped by ") + signal_name(sig) + KEPT);
    }
    return std::nullopt;
}

// Runs `step`, VirtualBox calls of the start-up or of one step of the loop,
// answering quit and abort meanwhile: a request that comes while a call
// runs ends that call (and the calls after it) at once, instead of after
// its deadline, and the task ends as soon as the step returns, as the
// loop's own check would end it at its next iteration; when the step was
// cut short, after asking for the VM's state again. Returns the step's
// result when no stop was asked for.
template <typename STEP>
int answering_quit_and_abort(SUPERVISOR& sv, VBOX_VM& vm, STEP step) {
    sv.answering_requests = true;
    sv.step_cut_short = false;
    int rc = step();
    sv.answering_requests = false;
    if (std::optional<TASK_ENDING> ending = requested_ending()) {
        if (sv.step_cut_short) vm.poll(/*log_state=*/false);
        end_task(sv, vm, *ending);
    }
    return rc;
}

}  // namespace

// ---- Start-up ---------------------------------------------------------------

void start_client_runtime(SUPERVISOR& sv) {
    QUERN_OPTIONS opts;
    memset(&opts, 0, sizeof(opts));
    opts.main_program = true;
    opts.check_heartbeat = true;
    opts.handle_process_control = true;
    int rc = quern_init_options(&opts);
    if (rc) {
        log_msg("quern_init_options() failed: %d\n", rc);
        exit(rc < 0 ? -rc : rc);
    }
    quern_get_init_data_p(&sv.aid);
    sv.standalone = quern_is_standalone();
    calls_for = &sv;
    vbm_abandon_calls = abandon_calls_for_stop;
    // Without a client the user stops the run: Ctrl-C is a quit.
    if (sv.standalone) take_stop_signals();
}

int checkpoint_offset_from_seed(unsigned seed) {
    srand(seed);
    return static_cast<int>(rand() / 2147483647.0 * 100000.0) % CHECKPOINT_OFFSET_RANGE;
}

void announce_start(SUPERVISOR& sv) {
    log_msg("guestrun (%d.%d.%d): starting\n", GUESTRUN_VERSION_MAJOR, GUESTRUN_VERSION_MINOR,
            GUESTRUN_VERSION_RELEASE);
    unsigned long long now = static_cast<unsigned long long>(time(nullptr));
    unsigned seed = static_cast<unsigned>(now);
    struct stat st;
    if (stat(DEFAULT_IMAGE_FILENAME, &st) == 0) {
        // The product of two times, truncated to 32 bits.
        seed = static_cast<unsigned>(static_cast<unsigned long long>(st.st_mtime) * now);
    }
    sv.checkpoint_offset =
        sv.checkpoint_offset_given >= 0 ? sv.checkpoint_offset_given : checkpoint_offset_from_seed(seed);
    log_msg("Feature: Checkpoint interval offset (%d seconds)\n", sv.checkpoint_offset);
    if (trickle_period > 0) log_msg("Feature: Enabling trickle-ups (Interval: %f)\n", trickle_period);
}

bool is_incompatible_vbox_version(const std::string& version) {
    static const char* const refused[] = {"4.2.6", "4.2.18", "4.3.0"};
    for (const char* v : refused) {
        if (version.find(v) != std::string::npos) return true;
    }
    return false;
}

void check_environment(SUPERVISOR& sv, VBOX_VM& vm) {
    if (vm.initialize()) {
        log_msg("Could not detect VM Hypervisor. Rescheduling execution for a later date.\n");
        leave_temporarily("Detection of VM Hypervisor failed.", /*notice=*/false);
    }
    if (!vm.vbox_version.empty()) log_msg("Detected: VirtualBox %s\n", vm.vbox_version.c_str());
    std::string app_info = std::string(sv.aid.project_dir) + "/app_info.xml";
    if (quern_file_exists(app_info.c_str())) log_msg("Detected: Anonymous Platform Enabled\n");
    if (sv.aid.using_sandbox) log_msg("Detected: Sandbox Configuration Enabled\n");
    if (sv.aid.vbox_window || sv.standalone) {
        log_msg("Detected: Headless Mode Disabled\n");
        vm.headless = false;
    }
    if (sv.aid.using_sandbox && sv.aid.vbox_window) {
        // Kept byte for byte, "headfull" included: log scanners match this text.
        log_lines(
            "Invalid configuration detected.\n"
            "NOTE: QUERN cannot be installed as a service and run VirtualBox in headfull mode at the same time.\n");
        leave_temporarily("Incompatible configuration detected.", /*notice=*/false);
    }
    if (is_incompatible_vbox_version(vm.vbox_version)) {
        log_msg("Incompatible version of VirtualBox detected. Please upgrade to a later version.\n");
        leave_temporarily("Incompatible version of VirtualBox detected; please upgrade.", /*notice=*/true);
    }
    std::string message;
    if (!vm.is_system_ready(message)) {
        log_msg("Could not communicate with VM Hypervisor. Rescheduling execution for a later date.\n");
        leave_temporarily(message.c_str(), /*notice=*/false);
    }
}

void name_vm_and_media(VBOX_VM& vm, const APP_INIT_DATA& aid, bool standalone, int vmimage) {
    char buf[256];
    if (!standalone && vmimage) {
        snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_image", vmimage, "vdi");
        vm.image_filename = buf;
    } else {
        vm.image_filename = DEFAULT_IMAGE_FILENAME;
    }
    if (vm.enable_floppyio) {
        if (standalone) {
            snprintf(buf, sizeof(buf), "%s.%s", "vm_floppy", "img");
        } else {
            snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_floppy", aid.slot, "img");
        }
        vm.floppy_image_filename = buf;
    }
    if (vm.enable_cache_disk) vm.cache_disk_filename = "vm_cache.vdi";
    if (vm.enable_isocontextualization) vm.iso_image_filename = "vm_isocontext.iso";
    if (standalone) {
        vm.job_vm_name = "quern_standalone";
        vm.vm_description = "standalone";
    } else {
        vm.job_vm_name = "quern_" + md5_string(std::string(aid.result_name)).substr(0, VM_NAME_DIGEST_LEN);
        vm.vm_description = aid.result_name;
    }
}

std::string vm_cpu_count_text(double ncpus, double nthreads) {
    if (ncpus > 1 || nthreads > 1) {
        double n = nthreads != 0 ? nthreads : ncpus;
        // A value from the command line or the client may be anything;
        // it must not overflow the conversion nor ask for less than one CPU.
        if (!std::isfinite(n) || n < 1) n = 1;
        if (n > MAX_VM_CPUS) n = MAX_VM_CPUS;
        char buf[32];
        snprintf(buf, sizeof(buf), "%d", static_cast<int>(ceil(n)));
        return buf;
    }
    return "1";
}

void load_job(SUPERVISOR& sv, VBOX_VM& vm) {
    int rc = parse_job_file(vm);
    if (rc) {
        log_msg("can't parse job file: %d\n", rc);
        finish_before_vm(rc);
    }
    log_msg("Detected: Minimum checkpoint interval (%f seconds)\n", vm.minimum_checkpoint_interval);
    if (vm.enable_shared_directory) prepare_shared_directory(vm);
    name_vm_and_media(vm, sv.aid, sv.standalone, sv.vmimage);
    vm.vm_cpu_count = vm_cpu_count_text(sv.aid.ncpus, sv.nthreads);
}

void recall_task(SUPERVISOR& sv, VBOX_VM& vm) {
    const TASK_RECORD& task = load_task_record(vm.job_vm_name);
    if (task.state != TASK_STATE::ENDED) return;
    char why[128];
    snprintf(why, sizeof(why), "the job had ended with status %d before the last run was stopped; finishing its clean-up.",
             task.ending.status);
    vm.vm_name = vm.job_vm_name;
    // A power-off acts on the flags of a poll: the VM may still run.
    end_task(sv, vm, task.ending.because(why).polling_first().keeping_priority());
}

bool restore_checkpoint(SUPERVISOR& sv, VBOX_VM& vm) {
    read_checkpoint(elapsed_time, sv.cpu_time, vm);
    sv.checkpoint_cpu_time = sv.cpu_time;
    return !(vm.job_duration != 0 && elapsed_time > vm.job_duration);
}

namespace {

// Notes of the start failures, printed below a line with the prefix alone.
// Kept byte for byte, "VboxSvc" and the two spaces included: log scanners match this note.
const char* const NOTE_SERVICE_CRASHED =
    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
    "    operation and this job cannot be recovered.\n";
const char* const NOTE_ALREADY_RUNNING =
    "   NOTE: VM was already running.\n"
    "    QUERN will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char* const NOTE_VM_STATE_UNANSWERED =
    "    QUERN will be notified that it needs to clean up the environment.\n"
    "    This is a temporary problem and so this job will be rescheduled for another time.\n";
// Kept byte for byte, "addresssed" included: log scanners match this note.
const char* const NOTE_EXTENSIONS_NOT_SUPPORTED =
    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was configured to require\n"
    "    hardware acceleration for virtual machines, but your processor does not support the required feature.\n"
    "    Please report this issue to the project so that it can be addresssed.\n";
const char* const NOTE_EXTENSIONS_IN_USE =
    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware acceleration\n"
    "    for virtual machines feature in exclusive mode.\n";
const char* const NOTE_HOST_OUT_OF_MEMORY =
    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual machine.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char* const NOTE_SESSION_LOCKED =
    "   NOTE: VM session lock error encountered.\n"
    "    QUERN will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

const char* const CLEAN_UP_REASON = "VM environment needed to be cleaned up.";

// The BIOS note, with the address of the help page.
const std::string& note_extensions_disabled() {
    static const std::string note =
        std::string(
            "   NOTE: QUERN has detected that your computer's processor supports hardware acceleration for\n"
            "    virtual machines but the hypervisor failed to successfully launch with this feature enabled.\n"
            "    This means that the hardware acceleration feature has been disabled in the computer's BIOS.\n"
            "    Please enable this feature in your computer's BIOS.\n"
            "    Intel calls it 'VT-x'\n"
            "    AMD calls it 'AMD-V'\n"
            "    More information can be found here: ") +
        VM_EXTENSIONS_HELP_URL + "\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
    return note;
}

}  // namespace

namespace {

// A failed start that may pass: the client learns the VM's process id, the
// task waits a little and exits to be started again; the VM stays as it is.
TASK_ENDING start_failure_temporary(const char* reason) {
    return TASK_ENDING::temporary_exit(reason)
        .because(std::string("the VM could not be started; trying again later: ") + reason)
        .leaving_vm()
        .keeping_priority()
        .reporting_vm_pid_and_pausing(START_FAILURE_PAUSE);
}

// The reason of a start that failed because of the host, not the job: a
// call that hit its deadline says nothing about the job, nor does a
// VirtualBox service that cannot be reached or a disk that is full. Null
// for any other failure.
const char* host_fault_reason(VBOX_VM& vm, int rc) {
    if (rc == ERR_TIMEOUT && vm.last_call_hit_deadline) {
        return "A VirtualBox command did not finish in time; the task will be started again later.";
    }
    if (rc == VBM_SERVICE_UNREACHABLE) return "Communication with VM Hypervisor failed.";
    // The floppy image is the one file create_vm() writes itself: failing
    // to, the slot's disk is full or failing.
    if (rc == ERR_FWRITE || vm.vm_log.find("VERR_DISK_FULL") != std::string::npos) {
        return "The host's disk is full; the task will be started again later.";
    }
    return nullptr;
}

// A failed start that ends the task: the checkpoint file keeps the earlier
// runs' CPU time; the VM stays unless the row removes it.
TASK_ENDING start_failure_finish(int code) {
    return TASK_ENDING::finish(code)
        .because("the VM could not be started (" + std::to_string(code) + ").")
        .leaving_vm()
        .keeping_priority()
        .writing_checkpoint();
}

}  // namespace

TASK_ENDING classify_start_failure(VBOX_VM& vm, int rc, bool* unexplained) {
    if (unexplained) *unexplained = false;
    if (rc == VBM_RPC_SERVER_UNAVAILABLE) return start_failure_finish(ERR_EXEC).with_note(NOTE_SERVICE_CRASHED);
    if (rc == ERR_NOT_EXITED) return start_failure_temporary(CLEAN_UP_REASON).with_note(NOTE_ALREADY_RUNNING);
    if (rc == ERR_INVALID_PARAM) return start_failure_temporary("Please upgrade QUERN to the latest version.");
    if (rc == VM_STATE_UNANSWERED) return start_failure_temporary(CLEAN_UP_REASON).with_note(NOTE_VM_STATE_UNANSWERED);
    if (vm.is_logged_failure_vm_extensions_disabled()) {
        return start_failure_finish(ERR_EXEC).with_note(note_extensions_disabled()).removing_vm();
    }
    if (vm.is_logged_failure_vm_extensions_not_supported()) {
        return start_failure_finish(rc).with_note(NOTE_EXTENSIONS_NOT_SUPPORTED).removing_vm();
    }
    if (vm.is_logged_failure_vm_extensions_in_use()) {
        // Kept byte for byte, "Forign" included: the client shows this reason and scanners match it.
        return start_failure_temporary("Forign VM Hypervisor locked hardware acceleration features.")
            .with_note(NOTE_EXTENSIONS_IN_USE);
    }
    if (vm.is_logged_failure_host_out_of_memory()) {
        return start_failure_temporary("VM Hypervisor was unable to allocate enough memory to start VM.")
            .with_note(NOTE_HOST_OUT_OF_MEMORY);
    }
    if (vm.is_virtualbox_error_recoverable(rc)) {
        return start_failure_temporary(CLEAN_UP_REASON).with_note(NOTE_SESSION_LOCKED);
    }
    if (const char* reason = host_fault_reason(vm, rc)) {
        // Nothing is removed, nor the image deleted: the next start finds
        // what is there (a creation that did not finish is built again).
        // A VM that was started is stopped, so that it does not run for the
        // whole delay of the temporary exit.
        return start_failure_temporary(reason).polling_first().powering_off();
    }
    if (unexplained) *unexplained = true;
    return start_failure_finish(rc).removing_vm().dumping_logs(LOG_DUMP::FULL);
}

namespace {

// Finds the task's VM, or builds it with the creation recorded around it:
// CREATING before the first command, CREATED once the VM is complete. What
// an earlier creation left unfinished is removed first. `created` tells
// whether this run built it.
int find_or_build_vm(SUPERVISOR& sv, VBOX_VM& vm, bool& created) {
    created = false;
    if (task_record().state == TASK_STATE::CREATING) {
        int rc = vm.remove_unfinished_vm();
        if (rc) return rc;
    }
    bool found = false;
    int rc = vm.locate_vm(found);
    if (rc) return rc;
    if (found) {
        // A slot without a record may hold a VM of its own: it is taken as
        // complete, as it always was.
        if (task_record().state == TASK_STATE::FRESH) record_task(TASK_RECORD::created(0));
        return 0;
    }
    record_task(TASK_RECORD::creating());
    rc = vm.create_vm();
    if (rc) return rc;
    // The host ports the VM was built with (its port forward, its remote
    // desktop) are kept before the VM counts as complete: a run stopped
    // from here on is followed by one that announces the same ports.
    write_checkpoint(elapsed_time, sv.cpu_time, vm);
    record_task(TASK_RECORD::created(0));
    created = true;
    return 0;
}

// The VM stopped abnormally because its process is gone (killed by the
// out-of-memory killer, say), not in a state it entered itself, such as a
// guru meditation, whose process stays.
bool vm_process_died(VBOX_VM& vm) {
    return vm.crashed && vm.vm_pid && vm.vm_process_ended();
}

// A VM whose process died is started again from its last snapshot by the
// next run, up to MAX_VM_DEATHS times since that snapshot; the count is
// recorded before the ending is handed back. None when the deaths are used
// up (or the task has no count to keep): the death is then the guest's.
std::optional<TASK_ENDING> restart_after_vm_death() {
    TASK_RECORD task = task_record();
    if (task.state != TASK_STATE::CREATED && task.state != TASK_STATE::RUNNING) return std::nullopt;
    if (task.vm_deaths >= MAX_VM_DEATHS) return std::nullopt;
    task.vm_deaths++;
    log_msg("VM process died (%d of %d restarts since the last snapshot); the task resumes from its last snapshot.\n",
            task.vm_deaths, MAX_VM_DEATHS);
    record_task(task);
    return TASK_ENDING::temporary_exit("VM process died unexpectedly; resuming from the last snapshot.")
        .because("the VM's process died; it is started again from the last snapshot.")
        .leaving_vm();
}

// A start that failed because the VM's process died while it started: the
// process the attempt's log names is gone. Killed (the out-of-memory killer,
// a user) it leaves the same failure as a VM that cannot start at all; the
// bound on deaths since the last snapshot tells the two apart in the end.
bool vm_process_died_starting(VBOX_VM& vm) {
    vm.vm_pid = 0;
    vm.get_vm_process_id();
    return vm.vm_pid && vm.vm_process_ended();
}

}  // namespace

int choose_resume_point(SUPERVISOR& sv, VBOX_VM& vm, bool& restore) {
    std::string current;
    if (vm.current_snapshot(current)) return VM_STATE_UNANSWERED;
    restore = !current.empty();
    if (!restore) {
        if (sv.checkpoint_cpu_time > 0) log_msg("The VM has no snapshot to resume from; the guest starts afresh.\n");
        return 0;
    }
    const TASK_RECORD& task = task_record();
    if (task.state == TASK_STATE::RUNNING && task.snapshot == current && task.snapshot_elapsed > elapsed_time) {
        log_msg("Snapshot %s was taken after the checkpoint file was last written; resuming from it.\n",
                current.c_str());
        elapsed_time = task.snapshot_elapsed;
        sv.cpu_time = std::max(sv.cpu_time, task.snapshot_cpu);
        sv.checkpoint_cpu_time = sv.cpu_time;
    }
    return 0;
}

void start_vm(SUPERVISOR& sv, VBOX_VM& vm) {
    bool created = false;
    bool restore = false;
    int rc = answering_quit_and_abort(sv, vm, [&] {
        int rc = find_or_build_vm(sv, vm, created);
        // A VM built just now has no snapshot.
        if (rc == 0 && !created) rc = choose_resume_point(sv, vm, restore);
        if (rc == 0) rc = vm.launch(restore);
        return rc;
    });
    if (!rc) return;
    // The log tests read vm_log, which the last poll filled before the
    // start was tried; the reason of a failed start is in the log the
    // attempt wrote, or only in the failed start command's answer (AMD-V
    // disabled, for one): both are searched.
    vm.get_vm_log(vm.vm_log, /*tail_only=*/true);
    vm.vm_log += vm.start_failure_output;
    bool unexplained = false;
    TASK_ENDING failure = classify_start_failure(vm, rc, &unexplained);
    if (unexplained && vm.start_command_ran && vm_process_died_starting(vm)) {
        if (std::optional<TASK_ENDING> restart = restart_after_vm_death()) end_task(sv, vm, *restart);
    }
    end_task(sv, vm, failure);
}

void wait_until_online(SUPERVISOR& sv, VBOX_VM& vm) {
    log_msg("Reporting VM Process ID to QUERN.\n");
    quern_report_app_status_aux(sv.cpu_time, sv.checkpoint_cpu_time, sv.fraction_done, vm.vm_pid, 0, 0);
    double deadline = dtime_monotonic() + ONLINE_TIMEOUT;
    bool came_online = false;
    bool went_off = false;
    do {
        bool answered = false;
        answering_quit_and_abort(sv, vm, [&] {
            answered = vm.poll(/*log_state=*/false);
            return 0;
        });
        if (vm.online && !vm.restoring) {
            came_online = true;
            break;
        }
        // A started VM seen off again (the guest powered itself off at once,
        // its process died) will not come online by itself: the loop's
        // first iteration takes its end as it takes any other.
        if (answered && !vm.online) {
            went_off = true;
            break;
        }
        quern_sleep(ITERATION_PERIOD);
    } while (deadline >= dtime_monotonic());
    vm.lower_vm_process_priority();
    vm.poll(/*log_state=*/true);
    if (went_off) {
        log_msg("VM stopped before it came online.\n");
        return;
    }
    // Decided by the wait itself: a VM that came online just before the
    // deadline must not be given up because the polls after it took time.
    if (!came_online) {
        end_task(sv, vm,
                 TASK_ENDING::temporary_exit("VM Hypervisor failed to enter an online state in a timely fashion.")
                     .because("the VM did not come online within 300 s; trying again later.")
                     .logging("NOTE: VM failed to enter an online state within the timeout period.\n"
                              "  This might be a temporary problem and so this job will be rescheduled for another "
                              "time."));
    }
}

void hand_off_to_guest(SUPERVISOR& sv, VBOX_VM& vm) {
    set_floppy_image(sv.aid, vm);
    set_web_graphics_url(vm);
    set_remote_desktop_info(sv.aid, vm);
    write_checkpoint(elapsed_time, sv.cpu_time, vm);
    quern_status_set(quern_status.reread_init_data_file, 1);
}

// ---- Supervision loop ---------------------------------------------------------

bool checkpoint_interval_passed(double elapsed, double minimum_interval, double last_mark, double offset) {
    return elapsed >= minimum_interval + last_mark + offset;
}

double iteration_sleep(double work) {
    if (work < 0 || work > ITERATION_OVERRUN) return ITERATION_PERIOD;
    return ITERATION_PERIOD - work > 0 ? ITERATION_PERIOD - work : 0;
}

double iteration_credit(double total) {
    if (total > ITERATION_OVERRUN) return ITERATION_PERIOD;
    return total > 0 ? total : 0;
}

namespace {

// Steps of one iteration, in their order. A step that ends the task hands
// back its ending; supervise_iteration() carries it out.

// The VM is no longer running: it stopped abnormally (`crashed`), or it is
// off. How the task ends then.
TASK_ENDING vm_stopped(VBOX_VM& vm, bool crashed) {
    if (vm.is_logged_failure_host_out_of_memory()) {
        return TASK_ENDING::temporary_exit("VM Hypervisor was unable to allocate enough memory.")
            .because("the VM stopped: the host ran out of memory; trying again later.")
            .logging("NOTE: VirtualBox has failed to allocate enough memory to continue.\n"
                     "  This might be a temporary problem and so this job will be rescheduled for another time.");
    }
    if (crashed && vm_process_died(vm)) {
        if (std::optional<TASK_ENDING> restart = restart_after_vm_death()) return *restart;
    }
    // Decided on the state that ended the loop (the clean-up's power-off of
    // a machine in guru meditation reads it as off afterwards). The VM
    // process's own exit status, which only a VM process of ours could
    // give, is read after the clean-up as before.
    if (crashed || vm.job_duration > elapsed_time) {
        return TASK_ENDING::finish(EXIT_ABORTED)
            .because(crashed ? "the VM stopped abnormally." : "the VM stopped before the job's time was up.")
            .removing_vm()
            .keeping_priority()
            .with_stopped_message("VM Premature Shutdown Detected.")
            .dumping_logs(LOG_DUMP::FULL)
            .finishing_with_vm_status();
    }
    return TASK_ENDING::finish(0)
        .because("the VM powered itself off: the job is done.")
        .removing_vm()
        .keeping_priority()
        .with_stopped_message("Virtual machine exited.")
        .dumping_logs(LOG_DUMP::EXIT_CODE);
}

std::optional<TASK_ENDING> check_vm_state(VBOX_VM& vm) {
    switch (vm.vm_state) {
        // Its VM process runs the guest, which may have said that it ran out
        // of memory.
        case VM_STATE::RUNNING:
        case VM_STATE::PAUSED:
        case VM_STATE::STARTING:
        case VM_STATE::STOPPING:
        case VM_STATE::SAVING:
        case VM_STATE::RESTORING:
        case VM_STATE::LIVE_SNAPSHOTTING:
        case VM_STATE::ONLINE_SNAPSHOTTING:
        case VM_STATE::DELETING_SNAPSHOT_LIVE:
        case VM_STATE::DELETING_SNAPSHOT_LIVE_PAUSED:
        case VM_STATE::TELEPORTING:
        case VM_STATE::TELEPORTING_PAUSED_VM:
        case VM_STATE::TELEPORTING_IN:
            if (!vm.is_logged_failure_guest_job_out_of_memory()) return std::nullopt;
            // The task ends for good: nothing would ever remove a VM left
            // registered, with its media, after the slot is gone.
            return TASK_ENDING::finish(EXIT_GUEST_OUT_OF_MEMORY)
                .because("the guest ran out of memory; the VM is removed.")
                .logging("ERROR: VM reports there is not enough memory to finish the task.")
                .dumping_logs_before_stop(LOG_DUMP::FULL)
                .removing_vm();
        // It stopped abnormally.
        case VM_STATE::ABORTED:
        case VM_STATE::ABORTED_SAVED:
        case VM_STATE::GURU_MEDITATION:
            return vm_stopped(vm, /*crashed=*/true);
        // It is off: powered off, saved, or in an operation of a machine
        // without a VM process; or in a state not known.
        case VM_STATE::POWEROFF:
        case VM_STATE::SAVED:
        case VM_STATE::TELEPORTED:
        case VM_STATE::RESTORING_SNAPSHOT:
        case VM_STATE::DELETING_SNAPSHOT:
        case VM_STATE::SETTING_UP:
        case VM_STATE::SNAPSHOTTING:
        case VM_STATE::OTHER:
            return vm_stopped(vm, /*crashed=*/false);
        // VirtualBox has never described the VM: nothing to decide on.
        case VM_STATE::UNKNOWN:
            return std::nullopt;
    }
    return std::nullopt;
}

void log_status_report(SUPERVISOR& sv, VBOX_VM& vm) {
    if (elapsed_time - sv.last_status_report < LOG_STATUS_REPORT_PERIOD) return;
    if (vm.job_duration != 0) log_msg("Status Report: Job Duration: '%f'\n", vm.job_duration);
    if (elapsed_time != 0) log_msg("Status Report: Elapsed Time: '%f'\n", elapsed_time);
    log_msg("Status Report: CPU Time: '%f'\n", sv.cpu_time);
    if (sv.aid.global_prefs.daily_xfer_limit_mb != 0) {
        log_msg("Status Report: Network Bytes Sent (Total): '%f'\n", sv.bytes_sent);
        log_msg("Status Report: Network Bytes Received (Total): '%f'\n", sv.bytes_received);
    }
    vm.dump_hypervisor_status_reports();
    sv.last_status_report = elapsed_time;
}

// The VM cannot be managed any more (a snapshot, a pause or a resume failed
// on it): powered off and kept, a temporary exit. `lines` say why.
TASK_ENDING unmanageable(const std::string& why, const std::string& lines) {
    return TASK_ENDING::temporary_exit(UNMANAGEABLE_REASON).because(why).logging(lines).keeping_priority();
}

std::optional<TASK_ENDING> maybe_checkpoint(SUPERVISOR& sv, VBOX_VM& vm) {
    // The runtime is asked only once the supervisor's own interval has
    // passed: each granting call enters a critical section that only
    // quern_checkpoint_completed() leaves, and while one is open the runtime
    // never notices a dead client. So every grant is followed by a snapshot
    // and either its completion or the exit of a failed one.
    if (!checkpoint_interval_passed(elapsed_time, vm.minimum_checkpoint_interval, sv.last_checkpoint_mark,
                                    sv.checkpoint_offset)) {
        return std::nullopt;
    }
    // A job whose time is up ends in this iteration: a snapshot of it would
    // only give a restart a checkpoint beyond the job's duration, which ends
    // the task without its clean-up (restore_checkpoint).
    if (vm.job_duration != 0 && elapsed_time > vm.job_duration) return std::nullopt;
    if (!quern_time_to_checkpoint()) return std::nullopt;
    // A snapshot must never be newer than every file that holds its times:
    // a restart would restore it with older ones. While the checkpoint file
    // lags behind the last snapshot, the task record alone holds that
    // snapshot's times, and it is not replaced until the file has them.
    const TASK_RECORD last = task_record();
    if (!checkpoint_file_current() && last.state == TASK_STATE::RUNNING &&
        write_checkpoint(last.snapshot_elapsed, last.snapshot_cpu, vm)) {
        log_msg("Checkpoint skipped: the last snapshot's times are not yet in %s.\n", CHECKPOINT_FILENAME);
        quern_checkpoint_skipped();
        return std::nullopt;
    }
    // Recorded before the take: a supervisor stopped between the snapshot
    // and the checkpoint file resumes from the snapshot with its times.
    const std::string snapshot = VBOX_VM::snapshot_name(elapsed_time);
    if (!record_task(TASK_RECORD::running(snapshot, elapsed_time, sv.cpu_time, last.vm_deaths))) {
        // The file may hold the new record all the same (only its folder's
        // sync failed): the last snapshot's goes back.
        if (last.state == TASK_STATE::RUNNING) record_task(last);
        log_msg("Checkpoint skipped: the task state could not be recorded before the snapshot.\n");
        quern_checkpoint_skipped();
        return std::nullopt;
    }
    int rc = answering_quit_and_abort(sv, vm, [&] { return vm.create_snapshot(elapsed_time); });
    sv.checkpoint_offset = 0;
    if (rc == 0) {
        int written = write_checkpoint(elapsed_time, sv.cpu_time, vm);
        // The guest has moved on: its VM may die again MAX_VM_DEATHS times.
        record_task(TASK_RECORD::running(snapshot, elapsed_time, sv.cpu_time, 0));
        if (written) {
            // The record holds the snapshot's times for a restart; the
            // client hears of a checkpoint only once the file has them.
            log_msg("Checkpoint not reported: the snapshot's times are only in %s.\n", TASK_STATE_FILENAME);
            quern_checkpoint_skipped();
            return std::nullopt;
        }
        sv.last_checkpoint_mark = elapsed_time;
        quern_checkpoint_completed();
        return std::nullopt;
    }
    if (rc == VM_NOT_PAUSED) {
        // The VM would not pause (it may be powering itself off): nothing
        // was taken, the loop goes on and sees what became of it. The
        // record names the snapshot it holds again.
        if (last.state == TASK_STATE::RUNNING) record_task(last);
        quern_checkpoint_skipped();
        return std::nullopt;
    }
    char line[128];
    snprintf(line, sizeof(line), "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)",
             rc);
    return unmanageable("a snapshot of the VM could not be taken.", line);
}

// Seconds truncated to an int. The client's value may be anything a number
// parses to: not a number gives 0, one beyond int the nearest bound.
int whole_seconds(double seconds) {
    if (std::isnan(seconds)) return 0;
    if (seconds >= INT_MAX) return INT_MAX;
    if (seconds <= INT_MIN) return INT_MIN;
    return static_cast<int>(seconds);
}

void apply_preferences(SUPERVISOR& sv, VBOX_VM& vm) {
    if (!status_flag(quern_status.reread_init_data_file)) return;
    quern_status_set(quern_status.reread_init_data_file, 0);
    log_msg("Preference change detected\n");
    quern_parse_init_data_file();
    quern_get_init_data_p(&sv.aid);
    answering_quit_and_abort(sv, vm, [&] {
        set_throttles(sv.aid, vm);
        return 0;
    });
    log_msg("Checkpoint Interval is now %d seconds.\n", whole_seconds(sv.aid.checkpoint_period));
}

std::optional<TASK_ENDING> complete_by_time(VBOX_VM& vm) {
    if (vm.job_duration == 0 || elapsed_time <= vm.job_duration) return std::nullopt;
    char why[128];
    snprintf(why, sizeof(why), "the job's duration of %f seconds has passed: the job is done.", vm.job_duration);
    TASK_ENDING done = TASK_ENDING::finish(0).because(why).removing_vm().keeping_priority();
    return vm.enable_cern_dataformat ? done.writing_output() : done;
}

// The client lets the task run: resume a paused VM, read CPU time and the
// trigger files, report progress, checkpoint, trickle, apply preferences,
// end the job when its time is up.
std::optional<TASK_ENDING> run_iteration(SUPERVISOR& sv, VBOX_VM& vm) {
    if (vm.suspended) {
        int rc = answering_quit_and_abort(sv, vm, [&] { return vm.resume(); });
        if (rc && vm.is_virtualbox_error_recoverable(rc)) {
            return unmanageable("the VM could not be resumed.",
                                "ERROR: VM task failed to resume, rescheduling task for a later time.");
        }
    }
    if (sv.iteration_count % TRIGGER_CHECK_PERIOD == 0) {
        sv.cpu_time = vm.get_vm_cpu_time() + sv.checkpoint_cpu_time;
        check_trickle_triggers(sv.handoffs, vm);
        if (!vm.completion_trigger_file.empty()) {
            if (std::optional<TASK_ENDING> done = check_completion_trigger(sv.handoffs, vm)) return done;
        }
    }
    if (vm.job_duration != 0) {
        sv.fraction_done = elapsed_time / vm.job_duration;
    } else if (!vm.fraction_done_filename.empty()) {
        read_fraction_done(sv.fraction_done, vm);
    }
    if (sv.fraction_done > 1) sv.fraction_done = 1;
    quern_report_app_status(sv.cpu_time, sv.last_checkpoint_mark, sv.fraction_done);
    log_status_report(sv, vm);
    if (std::optional<TASK_ENDING> failed = maybe_checkpoint(sv, vm)) return failed;
    // Only a period above 0 enables them: a negative one (or not a number)
    // would otherwise send a message every second.
    if (trickle_period > 0) check_trickle_period(sv.handoffs, elapsed_time, trickle_period);
    apply_preferences(sv, vm);
    return complete_by_time(vm);
}

// The client suspended the task: pause the VM.
std::optional<TASK_ENDING> suspend_iteration(SUPERVISOR& sv, VBOX_VM& vm) {
    if (vm.suspended) return std::nullopt;
    int rc = answering_quit_and_abort(sv, vm, [&] { return vm.pause(); });
    if (rc && vm.is_virtualbox_error_recoverable(rc)) {
        return unmanageable("the VM could not be paused.",
                            "ERROR: VM task failed to pause, rescheduling task for a later time.");
    }
    return std::nullopt;
}

void follow_network_suspension(SUPERVISOR& sv, VBOX_VM& vm) {
    if (!vm.enable_network) return;
    bool client_suspended = status_flag(quern_status.network_suspended);
    if (client_suspended != vm.network_suspended) {
        answering_quit_and_abort(sv, vm, [&] { return vm.set_network_access(!client_suspended); });
    }
}

void report_network_traffic(SUPERVISOR& sv, VBOX_VM& vm) {
    bool report_due = false;
    if (sv.aid.global_prefs.daily_xfer_limit_mb != 0 && vm.enable_network && !vm.suspended) {
        sv.net_poll_countdown -= 1;
        if (sv.net_poll_countdown <= 0) {
            double s = 0;
            if (answering_quit_and_abort(sv, vm, [&] { return vm.get_vm_network_bytes_sent(s); }) == 0 &&
                s != sv.bytes_sent) {
                sv.bytes_sent = s;
                sv.net_report_pending = true;
            }
            double r = 0;
            int rc = answering_quit_and_abort(sv, vm, [&] { return vm.get_vm_network_bytes_received(r); });
            sv.net_poll_countdown = NET_POLL_PERIOD;
            if (rc == 0 && r != sv.bytes_received) {
                sv.bytes_received = r;
                report_due = true;
            }
        }
    }
    if (report_due || sv.net_report_pending) {
        int rc = quern_report_app_status_aux(sv.cpu_time, sv.last_checkpoint_mark, sv.fraction_done, vm.vm_pid,
                                             sv.bytes_sent, sv.bytes_received);
        // The channel refuses a report while the client has not taken the
        // previous one; this one is repeated until it gets through.
        sv.net_report_pending = (rc != 0);
    }
}

// The steps of one iteration, up to its pacing: the ending of the first
// step that ends the task, or none. `client_suspended` tells how the
// client found the task.
std::optional<TASK_ENDING> iteration_steps(SUPERVISOR& sv, VBOX_VM& vm, bool& client_suspended) {
    answering_quit_and_abort(sv, vm, [&] {
        vm.poll(/*log_state=*/true);
        return 0;
    });
    if (std::optional<TASK_ENDING> requested = requested_ending()) return requested;
    if (std::optional<TASK_ENDING> stopped = check_vm_state(vm)) return stopped;
    client_suspended = status_flag(quern_status.suspended);
    std::optional<TASK_ENDING> ended = client_suspended ? suspend_iteration(sv, vm) : run_iteration(sv, vm);
    if (ended) return ended;
    follow_network_suspension(sv, vm);
    report_network_traffic(sv, vm);
    return std::nullopt;
}

// Sleeps to `deadline` (monotonic seconds; 0 for no sleep) unless the client
// sent a suspend, resume, quit or abort since the previous sleep ended, about
// when this iteration began: such a request ends the sleep at once, so that
// the next iteration acts on it within the timer thread's tenth of a second
// instead of at the next whole second. Nothing else wakes it.
void sleep_until_request(double deadline) {
    static int seen = wake_word_count(quern_control_wake);
    sleep_until_raised(deadline, quern_control_wake, seen);
    seen = wake_word_count(quern_control_wake);
}

}  // namespace

void supervise_iteration(SUPERVISOR& sv, VBOX_VM& vm) {
    double t0 = dtime_monotonic();
    bool client_suspended = false;
    if (std::optional<TASK_ENDING> ending = iteration_steps(sv, vm, client_suspended)) end_task(sv, vm, *ending);

    double work_end = dtime_monotonic();
    double work = work_end - t0;
    double sleep_seconds = iteration_sleep(work);
    // To a deadline on the monotonic clock: the runtime's timer signal cuts
    // the sleep ten times a second, and each cut only restarts it. The
    // deadline is moved onto one of that timer's ticks, so that the end of
    // the sleep costs no wake-up of its own; the iteration is credited the
    // time it really took, so the move changes no elapsed time.
    sleep_until_request(sleep_seconds > 0 ? deadline_at_timer_tick(work_end + sleep_seconds) : 0);
    if (!client_suspended && !vm.suspended) elapsed_time += iteration_credit(dtime_monotonic() - t0);
    sv.iteration_count++;
}

void supervise(SUPERVISOR& sv, VBOX_VM& vm) {
    // The first snapshot is measured from the CPU time of earlier runs (not
    // their elapsed time), as the task has always done.
    sv.last_checkpoint_mark = sv.checkpoint_cpu_time;
    while (true) supervise_iteration(sv, vm);
}
