// VBOX_VM: everything the supervisor knows about the one virtual machine of
// the task, and every operation on VirtualBox.
//
// VirtualBox is reached only by running its management tool "VBoxManage" as a
// child process through vbm_popen(), which prefixes the command, merges the
// tool's standard error into its output, reads VirtualBox's result code out
// of that output, retries transient failures, bounds a hung child and keeps
// the trace files "vbox_trace.txt" and "vbox_replay.txt" in the slot
// directory. Command lines are built with shell_command() (shell_command.h)
// so that names and paths reach the tool as literal arguments.
//
// This header and the sources below are the library guestrun_vbox, VM
// control. It links the client runtime and nothing of the supervisor
// (guestrun_core): the supervisor calls VM control, never the other way.
//   vbox_vm.cpp           record, initialize(), the runner and its trace files
//   vbox_vm_create.cpp    create_vm()
//   vbox_vm_register.cpp  registration, deregistration, snapshot clean-up, run()
//   vbox_vm_run.cpp       polling and run control, snapshots, priorities
//   vbox_vm_logs.cpp      VirtualBox log copies, guest log echo, failure tests
//   vbox_vm_controls.cpp  network, CPU and bandwidth controls, floppy channel
//   shell_command.cpp     escaping of values in command lines (shell_command.h)
//   floppyio.cpp          the floppy channel (floppyio.h)
//   guestrun_log.cpp      the log prefix, the client-version test (guestrun_log.h)
//
// Ownership: main() owns exactly one VBOX_VM for the life of the process; the
// record owns its `floppy` channel and deletes it on destruction. The record
// cannot be copied.
//
// Threads: main thread only. Every command blocks the caller until the child
// ends (or its time limit runs out) plus the runner's retry waits.

#ifndef GUESTRUN_VBOX_VM_H
#define GUESTRUN_VBOX_VM_H

#include <set>
#include <string>
#include <vector>

class FloppyIO;

// One host-to-guest TCP forward. `is_remote` makes the forward listen on all
// host addresses instead of the loopback address only.
struct PORT_FORWARD {
    int host_port = 0;
    int guest_port = 0;
    bool is_remote = false;
};

// Indexes into VBOX_VM::last_guest_log_time, a guest log time stamp
// hours:minutes:seconds.fraction, compared field by field in this order.
enum {
    GUEST_LOG_HOURS = 0,
    GUEST_LOG_MINUTES = 1,
    GUEST_LOG_SECONDS = 2,
    GUEST_LOG_FRACTION = 3,
    GUEST_LOG_TIME_FIELDS = 4
};

// VirtualBox result codes the runner and the failure tests know by value.
// They are 32-bit codes carried in a signed int (they print negative).
// Session locked by another process: the one code counted as recoverable.
const int VBM_SESSION_LOCKED = static_cast<int>(0x80BB0007u);
// The VirtualBox service cannot be reached.
const int VBM_SERVICE_UNREACHABLE = static_cast<int>(0x80080005u);
// The tool printed "RPC_S_SERVER_UNAVAILABLE": the service crashed.
const int VBM_RPC_SERVER_UNAVAILABLE = static_cast<int>(0x800706BAu);

// run()'s answer when the registration query did not answer in time; a
// code outside the error table that the start-up turns into a temporary
// exit.
const int RUN_REGISTRATION_TIMEOUT = -1000;

// The time limit, in seconds, that callers pass to the runner for ordinary
// commands; 0 means no limit.
const unsigned VBM_DEFAULT_TIMEOUT = 45;

// Trace files written by the runner into the slot directory.
const char* const VBOX_TRACE_FILENAME = "vbox_trace.txt";
const char* const VBOX_REPLAY_FILENAME = "vbox_replay.txt";

// The runner's pause between attempts, in seconds: quern_sleep unless a test
// replaces it to record the waits instead of sleeping them.
extern void (*vbm_retry_sleep)(double seconds);

class VBOX_VM {
public:
    VBOX_VM();
    ~VBOX_VM();
    VBOX_VM(const VBOX_VM&) = delete;
    VBOX_VM& operator=(const VBOX_VM&) = delete;

    // ---- Fields, with the values of a record before any job description
    // or command line was read.
    std::string vbox_user_home;  // VirtualBox per-user home (initialize)
    std::string vbox_version;    // version text without line breaks
    FloppyIO* floppy = nullptr;  // owned; created by create_vm
    std::string vm_log;          // latest tail of the machine log
    int last_guest_log_time[GUEST_LOG_TIME_FIELDS] = {0, 0, 0, 0};
    std::string job_vm_name;  // name the task's VM is created under
    std::string vm_description;
    std::string vm_name;         // name used in every command
    std::string vm_cpu_count;    // decimal text
    std::string memory_size_mb;  // megabytes, as text
    std::string image_filename;
    std::string iso_image_filename;
    std::string cache_disk_filename;
    std::string floppy_image_filename;
    double current_cpu_time = 0;  // seconds; never decreases
    bool suspended = false;
    bool network_suspended = false;
    bool online = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
    bool enable_cern_dataformat = false;
    bool register_only = false;
    int rd_host_port = 0;
    bool headless = true;
    std::string os_name;
    std::string vm_disk_controller_type = "ide";
    std::string vm_disk_controller_model = "PIIX4";
    bool enable_isocontextualization = false;
    bool enable_cache_disk = false;
    bool enable_network = false;
    bool enable_shared_directory = false;
    bool enable_floppyio = false;
    bool enable_remotedesktop = false;
    double job_duration = 0;  // seconds; 0 means no fixed duration
    std::string fraction_done_filename;
    int pf_guest_port = 0;
    int pf_host_port = 0;
    std::vector<PORT_FORWARD> port_forwards;
    double minimum_checkpoint_interval = 600;  // seconds
    std::vector<std::string> copy_to_shared;
    std::vector<std::string> trickle_trigger_files;
    std::string completion_trigger_file;
    // Trigger names at which a directory that is not empty was reported;
    // it is the guest's and stays, reported only once (handoffs.h).
    std::set<std::string> full_trigger_directories;
    int vm_pid = 0;  // VM front-end process; 0 until found

