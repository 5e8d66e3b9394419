// The client's task description, init_data.xml.
//
// The client writes the file into the slot directory before it starts the
// application: who the task works for, what it runs, resource limits, where
// the project and client directories are, how to reach the client, and the
// nested host, preference and proxy records. APP_INIT_DATA holds it;
// parse_init_data_file reads it and write_init_data_file writes it;
// is_quern_client_version_newer compares the client's version in it.
//
// Ownership: the record owns `project_preferences` (C allocator). Copies are
// deep. The runtime keeps one process-wide record and hands out copies; a
// record belongs to one thread at a time.
//
// `authenticator` and the proxy credentials are the volunteer's secrets:
// they are carried because the format needs them, never logged.
#ifndef QUERN_RUNTIME_APP_INIT_DATA_H
#define QUERN_RUNTIME_APP_INIT_DATA_H

#include <cstdio>

#include "runtime/hostinfo.h"
#include "runtime/prefs.h"
#include "runtime/proxy_info.h"

struct APP_INIT_DATA {
    int major_version;  // client version
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    char* project_preferences;  // whole <project_preferences> element or null; owned
    int userid;
    int teamid;
    int hostid;
    char user_name[256];
    char team_name[256];
    char project_dir[256];
    char quern_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];
    int slot;
    int client_pid;  // 0: the client proves life by heartbeats
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_prefs;     // element <global_preferences>
    double starting_elapsed_time;  // seconds
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;  // bytes
    double rsc_disk_bound;    // bytes
    double computation_deadline;
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];
    int gpu_device_num;        // -1: none assigned
    int gpu_opencl_dev_index;  // -1: none assigned
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;  // seconds
    int shm_key;               // -1: memory-mapped file
    double wu_cpu_time;        // seconds

    // project_preferences null, every other field as after clear().
    APP_INIT_DATA();
    APP_INIT_DATA(const APP_INIT_DATA& other);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);
    ~APP_INIT_DATA();

    // Every field to its empty value. project_preferences becomes null
    // without being released: callers release it first.
    void clear();
    // Deep copy of `other`; the text this record held is released.
    void copy(const APP_INIT_DATA& other);
};

// Parses an open stream positioned at the file's start; the caller opens
// and closes it. 0 when </app_init_data> was reached, else ERR_XML_PARSE or
// the code of a nested parse. Without the root tag the record is left as it
// was; after a later failure it keeps what was parsed before it.
int parse_init_data_file(FILE* f, APP_INIT_DATA& ai);

// Writes the record as init_data.xml text; returns 0.
int write_init_data_file(FILE* f, APP_INIT_DATA& ai);

// True if the client version in `aid` is strictly greater than
// major.minor.release.
bool is_quern_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release);

#endif
