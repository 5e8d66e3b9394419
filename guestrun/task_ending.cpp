// How a task ends; see task_ending.h.

#include "guestrun/task_ending.h"

#include "guestrun/checkpoint.h"
#include "guestrun/guestrun_log.h"
#include "guestrun/handoffs.h"
#include "guestrun/supervisor_state.h"
#include "guestrun/task_state.h"
#include "guestrun/vbox_vm.h"
#include "lib/clock.h"
#include "lib/durable_file.h"
#include "lib/error_numbers.h"
#include "runtime/quern_api.h"

namespace {

// Seconds VirtualBox is given to let go of the files of a removed VM.
const double RELEASE_PAUSE = 5;

// Each line of `text` as a message of its own, with the prefix.
void log_each_line(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        log_msg("%s\n", text.substr(start, end - start).c_str());
        start = end + 1;
    }
}

// Stops the VM as the ending says. A removed VM's logs are dumped between
// its power-off and its deregistration, while its own log is still there:
// after that nothing of it is asked for.
void dispose_of_vm(SUPERVISOR& sv, VBOX_VM& vm, const TASK_ENDING& e, bool& dumped) {
    switch (e.vm) {
        case VM_END::LEFT:
            return;
        case VM_END::POWERED_OFF:
            vm.poweroff();
            return;
        case VM_END::REMOVED:
            // Another slot's machine of the same name is neither powered
            // off nor removed (deregister_vm() asks again and leaves it).
            if (vm.may_remove_vm()) vm.poweroff();
            log_each_line(e.stopped_message);
            if (!e.note.empty()) log_block(e.note.c_str());
            if (!dumped && e.dump != LOG_DUMP::NONE) vm.dump_hypervisor_logs(e.dump == LOG_DUMP::FULL);
            dumped = true;
            // A standalone run works on the user's own files: the VM goes,
            // its image stays.
            vm.deregister_vm(!sv.standalone);
            quern_sleep(RELEASE_PAUSE);
            return;
    }
}

}  // namespace

TASK_ENDING TASK_ENDING::finish(int status) {
    TASK_ENDING e;
    e.status = status;
    return e;
}

TASK_ENDING TASK_ENDING::temporary_exit(const char* reason, bool notice) {
    TASK_ENDING e;
    e.temporary = true;
    e.reason = reason;
    e.notice = notice;
    return e;
}

TASK_ENDING TASK_ENDING::because(const std::string& text) const {
    TASK_ENDING e = *this;
    e.why = text;
    return e;
}

TASK_ENDING TASK_ENDING::logging(const std::string& lines) const {
    TASK_ENDING e = *this;
    e.message = lines;
    return e;
}

TASK_ENDING TASK_ENDING::with_stopped_message(const std::string& lines) const {
    TASK_ENDING e = *this;
    e.stopped_message = lines;
    return e;
}

TASK_ENDING TASK_ENDING::with_note(const std::string& text) const {
    TASK_ENDING e = *this;
    e.note = text;
    return e;
}

TASK_ENDING TASK_ENDING::leaving_vm() const {
    TASK_ENDING e = *this;
    e.vm = VM_END::LEFT;
    return e;
}

TASK_ENDING TASK_ENDING::powering_off() const {
    TASK_ENDING e = *this;
    e.vm = VM_END::POWERED_OFF;
    return e;
}

TASK_ENDING TASK_ENDING::removing_vm() const {
    TASK_ENDING e = *this;
    e.vm = VM_END::REMOVED;
    return e;
}

TASK_ENDING TASK_ENDING::polling_first() const {
    TASK_ENDING e = *this;
    e.poll_first = true;
    return e;
}

TASK_ENDING TASK_ENDING::keeping_priority() const {
    TASK_ENDING e = *this;
    e.reset_priority = false;
    return e;
}

TASK_ENDING TASK_ENDING::dumping_logs(LOG_DUMP what) const {
    TASK_ENDING e = *this;
    e.dump = what;
    return e;
}

