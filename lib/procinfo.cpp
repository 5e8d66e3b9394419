#include "lib/procinfo.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/error_numbers.h"

const char* const PROCINFO_BRANDING_FILE = "/Library/Application Support/QUERN Data/Branding";

// Client names of the branded distributions, by brand id (0: unbranded).
static const char* const BRANDED_CLIENT_NAMES[] = {
    "",
    "ResearchMate",
    "ScienceDesk",
    "VolunteerHub",
};
static const int NUM_BRANDS = sizeof(BRANDED_CLIENT_NAMES) / sizeof(BRANDED_CLIENT_NAMES[0]);

// The kernel keeps at most this many characters of a command name.
static const size_t KERNEL_COMM_MAX = 15;

// VirtualBox's own service processes, which never count as other users' load.
static const char* const VBOX_SERVICE_NAMES[] = {"VBoxSVC", "VBoxXPCOMIPCD"};

void PROCINFO::clear() {
    pid = 0;
    parent_pid = 0;
    virtual_size = 0;
    resident_size = 0;
    page_ins = 0;
    user_seconds = 0;
    system_seconds = 0;
    counts_as_client = false;
    low_priority = false;
    command_name[0] = 0;
    visited = false;
    child_pids.clear();
}

static bool contains_nocase(const char* haystack, const char* needle) {
    size_t n = strlen(needle);
    if (n == 0) return true;
    for (const char* p = haystack; *p; p++) {
        if (strncasecmp(p, needle, n) == 0) return true;
    }
    return false;
}

int read_brand_id(const char* path) {
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    long id = 0;
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        if (sscanf(line, "BrandId=%ld", &id) == 1) break;
        id = 0;
    }
    fclose(f);
    return (int)id;
}

// Read once, on the first query of the process; thread-safe by the rules of
// function-local statics.
static int brand_id() {
    static const int id = read_brand_id(PROCINFO_BRANDING_FILE);
    return id;
}

bool is_client_process_name(const char* command_name, int brand) {
    if (contains_nocase(command_name, "quern")) return true;
    if (brand > 0 && brand < NUM_BRANDS) {
        return contains_nocase(command_name, BRANDED_CLIENT_NAMES[brand]);
    }
    return false;
}

// `own_pid` is the caller's pid, asked once per table rather than per record.
static void set_client_flag(PROCINFO& p, int own_pid) {
    p.counts_as_client = p.pid == own_pid || is_client_process_name(p.command_name, brand_id());
}

// The first record of a pid is kept; a later one is dropped.
static void insert_record(PROC_MAP& table, const PROCINFO& p) {
    table.insert(std::make_pair(p.pid, p));
}

// Reads at most size-1 bytes of a small file and terminates them.
// Returns the byte count, or -1 when the file cannot be opened or read.
static ssize_t read_small_file(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t total = 0;
    while (total < size - 1) {
        ssize_t n = read(fd, buf + total, size - 1 - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return -1;
        }
        if (n == 0) break;
        total += (size_t)n;
    }
    close(fd);
    buf[total] = 0;
    return (ssize_t)total;
}

bool parse_proc_stat(const char* text, PROC_STAT& st) {
    memset(&st, 0, sizeof(st));
    const char* open_paren = strchr(text, '(');
    const char* close_paren = strrchr(text, ')');
    if (!open_paren || !close_paren || close_paren < open_paren) return false;
    if (sscanf(text, "%d", &st.pid) != 1) return false;

    size_t n = (size_t)(close_paren - open_paren - 1);
    if (n >= sizeof(st.comm)) n = sizeof(st.comm) - 1;
    memcpy(st.comm, open_paren + 1, n);
    st.comm[n] = 0;

    // Fields after the name, numbered as in proc(5): 3 state, 4 ppid,
    // 12 majflt, 14 utime, 15 stime, 19 nice, 23 vsize, 24 rss.
    char state;
    int items = sscanf(close_paren + 1,
                       " %c %d %*d %*d %*d %*d %*u %*u %*u %lu %*u %llu %llu %*d %*d %*d %ld "
                       "%*d %*d %*u %llu %lld",
                       &state, &st.ppid, &st.majflt, &st.utime, &st.stime, &st.nice, &st.vsize, &st.rss);
    return items == 8;
}

