// The slot directory the client stand-in prepares for one task.
//
// prepare_slot checks every input first (project files, a given
// init_data.xml) and only then creates the slot, so a bad command line
// leaves nothing behind. In the slot it removes what an earlier run left
// that would mislead this one (markers, trickle and upload files), copies or
// links the task files and writes init_data.xml. The SLOT record keeps the
// task description so that a reread or a restart can write it again.
// Main thread only.
#ifndef QUERN_STANDINS_CLIENT_SLOT_H
#define QUERN_STANDINS_CLIENT_SLOT_H

#include <string>
#include <vector>

#include "runtime/app_init_data.h"
#include "runtime/slot_files.h"  // the files the client and the application exchange
#include "standins/client/client_options.h"

// The application's log: the runtime sends its standard error here.
constexpr const char* APP_LOG_FILENAME = "stderr.txt";

struct SLOT {
    std::string dir;                    // absolute path of the slot directory
    std::string trickle_dir;            // absolute path where trickle-up files are collected
    APP_INIT_DATA aid;                  // what init_data.xml holds now
    bool init_data_generated = false;   // written from options (not taken from a file)
    std::vector<std::string> prepared;  // logical names copied or linked
};

// Prepares the slot. Returns 0, or an error code with a one-line `error`.
int prepare_slot(const CLIENT_OPTIONS& opt, SLOT& slot, std::string& error);

// Writes slot.aid to <slot>/init_data.xml through a temporary file.
int write_slot_init_data(SLOT& slot, std::string& error);

// Applies reread changes (names as accepted by is_rereadable_setting).
void apply_init_data_changes(APP_INIT_DATA& aid, const std::vector<INIT_DATA_CHANGE>& changes);

// The task description the options ask for. `project_dir` and `client_dir`
// are absolute paths; `client_pid` is the pid to write when asked for self.
void fill_init_data(const CLIENT_OPTIONS& opt, const std::string& project_dir, const std::string& client_dir,
                    int own_pid, APP_INIT_DATA& aid);

// The CPU flags of the first processor in /proc/cpuinfo text ("flags" on
// x86, "Features" on ARM); empty when there is none.
std::string cpu_features_from_cpuinfo(const std::string& cpuinfo);

// Process holding a lock on `path` (the lock file), 0 when the file is
// missing or unlocked, -1 when it cannot be tested.
int lock_holder(const std::string& path);

// Relative path from directory `from` to `to` (both absolute, normalised).
std::string relative_path(const std::string& from, const std::string& to);

#endif
