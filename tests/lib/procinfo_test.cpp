// The process table: both readers (ps text and a /proc tree) on fixtures,
// and the walks over a table (sums, descendants) on small tables.
#include "lib/procinfo.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "lib/error_numbers.h"
#include "lib/filesys.h"

namespace {

const std::string DATA = std::string(QUERN_TEST_DATA_DIR) + "/procinfo/";

std::string fixture(const char* name) {
    std::string text;
    EXPECT_EQ(0, read_file_string((DATA + name).c_str(), text)) << name;
    return text;
}

PROC_MAP table_from_ps(const std::string& text) {
    PROC_MAP table;
    EXPECT_EQ(0, procinfo_read_ps_text(text.c_str(), table));
    return table;
}

const char* HEADER = "  PID  PPID    RSS      VSZ PAGEIN PRI      TIME COMMAND\n";

// A ps line with one KiB of memory and the CPU time in seconds.
std::string ps_line(int pid, int ppid, int seconds, const char* name) {
    char buf[256];
    snprintf(buf, sizeof(buf), "%5d %5d 1 1 0 31 0:%d.00 %s\n", pid, ppid, seconds, name);
    return buf;
}

TEST(PsText, FieldsUnitsAndFlags) {
    PROC_MAP table = table_from_ps(fixture("ps_table.txt"));

    const PROCINFO& vm = table.at(300);
    EXPECT_EQ(1, vm.parent_pid);
    EXPECT_DOUBLE_EQ(25600.0 * 1024, vm.resident_size);
    EXPECT_DOUBLE_EQ(4500000.0 * 1024, vm.virtual_size);
    EXPECT_EQ(20ul, vm.page_ins);
    EXPECT_DOUBLE_EQ(62.25, vm.user_seconds);
    EXPECT_DOUBLE_EQ(0, vm.system_seconds);
    EXPECT_STREQ("VBoxHeadless", vm.command_name);  // the first record of pid 300
    EXPECT_FALSE(vm.counts_as_client);
    EXPECT_FALSE(vm.low_priority);

    EXPECT_DOUBLE_EQ(192.5, table.at(1).user_seconds);
    EXPECT_DOUBLE_EQ(5, table.at(302).user_seconds);    // no fractional seconds
    EXPECT_DOUBLE_EQ(420, table.at(309).user_seconds);  // bare minutes: 7 items
    EXPECT_STREQ("bare minutes", table.at(309).command_name);
    EXPECT_TRUE(table.at(303).low_priority);      // pri 4
    EXPECT_TRUE(table.at(304).counts_as_client);  // "QUERN" in any case
    EXPECT_STREQ("Window Server", table.at(307).command_name);
    EXPECT_EQ(std::vector<int>({301, 302}), vm.child_pids);
}

TEST(PsText, MalformedLinesAreSkipped) {
    PROC_MAP table = table_from_ps(fixture("ps_table.txt"));
    EXPECT_EQ(0u, table.count(306));  // not seven numbers
    EXPECT_EQ(0u, table.count(308));  // no command name
    EXPECT_EQ(1u, table.count(309));  // lines after the bad ones still count
}

TEST(PsText, HugeMinutesFieldStaysFinite) {
    // 2147483647 minutes times 60 does not fit an int.
    PROC_MAP table = table_from_ps(std::string(HEADER) + "  401     1 1 1 0 31 2147483647:30.00 long-runner\n");
    ASSERT_EQ(1u, table.count(401));
    EXPECT_DOUBLE_EQ(2147483647.0 * 60 + 30, table.at(401).user_seconds);
}

TEST(PsText, HeaderMustEndInNewline) {
    PROC_MAP table;
    EXPECT_EQ(ERR_GETS, procinfo_read_ps_text("", table));
    EXPECT_EQ(ERR_GETS, procinfo_read_ps_text("  PID  PPID RSS", table));
    EXPECT_EQ(0, procinfo_read_ps_text(HEADER, table));
    EXPECT_TRUE(table.empty());
}

TEST(PsText, OwnProcessCountsAsClient) {
    PROC_MAP table = table_from_ps(std::string(HEADER) + ps_line(getpid(), 1, 1, "unit-test"));
    EXPECT_TRUE(table.at(getpid()).counts_as_client);
}

TEST(ClientNames, QuernInAnyCaseAndBrands) {
    struct Case {
        const char* name;
        int brand;
        bool client;
    } cases[] = {
        {"quern-client", 0, true},
        {"QuErN", 0, true},
        {"VBoxHeadless", 0, false},
        {"ResearchMate", 1, true},
        {"sciencedesk helper", 2, true},
        {"ScienceDesk", 1, false},
        {"VolunteerHub", 3, true},
        {"VolunteerHub", 0, false},
        {"", 1, false},
        {"anything", 7, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.client, is_client_process_name(c.name, c.brand)) << c.name << " " << c.brand;
    }
}

TEST(ClientNames, BrandIdFromFile) {
    EXPECT_EQ(2, read_brand_id((DATA + "brand_2.txt").c_str()));
    EXPECT_EQ(0, read_brand_id((DATA + "brand_empty.txt").c_str()));
    EXPECT_EQ(0, read_brand_id((DATA + "no_such_file").c_str()));
}

TEST(ProcStat, NameRunsToTheLastParenthesis) {
    PROC_STAT st;
    ASSERT_TRUE(
        parse_proc_stat("301 (my (odd) prog) R 300 300 300 0 -1 4194560 10 0 4 0 30 20 0 0 30 10 1 0 12346 "
                        "2048000 100 18446744073709551615",
                        st));
    EXPECT_EQ(301, st.pid);
    EXPECT_STREQ("my (odd) prog", st.comm);
    EXPECT_EQ(300, st.ppid);
    EXPECT_EQ(4ul, st.majflt);
    EXPECT_EQ(30ull, st.utime);
    EXPECT_EQ(20ull, st.stime);
    EXPECT_EQ(10, st.nice);
    EXPECT_EQ(2048000ull, st.vsize);
    EXPECT_EQ(100ll, st.rss);
}

TEST(ProcStat, IncompleteTextsAreRejected) {
    const char* texts[] = {
        "",
        "12 (name",
        "12 name) S 1",
        "(name) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 1 1 1",   // no pid
        "12 (name) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 1 1",  // no rss
    };
    PROC_STAT st;
    for (const char* text : texts) EXPECT_FALSE(parse_proc_stat(text, st)) << text;
}

TEST(ProcDir, BuildsRecordsAndSkipsBadEntries) {
    PROC_MAP table;
    ASSERT_EQ(0, procinfo_setup_from_dir((DATA + "proc").c_str(), table));
    const double ticks = (double)sysconf(_SC_CLK_TCK);
    const double page = (double)sysconf(_SC_PAGESIZE);

    const PROCINFO& vm = table.at(300);
    EXPECT_EQ(1, vm.parent_pid);
    EXPECT_DOUBLE_EQ(104857600, vm.virtual_size);
    EXPECT_DOUBLE_EQ(2560 * page, vm.resident_size);
    EXPECT_EQ(7ul, vm.page_ins);
    EXPECT_DOUBLE_EQ(300 / ticks, vm.user_seconds);  // utime + stime
    EXPECT_DOUBLE_EQ(0, vm.system_seconds);
    EXPECT_FALSE(vm.low_priority);  // nice 0
    EXPECT_EQ(std::vector<int>({301}), vm.child_pids);

    EXPECT_TRUE(table.at(301).low_priority);  // nice 10
    EXPECT_STREQ("my (odd) prog", table.at(301).command_name);
    // A cut kernel name is completed from the command line...
    EXPECT_STREQ("quern-example-app", table.at(302).command_name);
    EXPECT_TRUE(table.at(302).counts_as_client);
    // ...only when the command line's name begins with it.
    EXPECT_STREQ("abcdefghijklmno", table.at(304).command_name);

    EXPECT_EQ(0u, table.count(303));  // stat too short
    EXPECT_EQ(0u, table.count(305));  // vanished: no stat
    EXPECT_EQ(5u, table.size());      // 1, 300, 301, 302, 304; "self-like" is no pid
}

TEST(ProcDir, MissingDirectoryIsFopenError) {
    PROC_MAP table;
    EXPECT_EQ(ERR_FOPEN, procinfo_setup_from_dir((DATA + "no_such_dir").c_str(), table));
}

TEST(ProcDir, LiveTableHoldsThisProcess) {
    PROC_MAP table;
    ASSERT_EQ(0, procinfo_setup(table));
    const PROCINFO& self = table.at(getpid());
    EXPECT_EQ(getppid(), self.parent_pid);
    EXPECT_TRUE(self.counts_as_client);
    EXPECT_GT(self.resident_size, 0);
    EXPECT_STREQ("procinfo_test", self.command_name);
}

TEST(Totals, VmWithTwoChildrenSumsCpuAndTakesLargestMemory) {
    PROC_MAP table = table_from_ps(fixture("ps_table.txt"));
    PROCINFO totals;
    totals.pid = 300;
    procinfo_app(totals, nullptr, table, nullptr);
    EXPECT_DOUBLE_EQ(62.25 + 10.5 + 5, totals.user_seconds);
    EXPECT_DOUBLE_EQ(30000.0 * 1024, totals.resident_size);   // child 302 is larger
    EXPECT_DOUBLE_EQ(4500000.0 * 1024, totals.virtual_size);  // the parent is larger
    for (int pid : {300, 301, 302}) {
        EXPECT_TRUE(table.at(pid).visited) << pid;
        EXPECT_TRUE(table.at(pid).counts_as_client) << pid;
    }
    EXPECT_FALSE(table.at(1).visited);
}

TEST(Totals, OtherPidsAndGraphicsName) {
    PROC_MAP table = table_from_ps(fixture("ps_table.txt"));
    PROCINFO totals;
    totals.pid = 303;
    std::vector<int> others = {305};
    procinfo_app(totals, &others, table, "launchd");
    EXPECT_DOUBLE_EQ(30 + 1, totals.user_seconds);
    EXPECT_TRUE(table.at(305).counts_as_client);
    EXPECT_TRUE(table.at(1).counts_as_client);  // graphics: flagged, not summed
    EXPECT_FALSE(table.at(1).visited);
}

TEST(Totals, VisitedChildEndsTheParentsWalk) {
    // 20 and 21 are each other's parent; 22 is 21's second child.
    PROC_MAP table = table_from_ps(std::string(HEADER) + ps_line(20, 21, 1, "a") + ps_line(21, 20, 2, "b") +
                                   ps_line(22, 21, 4, "c"));
    ASSERT_EQ(std::vector<int>({20, 22}), table.at(21).child_pids);
    PROCINFO totals;
    totals.pid = 20;
    procinfo_app(totals, nullptr, table, nullptr);
    EXPECT_DOUBLE_EQ(1 + 2, totals.user_seconds);  // 22 is never reached
    EXPECT_FALSE(table.at(22).visited);
}

TEST(Totals, NonQuernLeavesOutClientLowPriorityAndVBoxServices) {
    PROC_MAP table = table_from_ps(fixture("ps_table.txt"));
    PROCINFO totals;
    totals.user_seconds = 1000;  // cleared first
    totals.child_pids.push_back(1);
    procinfo_non_quern(totals, table);
    // launchd, VBoxHeadless, VBoxNetDHCP, Window Server, bare minutes.
    EXPECT_DOUBLE_EQ(192.5 + 62.25 + 10.5 + 2 + 420, totals.user_seconds);
    EXPECT_DOUBLE_EQ((9000.0 + 25600 + 1000 + 500 + 100) * 1024, totals.resident_size);
    EXPECT_TRUE(totals.child_pids.empty());
}

TEST(Descendants, DepthFirstEachBeforeItsOwn) {
    PROC_MAP table = table_from_ps(std::string(HEADER) + ps_line(50, 1, 1, "root") + ps_line(51, 50, 1, "a") +
                                   ps_line(52, 51, 1, "a1") + ps_line(53, 50, 1, "b") + ps_line(54, 52, 1, "a1x") +
                                   ps_line(55, 53, 1, "b1"));
    std::vector<int> pids = {7};  // emptied first
    procinfo_descendants(table, 50, pids);
    EXPECT_EQ(std::vector<int>({51, 52, 54, 53, 55}), pids);

    procinfo_descendants(table, 54, pids);
    EXPECT_TRUE(pids.empty());
    procinfo_descendants(table, 999, pids);
    EXPECT_TRUE(pids.empty());
}

// ---- The tree read from its root down, against the full scan -------------

// Burns about `seconds` of CPU time.
void burn(double seconds) {
    struct timespec start, now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    do {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    } while ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 < seconds);
}