TASK_ENDING TASK_ENDING::dumping_logs_before_stop(LOG_DUMP what) const {
    TASK_ENDING e = dumping_logs(what);
    e.dump_before_stop = true;
    return e;
}

TASK_ENDING TASK_ENDING::finishing_with_vm_status() const {
    TASK_ENDING e = *this;
    e.status_from_vm = true;
    return e;
}

TASK_ENDING TASK_ENDING::reporting_vm_pid_and_pausing(double seconds) const {
    TASK_ENDING e = *this;
    e.report_vm_pid = true;
    e.pause = seconds;
    return e;
}

TASK_ENDING TASK_ENDING::writing_checkpoint() const {
    TASK_ENDING e = *this;
    e.write_checkpoint = true;
    return e;
}

TASK_ENDING TASK_ENDING::writing_output() const {
    TASK_ENDING e = *this;
    e.write_output = true;
    return e;
}

void leave_temporarily(const char* reason, bool notice) {
    int rc = quern_temporary_exit(TEMPORARY_EXIT_DELAY, reason, notice);
    // The marker could not be written (a full disk, say). The task is not
    // over: it leaves all the same, without a finish marker, and the client
    // starts it again. Finishing here would turn a host's fault into a
    // failed task.
    log_msg("quern_temporary_exit() failed: %s; leaving without its marker, to be started again\n", quernerror(rc));
    quern_exit(0);
}

void finish_before_vm(int status) {
    quern_finish(status);
}

void end_task(SUPERVISOR& sv, VBOX_VM& vm, const TASK_ENDING& e) {
    if (!e.why.empty()) log_msg("Ending the task: %s\n", e.why.c_str());
    log_each_line(e.message);
    // Before anything of the task is stopped or removed: a supervisor killed
    // from here on is followed by one that finishes this ending.
    if (!e.temporary && task_record().state != TASK_STATE::ENDED) record_task_ending(e);
    if (e.report_vm_pid && vm.vm_pid) {
        quern_report_app_status_aux(sv.checkpoint_cpu_time, sv.checkpoint_cpu_time, sv.fraction_done, vm.vm_pid, 0, 0);
    }
    if (e.pause > 0) quern_sleep(e.pause);
    if (e.poll_first) vm.poll(/*log_state=*/false);
    if (e.reset_priority) vm.reset_vm_process_priority();
    bool dumped = false;
    if (e.dump_before_stop && e.dump != LOG_DUMP::NONE) {
        vm.dump_hypervisor_logs(e.dump == LOG_DUMP::FULL);
        dumped = true;
    }
    dispose_of_vm(sv, vm, e, dumped);
    // Trickle triggers are looked for every ten iterations; one the guest
    // left since the last look (or that could not be sent then) would be
    // lost with a task that finishes now.
    if (!e.temporary) check_trickle_triggers(sv.handoffs, vm);
    if (e.write_checkpoint) write_checkpoint(elapsed_time, sv.checkpoint_cpu_time, vm);
    if (e.vm != VM_END::REMOVED) {
        log_each_line(e.stopped_message);
        if (!e.note.empty()) log_block(e.note.c_str());
    }
    if (!dumped && e.dump != LOG_DUMP::NONE) vm.dump_hypervisor_logs(e.dump == LOG_DUMP::FULL);
    // Durably, as the finish marker that follows: a finished task is never
    // found without its output. When it cannot be written (a full disk) the
    // task does not finish: it leaves to be started again, and the next
    // start carries out the recorded ending once more.
    if (e.write_output && write_file_durably(OUTPUT_FILENAME, OUTPUT_TEXT)) {
        log_msg("%s could not be written; the task finishes at its next start\n", OUTPUT_FILENAME);
        quern_exit(0);
    }
    if (e.temporary) leave_temporarily(e.reason, e.notice);
    int status = e.status;
    if (e.status_from_vm) {
        unsigned long exit_status = 0;
        vm.get_vm_exit_code(exit_status);
        if (exit_status) status = static_cast<int>(exit_status);
    }
    quern_finish(status);
}
