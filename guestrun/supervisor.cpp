// The job supervisor's start-up steps and its supervision loop; see
// supervisor.h.

#include "guestrun/supervisor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "guestrun/checkpoint.h"
#include "guestrun/guestrun_log.h"
#include "guestrun/handoffs.h"
#include "guestrun/job_file.h"
#include "guestrun/task_state.h"
#include "lib/durable_file.h"
#include "lib/error_numbers.h"
#include "lib/exit_status.h"
#include "lib/filesys.h"
#include "lib/md5_file.h"
#include "lib/path_beneath.h"
#include "lib/proc_control.h"
#include "lib/util.h"
#include "lib/wake_word.h"
#include "runtime/quern_api.h"

double elapsed_time = 0;
double trickle_period = 0;

namespace {

// The image whose modification time seeds the checkpoint offset, whatever
// image --vmimage selects.
const char* const DEFAULT_IMAGE_FILENAME = "vm_image.vdi";
const char* const OUTPUT_FILENAME = "output";
const char* const OUTPUT_TEXT = "Work Unit completed!\n";

// Checkpoint offsets are drawn from 0 to this value minus 1, seconds.
const int CHECKPOINT_OFFSET_RANGE = 600;

// How long the VM may take to come online after its start, seconds.
const double ONLINE_TIMEOUT = 300;
// Pause before a temporary exit after a failed start, seconds.
const double START_FAILURE_PAUSE = 5;
// Period of the loop and of the online wait, seconds.
const double ITERATION_PERIOD = 1;
// An iteration longer than this (a host that slept) counts as 0 s of work.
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

// A temporary exit that cannot write its marker would otherwise let the
// caller carry on as if nothing happened (a start-up past a failed check, a
// loop over a powered-off VM). The task ends with that failure instead.
[[noreturn]] void temporary_exit(const char* reason, bool notice) {
    int rc = quern_temporary_exit(TEMPORARY_EXIT_DELAY, reason, notice);
    log_msg("quern_temporary_exit() failed: %s\n", quernerror(rc));
    quern_finish(rc);
}

bool status_flag(const int& field) {
    return quern_status_get(field) != 0;
}

// The client wants the task to stop: a quit, an abort, or no heartbeat.
bool stop_requested() {
    return status_flag(quern_status.no_heartbeat) || status_flag(quern_status.quit_request) ||
           status_flag(quern_status.abort_request);
}

// Set only while answering_quit_and_abort() runs a step: every other
// VirtualBox call, those of the exits above all, must run to its end.
bool answering_requests = false;
// A call of that step was abandoned, so the step was cut short.
bool step_cut_short = false;

// The runner's hook (vbm_abandon_calls): a call of a step that answers quit
// and abort is abandoned as soon as the client wants the task to stop.
bool abandon_calls_for_stop() {
    bool abandon = answering_requests && stop_requested();
    if (abandon) step_cut_short = true;
    return abandon;
}

// The client's quit (or a lost heartbeat): the VM powered off, a temporary
// exit; its abort: the VM cleaned up, the logs dumped, finish 194. Returns
// when neither was asked for.
void handle_quit_and_abort(VBOX_VM& vm) {
    if (status_flag(quern_status.no_heartbeat) || status_flag(quern_status.quit_request)) {
        vm.reset_vm_process_priority();
        vm.poweroff();
        temporary_exit(nullptr, false);
    }
    if (status_flag(quern_status.abort_request)) {
        vm.reset_vm_process_priority();
        record_task_ending(EXIT_ABORTED, true);
        vm.cleanup();
        vm.dump_hypervisor_logs(true);
        quern_finish(EXIT_ABORTED);
    }
}

// Runs `step`, VirtualBox calls of the start-up or of one step of the loop,
// answering quit and abort meanwhile: a request that comes while a call
// runs ends that call (and the calls after it) at once, instead of after
// its deadline, and is carried out as soon as the step returns, as the
// loop's own check would do at its next iteration; when the step was cut
// short, after asking for the VM's state again. Returns the step's result
// when the client made no such request.
template <typename STEP>
int answering_quit_and_abort(VBOX_VM& vm, STEP step) {
    answering_requests = true;
    step_cut_short = false;
    int rc = step();
    answering_requests = false;
    if (stop_requested()) {
        if (step_cut_short) vm.poll(false);
        handle_quit_and_abort(vm);
    }
    return rc;
}

// Finish or temporary path of a start failure.
[[noreturn]] void end_start_failure(SUPERVISOR& sv, VBOX_VM& vm, const START_FAILURE& f) {
    if (f.temporary) {
        if (vm.vm_pid) {
            quern_report_app_status_aux(sv.checkpoint_cpu_time, sv.checkpoint_cpu_time, sv.fraction_done, vm.vm_pid, 0,
                                        0);
        }
        quern_sleep(START_FAILURE_PAUSE);
        if (f.note[0]) log_block(f.note);
        temporary_exit(f.reason, false);
    }
    record_task_ending(f.exit_code, f.cleanup);
    if (f.cleanup) vm.cleanup();
    write_checkpoint(elapsed_time, sv.checkpoint_cpu_time, vm);
    if (f.note[0]) log_block(f.note);
    if (f.dump_logs) vm.dump_hypervisor_logs(true);
    quern_finish(f.exit_code);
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
    vbm_abandon_calls = abandon_calls_for_stop;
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
    sv.checkpoint_offset = checkpoint_offset_from_seed(seed);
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
        temporary_exit("Detection of VM Hypervisor failed.", false);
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
        log_lines(
            "Invalid configuration detected.\n"
            "NOTE: QUERN cannot be installed as a service and run VirtualBox in headfull mode at the same time.\n");
        temporary_exit("Incompatible configuration detected.", false);
    }
    if (is_incompatible_vbox_version(vm.vbox_version)) {
        log_msg("Incompatible version of VirtualBox detected. Please upgrade to a later version.\n");
        temporary_exit("Incompatible version of VirtualBox detected; please upgrade.", true);
    }
    std::string message;
    if (!vm.is_system_ready(message)) {
        log_msg("Could not communicate with VM Hypervisor. Rescheduling execution for a later date.\n");
        temporary_exit(message.c_str(), false);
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

namespace {

// Copies the slot's file `name` to the same name beneath the shared
// directory, which the guest writes: the copy is created there new, never
// through a link on its way. A failed copy is removed, so that the next
// start does not take it for a complete one.
int copy_into_shared(const std::string& name) {
    int fd = -1;
    int rc = open_beneath(SHARED_DIRECTORY, name, O_WRONLY | O_CREAT | O_EXCL, fd);
    if (rc) return rc;
    FILE* out = fdopen(fd, "w");
    if (!out) {
        close(fd);
        delete_beneath(SHARED_DIRECTORY, name);
        return ERR_FOPEN;
    }
    rc = quern_copy_to_stream(name.c_str(), out);
    if (fclose(out) != 0 && rc == 0) rc = ERR_FWRITE;
    if (rc) delete_beneath(SHARED_DIRECTORY, name);
    return rc;
}

// The shared directory and the files the job copies into it. Problems are
// logged and do not stop the start-up.
void prepare_shared_directory(VBOX_VM& vm) {
    if (quern_file_exists(SHARED_DIRECTORY)) {
        if (!is_dir(SHARED_DIRECTORY)) log_msg("'shared' exists but is not a directory.\n");
    } else {
        int rc = quern_mkdir(SHARED_DIRECTORY);
        if (rc) log_msg("couldn't created shared directory: %s.\n", quernerror(rc));
    }
    for (const std::string& name : vm.copy_to_shared) {
        // Whatever the guest left at the name (a link too) counts as an
        // existing copy, so nothing is ever written through it.
        if (kind_beneath(SHARED_DIRECTORY, name) != BENEATH_KIND::NONE) continue;
        if (copy_into_shared(name) == 0) {
            log_msg("successfully copied '%s' to the shared directory.\n", name.c_str());
        } else {
            log_msg("failed to copy '%s' to the shared directory.\n", name.c_str());
        }
    }
}

}  // namespace

void load_job(SUPERVISOR& sv, VBOX_VM& vm) {
    int rc = parse_job_file(vm);
    if (rc) {
        log_msg("can't parse job file: %d\n", rc);
        quern_finish(rc);
    }
    log_msg("Detected: Minimum checkpoint interval (%f seconds)\n", vm.minimum_checkpoint_interval);
    if (vm.enable_shared_directory) prepare_shared_directory(vm);
    name_vm_and_media(vm, sv.aid, sv.standalone, sv.vmimage);
    vm.vm_cpu_count = vm_cpu_count_text(sv.aid.ncpus, sv.nthreads);
}

void finish_ended_job(VBOX_VM& vm, const TASK_ENDING& ending) {
    log_msg("The job had ended with status %d before the last run was stopped; finishing its clean-up.\n",
            ending.status);
    vm.vm_name = vm.job_vm_name;
    // A power-off acts on the flags of a poll: the VM may still run.
    vm.poll(false);
    if (ending.remove_vm) {
        vm.cleanup();
    } else {
        vm.poweroff();
    }
    if (ending.write_output) write_file_durably(OUTPUT_FILENAME, OUTPUT_TEXT);
    quern_finish(ending.status);
}

void recall_task(VBOX_VM& vm) {
    const TASK_RECORD& task = load_task_record(vm.job_vm_name);
    if (task.state == TASK_STATE::ENDED) finish_ended_job(vm, task.ending);
}

bool restore_checkpoint(SUPERVISOR& sv, VBOX_VM& vm) {
    read_checkpoint(elapsed_time, sv.cpu_time, vm);
    sv.checkpoint_cpu_time = sv.cpu_time;
    return !(vm.job_duration != 0 && elapsed_time > vm.job_duration);
}

namespace {

// Notes of the start failures, printed below a line with the prefix alone.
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

START_FAILURE START_FAILURE::temporary_exit(const char* reason) {
    START_FAILURE f;
    f.temporary = true;
    f.reason = reason;
    return f;
}

START_FAILURE START_FAILURE::finish(int exit_code) {
    START_FAILURE f;
    f.exit_code = exit_code;
    return f;
}

START_FAILURE START_FAILURE::with_note(const char* text) const {
    START_FAILURE f = *this;
    f.note = text;
    return f;
}

START_FAILURE START_FAILURE::removing_vm() const {
    START_FAILURE f = *this;
    f.cleanup = true;
    return f;
}

START_FAILURE START_FAILURE::dumping_logs() const {
    START_FAILURE f = *this;
    f.dump_logs = true;
    return f;
}

START_FAILURE START_FAILURE::unexplained_finish(int exit_code) {
    START_FAILURE f = finish(exit_code).removing_vm().dumping_logs();
    f.unexplained = true;
    return f;
}

START_FAILURE classify_start_failure(VBOX_VM& vm, int rc) {
    if (rc == VBM_RPC_SERVER_UNAVAILABLE) return START_FAILURE::finish(ERR_EXEC).with_note(NOTE_SERVICE_CRASHED);
    if (rc == ERR_NOT_EXITED) return START_FAILURE::temporary_exit(CLEAN_UP_REASON).with_note(NOTE_ALREADY_RUNNING);
    if (rc == ERR_INVALID_PARAM) return START_FAILURE::temporary_exit("Please upgrade QUERN to the latest version.");
    if (rc == VM_STATE_UNANSWERED) {
        return START_FAILURE::temporary_exit(CLEAN_UP_REASON).with_note(NOTE_VM_STATE_UNANSWERED);
    }
    if (vm.is_logged_failure_vm_extensions_disabled()) {
        return START_FAILURE::finish(ERR_EXEC).with_note(note_extensions_disabled().c_str()).removing_vm();
    }
    if (vm.is_logged_failure_vm_extensions_not_supported()) {
        return START_FAILURE::finish(rc).with_note(NOTE_EXTENSIONS_NOT_SUPPORTED).removing_vm();
    }
    if (vm.is_logged_failure_vm_extensions_in_use()) {
        return START_FAILURE::temporary_exit("Forign VM Hypervisor locked hardware acceleration features.")
            .with_note(NOTE_EXTENSIONS_IN_USE);
    }
    if (vm.is_logged_failure_host_out_of_memory()) {
        return START_FAILURE::temporary_exit("VM Hypervisor was unable to allocate enough memory to start VM.")
            .with_note(NOTE_HOST_OUT_OF_MEMORY);
    }
    if (vm.is_virtualbox_error_recoverable(rc)) {
        return START_FAILURE::temporary_exit(CLEAN_UP_REASON).with_note(NOTE_SESSION_LOCKED);
    }
    return START_FAILURE::unexplained_finish(rc);
}

namespace {

// Finds the task's VM, or builds it with the creation recorded around it:
// CREATING before the first command, CREATED once the VM is complete. What
// an earlier creation left unfinished is removed first. `created` tells
// whether this run built it.
int find_or_build_vm(VBOX_VM& vm, bool& created) {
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
// recorded before the exit. Returns only when the deaths are used up (or
// the task has no count to keep).
void restart_after_vm_death(VBOX_VM& vm) {
    TASK_RECORD task = task_record();
    if (task.state != TASK_STATE::CREATED && task.state != TASK_STATE::RUNNING) return;
    if (task.vm_deaths >= MAX_VM_DEATHS) return;
    task.vm_deaths++;
    log_msg("VM process died (%d of %d restarts since the last snapshot); the task resumes from its last snapshot.\n",
            task.vm_deaths, MAX_VM_DEATHS);
    record_task(task);
    vm.reset_vm_process_priority();
    temporary_exit("VM process died unexpectedly; resuming from the last snapshot.", false);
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
    int rc = answering_quit_and_abort(vm, [&] {
        int rc = find_or_build_vm(vm, created);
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
    vm.get_vm_log(vm.vm_log, true);
    vm.vm_log += vm.start_failure_output;
    START_FAILURE failure = classify_start_failure(vm, rc);
    if (failure.unexplained && vm.start_command_ran && vm_process_died_starting(vm)) restart_after_vm_death(vm);
    end_start_failure(sv, vm, failure);
}

void wait_until_online(SUPERVISOR& sv, VBOX_VM& vm) {
    log_msg("Reporting VM Process ID to QUERN.\n");
    quern_report_app_status_aux(sv.cpu_time, sv.checkpoint_cpu_time, sv.fraction_done, vm.vm_pid, 0, 0);
    double deadline = dtime() + ONLINE_TIMEOUT;
    bool came_online = false;
    bool went_off = false;
    do {
        bool answered = false;
        answering_quit_and_abort(vm, [&] {
            answered = vm.poll(false);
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
    } while (deadline >= dtime());
    vm.lower_vm_process_priority();
    vm.poll(true);
    if (went_off) {
        log_msg("VM stopped before it came online.\n");
        return;
    }
    // Decided by the wait itself: a VM that came online just before the
    // deadline must not be given up because the polls after it took time.
    if (!came_online) {
        log_lines(
            "NOTE: VM failed to enter an online state within the timeout period.\n"
            "  This might be a temporary problem and so this job will be rescheduled for another time.\n");
        vm.reset_vm_process_priority();
        vm.poweroff();
        temporary_exit("VM Hypervisor failed to enter an online state in a timely fashion.", false);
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

double iteration_credit(double work, double total) {
    double credit = work > ITERATION_OVERRUN ? total - work : total;
    return credit > 0 ? credit : 0;
}

namespace {

// Steps of one iteration, in their order.

void check_vm_state(VBOX_VM& vm) {
    if (!vm.online) {
        if (vm.is_logged_failure_host_out_of_memory()) {
            log_lines(
                "NOTE: VirtualBox has failed to allocate enough memory to continue.\n"
                "  This might be a temporary problem and so this job will be rescheduled for another time.\n");
            vm.reset_vm_process_priority();
            vm.poweroff();
            temporary_exit("VM Hypervisor was unable to allocate enough memory.", false);
        }
        if (vm_process_died(vm)) restart_after_vm_death(vm);
        // Decided on the state that ended the loop (the clean-up's power-off
        // of a machine in guru meditation reads it as off afterwards), and
        // recorded: a restart finishes with it if this run is stopped in the
        // clean-up. The VM process's own exit status, which only a VM process
        // of ours could give, is read after the clean-up as before.
        bool premature = vm.crashed || vm.job_duration > elapsed_time;
        record_task_ending(premature ? EXIT_ABORTED : 0, true);
        vm.cleanup();
        if (premature) {
            log_msg("VM Premature Shutdown Detected.\n");
            vm.dump_hypervisor_logs(true);
            unsigned long exit_status = 0;
            vm.get_vm_exit_code(exit_status);
            quern_finish(exit_status ? static_cast<int>(exit_status) : EXIT_ABORTED);
        }
        log_msg("Virtual machine exited.\n");
        vm.dump_hypervisor_logs(false);
        quern_finish(0);
    }
    if (vm.is_logged_failure_guest_job_out_of_memory()) {
        log_msg("ERROR: VM reports there is not enough memory to finish the task.\n");
        vm.reset_vm_process_priority();
        vm.dump_hypervisor_logs(true);
        // The task ends for good: nothing would ever remove a VM left
        // registered, with its media, after the slot is gone.
        record_task_ending(EXIT_GUEST_OUT_OF_MEMORY, true);
        vm.cleanup();
        quern_finish(EXIT_GUEST_OUT_OF_MEMORY);
    }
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

void maybe_checkpoint(SUPERVISOR& sv, VBOX_VM& vm) {
    // The runtime is asked only once the supervisor's own interval has
    // passed: each granting call enters a critical section that only
    // quern_checkpoint_completed() leaves, and while one is open the runtime
    // never notices a dead client. So every grant is followed by a snapshot
    // and either its completion or the exit of a failed one.
    if (!checkpoint_interval_passed(elapsed_time, vm.minimum_checkpoint_interval, sv.last_checkpoint_mark,
                                    sv.checkpoint_offset)) {
        return;
    }
    // A job whose time is up ends in this iteration: a snapshot of it would
    // only give a restart a checkpoint beyond the job's duration, which ends
    // the task without its clean-up (restore_checkpoint).
    if (vm.job_duration != 0 && elapsed_time > vm.job_duration) return;
    if (!quern_time_to_checkpoint()) return;
    // Recorded before the take: a supervisor stopped between the snapshot
    // and the checkpoint file resumes from the snapshot with its times.
    const std::string snapshot = VBOX_VM::snapshot_name(elapsed_time);
    int deaths = task_record().vm_deaths;
    record_task(TASK_RECORD::running(snapshot, elapsed_time, sv.cpu_time, deaths));
    int rc = answering_quit_and_abort(vm, [&] { return vm.create_snapshot(elapsed_time); });
    sv.checkpoint_offset = 0;
    if (rc == 0) {
        sv.last_checkpoint_mark = elapsed_time;
        write_checkpoint(elapsed_time, sv.cpu_time, vm);
        // The guest has moved on: its VM may die again MAX_VM_DEATHS times.
        record_task(TASK_RECORD::running(snapshot, elapsed_time, sv.cpu_time, 0));
        quern_checkpoint_completed();
        return;
    }
    log_msg("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)\n", rc);
    vm.poweroff();
    temporary_exit("VM job unmanageable, restarting later.", false);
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
    answering_quit_and_abort(vm, [&] {
        set_throttles(sv.aid, vm);
        return 0;
    });
    log_msg("Checkpoint Interval is now %d seconds.\n", whole_seconds(sv.aid.checkpoint_period));
}

void complete_by_time(VBOX_VM& vm) {
    if (vm.job_duration == 0 || elapsed_time <= vm.job_duration) return;
    record_task_ending(0, true, vm.enable_cern_dataformat);
    vm.cleanup();
    // Durably, as the finish marker that follows: a finished task is never
    // found without its output.
    if (vm.enable_cern_dataformat) write_file_durably(OUTPUT_FILENAME, OUTPUT_TEXT);
    quern_finish(0);
}

// The client lets the task run: resume a paused VM, read CPU time and the
// trigger files, report progress, checkpoint, trickle, apply preferences,
// end the job when its time is up.
void run_iteration(SUPERVISOR& sv, VBOX_VM& vm) {
    if (vm.suspended) {
        int rc = answering_quit_and_abort(vm, [&] { return vm.resume(); });
        if (rc && vm.is_virtualbox_error_recoverable(rc)) {
            log_msg("ERROR: VM task failed to resume, rescheduling task for a later time.\n");
            vm.poweroff();
            temporary_exit("VM job unmanageable, restarting later.", false);
        }
    }
    if (sv.iteration_count % TRIGGER_CHECK_PERIOD == 0) {
        sv.cpu_time = vm.get_vm_cpu_time() + sv.checkpoint_cpu_time;
        check_trickle_triggers(vm);
        if (!vm.completion_trigger_file.empty()) check_completion_trigger(vm);
    }
    if (vm.job_duration != 0) {
        sv.fraction_done = elapsed_time / vm.job_duration;
    } else if (!vm.fraction_done_filename.empty()) {
        read_fraction_done(sv.fraction_done, vm);
    }
    if (sv.fraction_done > 1) sv.fraction_done = 1;
    quern_report_app_status(sv.cpu_time, sv.last_checkpoint_mark, sv.fraction_done);
    log_status_report(sv, vm);
    maybe_checkpoint(sv, vm);
    // Only a period above 0 enables them: a negative one (or not a number)
    // would otherwise send a message every second.
    if (trickle_period > 0) check_trickle_period();
    apply_preferences(sv, vm);
    complete_by_time(vm);
}

// The client suspended the task: pause the VM.
void suspend_iteration(VBOX_VM& vm) {
    if (vm.suspended) return;
    int rc = answering_quit_and_abort(vm, [&] { return vm.pause(); });
    if (rc && vm.is_virtualbox_error_recoverable(rc)) {
        log_msg("ERROR: VM task failed to pause, rescheduling task for a later time.\n");
        vm.poweroff();
        temporary_exit("VM job unmanageable, restarting later.", false);
    }
}

void follow_network_suspension(VBOX_VM& vm) {
    if (!vm.enable_network) return;
    bool client_suspended = status_flag(quern_status.network_suspended);
    if (client_suspended != vm.network_suspended) {
        answering_quit_and_abort(vm, [&] { return vm.set_network_access(!client_suspended); });
    }
}

void report_network_traffic(SUPERVISOR& sv, VBOX_VM& vm) {
    bool report_due = false;
    if (sv.aid.global_prefs.daily_xfer_limit_mb != 0 && vm.enable_network && !vm.suspended) {
        sv.net_poll_countdown -= 1;
        if (sv.net_poll_countdown <= 0) {
            double s = 0;
            if (answering_quit_and_abort(vm, [&] { return vm.get_vm_network_bytes_sent(s); }) == 0 &&
                s != sv.bytes_sent) {
                sv.bytes_sent = s;
                sv.net_report_pending = true;
            }
            double r = 0;
            int rc = answering_quit_and_abort(vm, [&] { return vm.get_vm_network_bytes_received(r); });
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
    answering_quit_and_abort(vm, [&] {
        vm.poll(true);
        return 0;
    });
    handle_quit_and_abort(vm);
    check_vm_state(vm);
    bool client_suspended = status_flag(quern_status.suspended);
    if (!client_suspended) {
        run_iteration(sv, vm);
    } else {
        suspend_iteration(vm);
    }
    follow_network_suspension(vm);
    report_network_traffic(sv, vm);

    double work_end = dtime_monotonic();
    double work = work_end - t0;
    double sleep_seconds = iteration_sleep(work);
    // To a deadline on the monotonic clock: the runtime's timer signal cuts
    // the sleep ten times a second, and each cut only restarts it. The
    // deadline is moved onto one of that timer's ticks, so that the end of
    // the sleep costs no wake-up of its own; the iteration is credited the
    // time it really took, so the move changes no elapsed time.
    sleep_until_request(sleep_seconds > 0 ? deadline_at_timer_tick(work_end + sleep_seconds) : 0);
    if (!client_suspended && !vm.suspended) elapsed_time += iteration_credit(work, dtime_monotonic() - t0);
    sv.iteration_count++;
}

void supervise(SUPERVISOR& sv, VBOX_VM& vm) {
    // The first snapshot is measured from the CPU time of earlier runs (not
    // their elapsed time), as the task has always done.
    sv.last_checkpoint_mark = sv.checkpoint_cpu_time;
    while (true) supervise_iteration(sv, vm);
}