// The kernel cuts names to 15 characters; a longer executable name is taken
// from the first word of the command line when it begins with the cut name.
static void extend_command_name(const char* proc_dir, const char* pid_name, PROCINFO& p) {
    if (strlen(p.command_name) != KERNEL_COMM_MAX) return;
    char path[1024];
    snprintf(path, sizeof(path), "%s/%s/cmdline", proc_dir, pid_name);
    char cmdline[1024];
    if (read_small_file(path, cmdline, sizeof(cmdline)) <= 0) return;
    const char* base = strrchr(cmdline, '/');
    base = base ? base + 1 : cmdline;
    if (strlen(base) > KERNEL_COMM_MAX && strncmp(base, p.command_name, KERNEL_COMM_MAX) == 0) {
        snprintf(p.command_name, sizeof(p.command_name), "%s", base);
    }
}

static bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; s++) {
        if (!isdigit((unsigned char)*s)) return false;
    }
    return true;
}

int procinfo_setup_from_dir(const char* proc_dir, PROC_MAP& table) {
    DIR* dir = opendir(proc_dir);
    if (!dir) {
        fprintf(stderr, "procinfo_setup: opendir(%s) failed: %s\n", proc_dir, strerror(errno));
        return ERR_FOPEN;
    }
    const double ticks_per_second = (double)sysconf(_SC_CLK_TCK);
    const double page_size = (double)sysconf(_SC_PAGESIZE);
    const int own_pid = getpid();

    while (struct dirent* entry = readdir(dir)) {
        if (!all_digits(entry->d_name)) continue;
        char path[1024];
        snprintf(path, sizeof(path), "%s/%s/stat", proc_dir, entry->d_name);
        char text[4096];
        // A process that ended since readdir has no stat file any more.
        if (read_small_file(path, text, sizeof(text)) <= 0) continue;
        PROC_STAT st;
        if (!parse_proc_stat(text, st)) continue;

        PROCINFO p;
        p.pid = st.pid;
        p.parent_pid = st.ppid;
        p.virtual_size = (double)st.vsize;
        p.resident_size = (double)st.rss * page_size;
        p.page_ins = st.majflt;
        p.user_seconds = (double)(st.utime + st.stime) / ticks_per_second;
        p.low_priority = st.nice >= 10;
        snprintf(p.command_name, sizeof(p.command_name), "%s", st.comm);
        extend_command_name(proc_dir, entry->d_name, p);
        set_client_flag(p, own_pid);
        insert_record(table, p);
    }
    closedir(dir);
    find_children(table);
    return 0;
}

int procinfo_setup(PROC_MAP& table) {
    return procinfo_setup_from_dir("/proc", table);
}

int procinfo_read_ps_text(const char* text, PROC_MAP& table) {
    const char* line = strchr(text, '\n');
    if (!line) return ERR_GETS;
    line++;
    const int own_pid = getpid();

    while (*line) {
        const char* end = strchr(line, '\n');
        size_t len = end ? (size_t)(end - line) : strlen(line);
        char buf[1024];
        if (len >= sizeof(buf)) len = sizeof(buf) - 1;
        memcpy(buf, line, len);
        buf[len] = 0;
        line = end ? end + 1 : line + strlen(line);

        PROCINFO p;
        int rss, vsz, priority, minutes, used = 0;
        double seconds = 0;
        if (sscanf(buf, "%d%d%d%d%lu%d%d%n", &p.pid, &p.parent_pid, &rss, &vsz, &p.page_ins, &priority, &minutes,
                   &used) < 7) {
            continue;
        }
        const char* rest = buf + used;
        // The seconds are optional: a time of bare minutes still counts.
        if (*rest == ':') {
            int more = 0;
            if (sscanf(rest + 1, "%lf%n", &seconds, &more) == 1) rest += 1 + more;
        }
        while (isspace((unsigned char)*rest)) rest++;
        if (!*rest) continue;
        snprintf(p.command_name, sizeof(p.command_name), "%s", rest);
        size_t n = strlen(p.command_name);
        if (n && p.command_name[n - 1] == '\r') p.command_name[n - 1] = 0;

        p.resident_size = (double)rss * 1024;
        p.virtual_size = (double)vsz * 1024;
        p.user_seconds = minutes * 60.0 + seconds;  // in double: a huge minutes field cannot overflow
        p.low_priority = priority < 13;
        set_client_flag(p, own_pid);
        insert_record(table, p);
    }
    find_children(table);
    return 0;
}

