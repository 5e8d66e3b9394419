// The process table: one PROCINFO per running process, keyed by pid.
//
// Every query builds a fresh table (procinfo_setup), walks it and throws it
// away; tables are never shared between calls, so any thread may run a query
// on its own table. The only process-wide state is the brand id, read once
// from the branding file on the first query.
//
// On Linux the table is read from /proc. The reader of the text the system's
// `ps -axcopid,ppid,rss,vsz,pagein,pri,time,command` prints is kept too
// (procinfo_read_ps_text): both build the same records.
//
// Units: sizes in bytes, CPU times in seconds.
#ifndef QUERN_LIB_PROCINFO_H
#define QUERN_LIB_PROCINFO_H

#include <map>
#include <vector>

struct PROCINFO {
    int pid;
    int parent_pid;
    double virtual_size;          // bytes
    double resident_size;         // bytes
    unsigned long page_ins;       // major faults: pages read in from disk
    double user_seconds;          // total CPU seconds (user + system)
    double system_seconds;        // kept 0: user_seconds holds the total
    bool counts_as_client;        // the client, this application, or a brand of the client
    bool low_priority;            // niced (or, from ps text, "pri" below 13)
    char command_name[256];       // executable name, no path
    bool visited;                 // already summed or listed by the current walk
    std::vector<int> child_pids;  // filled by find_children, in ascending pid order

    PROCINFO() { clear(); }
    // Zeroes every number and flag, empties the name and the child list.
    void clear();
};

typedef std::map<int, PROCINFO> PROC_MAP;

// Where the client's branding is kept; a line "BrandId=%ld" names the brand.
extern const char* const PROCINFO_BRANDING_FILE;

// The brand id in `path`: 0 when the file is missing or names no id.
// procinfo_setup reads PROCINFO_BRANDING_FILE with it once per process.
int read_brand_id(const char* path);

// Whether a process with this name belongs to the client (any process whose
// name holds "quern" in any letter case, or the branded client's name for
// brand ids 1 to 3). The caller's own pid is added by the table readers.
bool is_client_process_name(const char* command_name, int brand_id);

// Fills `table` with every running process (from /proc) and links children.
// A process that vanishes or whose entry does not parse is skipped.
// Returns 0, or ERR_FOPEN when the process list cannot be opened.
int procinfo_setup(PROC_MAP& table);

// The same from a directory laid out like /proc (one numeric folder per pid
// holding "stat" and optionally "cmdline"); procinfo_setup passes "/proc".
int procinfo_setup_from_dir(const char* proc_dir, PROC_MAP& table);

// Fills `table` from `ps` output text: a header line, then one line per
// process "pid ppid rss vsz pagein pri min:sec command" (rss and vsz in KiB).
// Lines with fewer than seven numbers or no command are skipped; the first
// line for a pid wins. Returns 0, or ERR_GETS when the header line is not
// terminated. Links children like procinfo_setup.
int procinfo_read_ps_text(const char* text, PROC_MAP& table);

// One /proc/<pid>/stat line taken apart. The command name stands in
// parentheses and may itself hold blanks and ')', so it ends at the last ')'.
struct PROC_STAT {
    int pid;
    char comm[256];
    int ppid;
    unsigned long majflt;
    unsigned long long utime;  // clock ticks
    unsigned long long stime;  // clock ticks
    long nice;
    unsigned long long vsize;  // bytes
    long long rss;             // pages
};
// False when the text lacks any of these fields.
bool parse_proc_stat(const char* text, PROC_STAT& st);

// For every process whose parent is in the table, appends its pid to the
// parent's child_pids.
void find_children(PROC_MAP& table);

// Sums the process `totals.pid`, the processes in `other_pids` (may be null)
// and all their descendants into `totals`: CPU times add up, memory takes the
// largest descendant's figure. Marks them counts_as_client and visited.
// A process named `graphics_exec_name` (may be null) is marked
// counts_as_client without being summed.
void procinfo_app(PROCINFO& totals, std::vector<int>* other_pids, PROC_MAP& table, const char* graphics_exec_name);

// Adds the descendants of `parent` to `totals`. Meeting a child that is
// already visited ends the walk of that parent's children (cycles end there).
void add_child_totals(PROCINFO& totals, PROC_MAP& table, PROC_MAP::iterator parent);

// Sums every process that is not the client's, not low priority and not a
// VirtualBox service process. `totals` is cleared first.
void procinfo_non_quern(PROCINFO& totals, PROC_MAP& table);

// The descendants of `pid` (not `pid` itself), depth first: each process
// comes before its own descendants. Empty when `pid` is not in the table.
void procinfo_descendants(PROC_MAP& table, int pid, std::vector<int>& pids);

// CPU seconds used by `pid` and all its living descendants; 0 when `pid` is
// gone. Reads only the processes of that tree, from `pid` down through the
// threads' "children" lists, where the kernel keeps them; elsewhere it is
// process_tree_cpu_time_full_scan. The walk's buffers are kept per thread,
// so any thread may call it.
double process_tree_cpu_time(int pid);

// The same from a table of every process on the host: 0 when the table
// cannot be read.
double process_tree_cpu_time_full_scan(int pid);

#endif