// Burns, tells the test it is done with one byte on `ready`, then sleeps
// until killed: its CPU time no longer changes.
[[noreturn]] void burn_and_wait(int ready) {
    burn(0.05);
    if (write(ready, "x", 1) != 1) _exit(1);
    while (true) pause();
}

int ready_pipe[2];

void* fork_from_thread(void*) {
    // A process started by a second thread is listed in that thread's
    // children list, not the main thread's, for as long as the thread lives
    // (the children of a thread that ends pass to another thread).
    if (fork() == 0) burn_and_wait(ready_pipe[1]);
    while (true) pause();
}

// A tree of five processes: the root, a child with a grandchild, a second
// child started by another thread of the root, and the root's own burn. The
// root and all its descendants die with their parent.
struct FORKED_TREE {
    pid_t root = -1;
    std::vector<pid_t> all;

    FORKED_TREE() {
        if (pipe(ready_pipe) != 0) return;
        root = fork();
        if (root == 0) {
            if (fork() == 0) {
                if (fork() == 0) burn_and_wait(ready_pipe[1]);
                burn_and_wait(ready_pipe[1]);
            }
            pthread_t thread;
            pthread_create(&thread, nullptr, fork_from_thread, nullptr);
            burn_and_wait(ready_pipe[1]);
        }
        close(ready_pipe[1]);
        char buf[4];
        for (int got = 0; got < 4;) {
            ssize_t n = read(ready_pipe[0], buf, sizeof(buf));
            if (n <= 0) break;
            got += (int)n;
        }
        close(ready_pipe[0]);
        wait_until_all_sleep();
    }
    ~FORKED_TREE() {
        if (root <= 0) return;
        for (pid_t p : descendants()) kill(p, SIGKILL);
        kill(root, SIGKILL);
        waitpid(root, nullptr, 0);
    }
    std::vector<int> descendants() {
        PROC_MAP table;
        procinfo_setup(table);
        std::vector<int> pids;
        procinfo_descendants(table, root, pids);
        return pids;
    }
    // Every process of the tree is asleep in pause(): its CPU time is final.
    void wait_until_all_sleep() {
        for (int tries = 0; tries < 500; tries++) {
            std::vector<int> pids = descendants();
            pids.push_back(root);
            bool asleep = pids.size() == 4;
            for (int p : pids) {
                // /proc files have no size: read_file_string would see them empty.
                std::ifstream in("/proc/" + std::to_string(p) + "/stat");
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (text.find(") S ") == std::string::npos) asleep = false;
            }
            if (asleep) return;
            usleep(10000);
        }
    }
};

TEST(TreeCpuTime, WalkFromTheRootAgreesWithTheFullScan) {
    FORKED_TREE tree;
    ASSERT_GT(tree.root, 0);
    ASSERT_EQ(3u, tree.descendants().size());

    double walked = process_tree_cpu_time(tree.root);
    double scanned = process_tree_cpu_time_full_scan(tree.root);
    EXPECT_DOUBLE_EQ(scanned, walked);
    // Four burns of 0.05 s, each counted in whole ticks of 0.01 s.
    EXPECT_GE(walked, 0.15);

    std::vector<int> pids = tree.descendants();
    for (int p : pids) {
        EXPECT_DOUBLE_EQ(process_tree_cpu_time_full_scan(p), process_tree_cpu_time(p)) << "subtree of " << p;
    }
}

TEST(TreeCpuTime, GoneProcessIsZero) {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(0, process_tree_cpu_time(pid));
    EXPECT_EQ(0, process_tree_cpu_time_full_scan(pid));
    EXPECT_EQ(0, process_tree_cpu_time(-1));
}

}  // namespace
