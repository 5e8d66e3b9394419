// The client stand-in's command line.
//
// parse_client_args turns argv into one CLIENT_OPTIONS record: where the
// slot is and what goes into it, the values of the task description it
// writes, the scripted control messages and how the run ends. It does no
// I/O beyond reading argv; checking that files exist is the slot's job.
// Main thread only.
#ifndef QUERN_STANDINS_CLIENT_OPTIONS_H
#define QUERN_STANDINS_CLIENT_OPTIONS_H

#include <string>
#include <vector>

// Exit statuses of quern-client. Documented in README.md; tests rely on them.
enum CLIENT_EXIT {
    CLIENT_EXIT_FINISHED = 0,     // the task finished with status 0 and left the finish marker
    CLIENT_EXIT_USAGE = 1,        // bad command line
    CLIENT_EXIT_SETUP = 2,        // slot, input files, shared memory or start of the application failed
    CLIENT_EXIT_TASK_FAILED = 3,  // the application exited with a non-zero status
    CLIENT_EXIT_TEMPORARY = 4,    // temporary exit (or quit) and no restarts left
    CLIENT_EXIT_NO_FINISH = 5,    // exit status 0 but neither finish nor temporary-exit marker
    CLIENT_EXIT_SIGNALED = 6,     // the application was killed by a signal
    CLIENT_EXIT_INTERRUPTED = 7,  // the client itself was interrupted (SIGINT/SIGTERM)
    CLIENT_EXIT_TIMEOUT = 8,      // --timeout ran out
};

// What a scripted or keyed request does.
enum CLIENT_ACTION_KIND {
    ACTION_SUSPEND,
    ACTION_RESUME,
    ACTION_QUIT,
    ACTION_ABORT,
    ACTION_REREAD,          // rewrite init_data.xml (with `changes`), then ask for a reread
    ACTION_NETWORK_OFF,     // heartbeats carry the network suspension
    ACTION_NETWORK_ON,      // heartbeats stop carrying it; "<network_available/>" is sent
    ACTION_STOP_HEARTBEAT,  // no more heartbeats: the client looks dead
};

// One name=value change applied to the task description before a reread.
struct INIT_DATA_CHANGE {
    std::string name;
    double value;
};

struct SCRIPTED_ACTION {
    double at;  // seconds after the first start of the application
    CLIENT_ACTION_KIND kind;
    std::vector<INIT_DATA_CHANGE> changes;  // ACTION_REREAD only
    bool done;
};

// A task file: `source` under the project directory, `logical` its name in
// the slot. `link` writes a soft-link file instead of copying.
struct SLOT_FILE {
    std::string source;
    std::string logical;
    bool link;
};

struct CLIENT_OPTIONS {
    // Slot and files.
    std::string slot_dir = "slot";
    std::string project_dir;
    std::vector<SLOT_FILE> files;
    std::string init_data_file;  // take init_data.xml from here instead of writing one
    std::string trickle_dir;     // empty: <slot_dir>/collected

    // Task description values (written into init_data.xml).
    int slot = 0;
    std::string result_name;  // empty: default_result_name() at the start
    std::string wu_name = "test_wu";
    std::string app_name;
    double ncpus = 1;
    double checkpoint_period = 60;
    int major_version;  // default: this tree's version
    int minor_version;
    int release;
    bool vm_extensions_disabled = false;
    bool using_sandbox = false;
    bool vbox_window = false;
    bool client_pid_self = false;  // write our own pid (otherwise client_pid below)
    int client_pid = 0;            // 0: the application relies on heartbeats
    std::string user_name = "test user";
    std::string team_name;
    int userid = 0;
    int hostid = 0;
    std::string host_name;
    std::string authenticator;
    double user_total_credit = 0;
    double user_expavg_credit = 0;
    double host_total_credit = 0;
    double host_expavg_credit = 0;
    bool p_features_given = false;
    std::string p_features;  // default: this machine's CPU flags
    double cpu_usage_limit = 100;
    double max_bytes_sec_down = 0;
    double max_bytes_sec_up = 0;
    double daily_xfer_limit_mb = 0;
    int shm_key = -1;  // -1: memory-mapped file in the slot

    // The run.
    std::vector<SCRIPTED_ACTION> actions;  // sorted by time
    int restarts = 0;
    int checkpoint_offset = -1;  // >= 0: passed to guestrun as its --checkpoint-offset
    double restart_delay = -1;   // < 0: the delay the application asked for
    std::string events_file;
    std::string report_file;  // the timeline picture (SVG), written at the end
    int upload_status = 0;
    bool upload_status_given = false;
    double timeout = 0;  // 0: no bound
    bool quiet = false;

    std::vector<std::string> app_argv;  // everything after "--"

    bool help = false;
    bool version = false;

    CLIENT_OPTIONS();
};

// Fills `opt` from argv[1..argc-1]. Returns 0, or -1 with a one-line
// message (without trailing newline) in `error`.
int parse_client_args(int argc, const char* const* argv, CLIENT_OPTIONS& opt, std::string& error);

// Parses "SECONDS:ACTION[:NAME=VALUE,...]". Returns false with `error` set.
bool parse_scripted_action(const std::string& text, SCRIPTED_ACTION& out, std::string& error);

// The names accepted in reread changes and by --at reread:NAME=VALUE.
bool is_rereadable_setting(const std::string& name);

// True for the names under which guestrun opens a disk or CD image in its
// slot: vm_image.vdi, vm_image_N.vdi, vm_cache.vdi, vm_isocontext.iso. It
// opens them as they are, never through a soft-link file.
bool is_guestrun_image_name(const std::string& logical);

// The result name of a task without --result-name: built from the slot
// number, the wall-clock time `now` (seconds since the epoch, UTC), the
// client's process id `pid` and a `random` number, so that every try gets
// its own name, and so guestrun its own VM, even when two start in the
// same millisecond with one VBOX_USER_HOME.
std::string default_result_name(int slot, double now, int pid, unsigned random);

// Lines to show before the run when the task files cannot work with the
// application: for guestrun, disk images under names it never opens.
std::vector<std::string> task_file_warnings(const CLIENT_OPTIONS& opt);

// The lower-case action name used in events and on the terminal.
const char* action_name(CLIENT_ACTION_KIND kind);

// The help text printed by --help.
const char* client_usage();

#endif