void find_children(PROC_MAP& table) {
    for (auto& entry : table) {
        auto parent = table.find(entry.second.parent_pid);
        if (parent != table.end()) parent->second.child_pids.push_back(entry.first);
    }
}

void add_child_totals(PROCINFO& totals, PROC_MAP& table, PROC_MAP::iterator parent) {
    // The walk changes flags and totals only, never a child list, and map
    // iterators stay valid: the list may be walked in place.
    for (int child_pid : parent->second.child_pids) {
        auto it = table.find(child_pid);
        if (it == table.end()) continue;
        PROCINFO& child = it->second;
        if (child.visited) return;
        totals.system_seconds += child.system_seconds;
        totals.user_seconds += child.user_seconds;
        child.visited = true;
        if (child.virtual_size > totals.virtual_size) totals.virtual_size = child.virtual_size;
        if (child.resident_size > totals.resident_size) totals.resident_size = child.resident_size;
        child.counts_as_client = true;
        add_child_totals(totals, table, it);
    }
}

static bool listed(const std::vector<int>* pids, int pid) {
    if (!pids) return false;
    for (int p : *pids) {
        if (p == pid) return true;
    }
    return false;
}

void procinfo_app(PROCINFO& totals, std::vector<int>* other_pids, PROC_MAP& table, const char* graphics_exec_name) {
    for (auto it = table.begin(); it != table.end(); ++it) {
        PROCINFO& p = it->second;
        if (p.pid == totals.pid || listed(other_pids, p.pid)) {
            totals.system_seconds += p.system_seconds;
            totals.user_seconds += p.user_seconds;
            totals.virtual_size += p.virtual_size;
            totals.resident_size += p.resident_size;
            p.counts_as_client = true;
            p.visited = true;
            add_child_totals(totals, table, it);
        }
        if (graphics_exec_name && strcmp(p.command_name, graphics_exec_name) == 0) {
            p.counts_as_client = true;
        }
    }
}

static bool is_vbox_service(const char* name) {
    for (const char* service : VBOX_SERVICE_NAMES) {
        if (strstr(name, service)) return true;
    }
    return false;
}

void procinfo_non_quern(PROCINFO& totals, PROC_MAP& table) {
    totals.clear();
    for (auto& entry : table) {
        const PROCINFO& p = entry.second;
        if (p.counts_as_client || p.low_priority || is_vbox_service(p.command_name)) continue;
        totals.user_seconds += p.user_seconds;
        totals.system_seconds += p.system_seconds;
        totals.virtual_size += p.virtual_size;
        totals.resident_size += p.resident_size;
    }
}

static void descend(PROC_MAP& table, int pid, std::vector<int>& pids) {
    auto it = table.find(pid);
    if (it == table.end() || it->second.visited) return;
    it->second.visited = true;
    for (int child : it->second.child_pids) {
        pids.push_back(child);
        descend(table, child, pids);
    }
}

void procinfo_descendants(PROC_MAP& table, int pid, std::vector<int>& pids) {
    pids.clear();
    descend(table, pid, pids);
}

double process_tree_cpu_time_full_scan(int pid) {
    PROC_MAP table;
    if (procinfo_setup(table)) return 0;
    PROCINFO totals;
    totals.pid = pid;
    procinfo_app(totals, nullptr, table, nullptr);
    return totals.user_seconds + totals.system_seconds;
}

// ---- The tree read from its root down ---------------------------------------
//
// Only the processes of one tree are read: the root's stat, then, for every
// thread of every process reached, its "children" list (a thread's list
// names the processes that thread started, so a process's children are
// spread over its threads). A VM's tree is a handful of processes; the full
// scan reads every process of the host to find them.