    // ---- Record and runner (vbox_vm.cpp)

    // Finds VirtualBox's user home (and sets VBOX_USER_HOME for sandboxed
    // clients) and asks the tool for its version. 0 or the runner's code.
    int initialize();
    // The working directory, which is the slot directory. False if empty.
    bool get_slot_directory(std::string& dir);
    // True if vbox_version is strictly newer than major.minor.release;
    // false when the version text is not three numbers.
    bool is_virtualbox_version_newer(int major, int minor, int release);

    // Runs "VBoxManage -q " + command (command is rewritten to that full line)
    // with up to six attempts. `item` names the operation in the error log.
    // `timeout` bounds each attempt in seconds (0: no limit). Returns 0, a
    // VirtualBox result code, or one of our ERR_ codes (ERR_TIMEOUT for a
    // child that outlived `timeout`).
    int vbm_popen(std::string& command, std::string& output, const char* item, bool log_error, bool retry_failures,
                  unsigned timeout, bool log_trace);
    // One execution of the shell command `command` with standard error merged
    // into `output`; no retries.
    int vbm_popen_raw(const std::string& command, std::string& output, unsigned timeout);
    // Appends one record to the replay file, then one to the trace file.
    void vbm_trace(const std::string& command, const std::string& output, int retval);
    // Appends the command line to the replay file.
    void vbm_replay(const std::string& command);
    // No VirtualBox service needs launching on this platform: ERR_EXEC.
    static int launch_vboxsvc();

    // ---- Creation (vbox_vm_create.cpp)

    int create_vm();

    // ---- Registration and clean-up (vbox_vm_register.cpp)

    int register_vm();
    int deregister_vm(bool delete_media);
    int deregister_stale_vm();
    int cleanup_snapshots(bool delete_active);
    // 0 registered, ERR_NOT_FOUND, ERR_TIMEOUT, or the runner's code.
    int is_registered();
    bool is_hdd_registered();
    bool is_vm_machine_configuration_available();
    int run(bool do_restore_snapshot);
    void cleanup();

    // ---- Run control and polling (vbox_vm_run.cpp)

    void poll(bool log_state);
    int start();
    int stop();
    int poweroff();
    int pause();
    int resume();
    int get_vm_process_id();
    int get_vm_exit_code(unsigned long& exit_status);
    void lower_vm_process_priority();
    void reset_vm_process_priority();
    int create_snapshot(double elapsed_seconds);
    int restore_snapshot();

    // ---- Logs and failure classification (vbox_vm_logs.cpp)

    // Each copies VirtualBox's file (when it exists) into the slot and reads
    // the copy, its last 8 KiB only when `tail_only`. 0 or ERR_NOT_FOUND.
    int get_vm_log(std::string& log_text, bool tail_only);
    int get_system_log(std::string& log_text, bool tail_only);
    int get_trace_log(std::string& log_text, bool tail_only);
    // Echoes "Guest Log:" lines of vm_log newer than last_guest_log_time.
    void dump_vmguestlog_entries();
    void dump_hypervisor_logs(bool include_logs);
    void dump_hypervisor_status_reports();
    // One "list hostinfo" query; on failure `reason_text` says why.
    bool is_system_ready(std::string& reason_text);
    // These search vm_log as the last poll left it.
    bool is_logged_failure_vm_extensions_disabled();
    bool is_logged_failure_vm_extensions_in_use();
    bool is_logged_failure_vm_extensions_not_supported();
    bool is_logged_failure_host_out_of_memory();
    bool is_logged_failure_guest_job_out_of_memory();
    bool is_virtualbox_error_recoverable(int result_code);

    // ---- Network, CPU and bandwidth controls, floppy (vbox_vm_controls.cpp)

    int set_network_access(bool cable_connected);
    bool is_extpack_installed();
    // Byte totals over all network devices; `total_bytes` is set only on
    // success.
    int get_vm_network_bytes_sent(double& total_bytes);
    int get_vm_network_bytes_received(double& total_bytes);
    // CPU seconds of the VM's process tree, never less than reported before.
    double get_vm_cpu_time();
    int set_cpu_usage(int percent);
    // `kilobytes` per second; 0 restores the default limit.
    int set_network_usage(int kilobytes);
    // 0 when handed to or read from the channel, 1 when there is none.
    int write_floppy(const std::string& floppy_text);
    int read_floppy(std::string& floppy_text);
};

#endif
