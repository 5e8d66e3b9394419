// How a task ends, as a value: one TASK_ENDING names every way out of a
// task, whether it finishes for good or leaves to be started again by the
// client; end_task() (task_ending.h) carries it out, and the task's record
// (task_state.h) keeps a final one across a restart.
//
// A value is built by name, one row of an exit table each:
//     TASK_ENDING::temporary_exit(reason).because("...").powering_off()
//     TASK_ENDING::finish(0).because("...").removing_vm().dumping_logs(LOG_DUMP::FULL)
// The builders are defined in task_ending.cpp, beside end_task(). A value
// is a plain copyable record; main thread only.

#ifndef GUESTRUN_TASK_ENDING_VALUE_H
#define GUESTRUN_TASK_ENDING_VALUE_H

#include <string>

// What becomes of the VM.
enum class VM_END {
    LEFT,         // nothing is done to it (gone already, or not ours to stop)
    POWERED_OFF,  // powered off and kept for the next start
    REMOVED,      // powered off and deregistered with its media
};

// How much of the hypervisor's logs goes into the task's log.
enum class LOG_DUMP {
    NONE,
    EXIT_CODE,  // only the VM process's wait status, when it has one
    FULL,       // the service, machine and trace logs, then that status
};

struct TASK_ENDING {
    bool temporary = false;        // the client starts the task again later
    int status = 0;                // a finish's quern_finish status
    const char* reason = nullptr;  // a temporary exit's reason; null for none
    bool notice = false;           // the reason is a notice for the volunteer
    std::string why;               // logged first, "Ending the task: <why>"
    std::string message;           // the ending's own lines, each with the prefix
    std::string stopped_message;   // lines logged once the VM is stopped
    std::string note;              // an indented block after the VM is dealt with
    VM_END vm = VM_END::POWERED_OFF;
    bool poll_first = false;        // the VM's state is not known yet: ask first
    bool reset_priority = true;     // the VM process's priority back to normal
    LOG_DUMP dump = LOG_DUMP::NONE;
    bool dump_before_stop = false;  // the logs are read before the VM is stopped
    bool status_from_vm = false;    // finish with the VM process's exit status, else `status`
    bool report_vm_pid = false;     // the client learns the VM's process id first
    double pause = 0;               // seconds before the VM is dealt with
    bool write_checkpoint = false;  // the checkpoint file with the earlier runs' CPU time
    bool write_output = false;      // the "output" file of a job ended by time

    // A finish with `status`: recorded, the VM powered off unless the row
    // says otherwise.
    static TASK_ENDING finish(int status);
    // A temporary exit with `reason` (null for none): the VM powered off
    // unless the row says otherwise.
    static TASK_ENDING temporary_exit(const char* reason, bool notice = false);

    TASK_ENDING because(const std::string& text) const;
    TASK_ENDING logging(const std::string& lines) const;
    TASK_ENDING with_stopped_message(const std::string& lines) const;
    TASK_ENDING with_note(const std::string& text) const;
    TASK_ENDING leaving_vm() const;
    TASK_ENDING powering_off() const;
    TASK_ENDING removing_vm() const;
    TASK_ENDING polling_first() const;
    TASK_ENDING keeping_priority() const;
    TASK_ENDING dumping_logs(LOG_DUMP what) const;
    TASK_ENDING dumping_logs_before_stop(LOG_DUMP what) const;
    TASK_ENDING finishing_with_vm_status() const;
    TASK_ENDING reporting_vm_pid_and_pausing(double seconds) const;
    TASK_ENDING writing_checkpoint() const;
    TASK_ENDING writing_output() const;
};

#endif