namespace {

// The scratch space of one walk, kept between calls so that a walk
// allocates nothing once the buffers have grown to the tree's size.
struct TREE_WALK {
    char path[320];  // "/proc/<pid>/task/<tid>/children", a directory entry's name at most
    char text[4096];
    std::vector<int> pending;  // processes still to read
    std::vector<int> seen;     // processes already read: a reused pid cannot loop the walk
};

thread_local TREE_WALK walk;

// Whether the kernel keeps "children" lists (they need a kernel option);
// asked once, of the calling thread's own entry.
bool kernel_has_children_lists() {
    static const bool has = [] {
        char path[64];
        snprintf(path, sizeof(path), "/proc/self/task/%ld/children", (long)syscall(SYS_gettid));
        return access(path, R_OK) == 0;
    }();
    return has;
}

// Skips `count` blank-separated fields; null when the text ends first.
const char* skip_fields(const char* p, int count) {
    for (int i = 0; i < count; i++) {
        while (*p == ' ') p++;
        if (!*p) return nullptr;
        while (*p && *p != ' ') p++;
    }
    while (*p == ' ') p++;
    return *p ? p : nullptr;
}

// Reads an unsigned decimal number and moves `p` past it; false when no
// digit stands there.
bool read_number(const char*& p, unsigned long long& value) {
    if (*p < '0' || *p > '9') return false;
    value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10 + (unsigned long long)(*p++ - '0');
    return true;
}

// The user and system clock ticks of one process (fields 14 and 15 of its
// stat line, counted after the name, which ends at the last ')'). False when
// the process is gone or the line is cut short.
bool read_cpu_ticks(int pid, unsigned long long& ticks) {
    snprintf(walk.path, sizeof(walk.path), "/proc/%d/stat", pid);
    if (read_small_file(walk.path, walk.text, sizeof(walk.text)) <= 0) return false;
    const char* close_paren = strrchr(walk.text, ')');
    if (!close_paren) return false;
    // After the name: 3 state, 4 ppid ... 13 cmajflt; utime is the eleventh
    // field from the state on.
    const char* p = skip_fields(close_paren + 1, 11);
    unsigned long long utime, stime;
    if (!p || !read_number(p, utime) || *p != ' ') return false;
    p++;
    if (!read_number(p, stime)) return false;
    ticks = utime + stime;
    return true;
}

// Appends the pids of one thread's "children" list to walk.pending. A thread
// that ended meanwhile has no list and adds nothing.
void read_children(int pid, const char* tid) {
    snprintf(walk.path, sizeof(walk.path), "/proc/%d/task/%s/children", pid, tid);
    int fd = open(walk.path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // The list may outgrow one buffer: it is read in pieces, and a number cut
    // at a piece's end is carried over.
    unsigned long long value = 0;
    bool in_number = false;
    ssize_t n;
    while ((n = read(fd, walk.text, sizeof(walk.text))) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (ssize_t i = 0; i < n; i++) {
            char ch = walk.text[i];
            if (ch >= '0' && ch <= '9') {
                value = value * 10 + (unsigned long long)(ch - '0');
                in_number = true;
            } else if (in_number) {
                walk.pending.push_back((int)value);
                value = 0;
                in_number = false;
            }
        }
    }
    if (in_number) walk.pending.push_back((int)value);
    close(fd);
}

// Queues the children of every thread of `pid`; a process that is gone has
// no threads left and queues nothing.
void queue_children(int pid) {
    snprintf(walk.path, sizeof(walk.path), "/proc/%d/task", pid);
    DIR* dir = opendir(walk.path);
    if (!dir) return;
    while (struct dirent* entry = readdir(dir)) {
        if (all_digits(entry->d_name)) read_children(pid, entry->d_name);
    }
    closedir(dir);
}

bool already_seen(int pid) {
    for (int p : walk.seen) {
        if (p == pid) return true;
    }
    return false;
}

}  // namespace

double process_tree_cpu_time(int pid) {
    if (!kernel_has_children_lists()) return process_tree_cpu_time_full_scan(pid);
    const double ticks_per_second = (double)sysconf(_SC_CLK_TCK);
    unsigned long long total = 0;
    walk.pending.clear();
    walk.seen.clear();
    walk.pending.push_back(pid);
    while (!walk.pending.empty()) {
        int p = walk.pending.back();
        walk.pending.pop_back();
        if (p <= 0 || already_seen(p)) continue;
        walk.seen.push_back(p);
        unsigned long long ticks;
        // A process that ended since its parent's list was read is left out,
        // as the full scan leaves out one that ended before it was listed.
        if (!read_cpu_ticks(p, ticks)) continue;
        total += ticks;
        queue_children(p);
    }
    return (double)total / ticks_per_second;
}
