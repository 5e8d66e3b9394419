/* Skeleton (b): the runtime's waking (see skeleton_ticks.h) plus the calls a
 * supervisor of one VM has to make: once a second the machine's state
 * through a pipe from `sh -c 'VBoxManage showvminfo NAME --machinereadable'`,
 * and every tenth second the CPU time of the VM process's tree, read from
 * its pid down. The floor for a supervisor's own plus children's CPU time.
 *
 * Usage: skeleton_poll VM_NAME VM_PID. Runs until killed. VBoxManage is
 * found on PATH, with the VBOX_USER_HOME of the caller. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "skeleton_ticks.h"

/* Seconds between two readings of the tree's CPU time. */
#define TREE_READ_PERIOD 10
/* Bound of the tree's depth; a VM process has few descendants. */
#define TREE_MAX_DEPTH 16

static char output[65536];
static char text[4096];
static char path[128];

static int is_shell_word(const char* s) {
    if (!*s) return 0;
    for (; *s; s++) {
        if (!strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-", *s)) return 0;
    }
    return 1;
}

static void poll_state(const char* command) {
    FILE* p = popen(command, "r");
    if (!p) return;
    while (fread(output, 1, sizeof(output), p) > 0) {
    }
    pclose(p);
}

/* Reads a whole small file into `text`; its length, or -1. */
static ssize_t read_text(const char* file) {
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n < 0) return -1;
    text[n] = '\0';
    return n;
}

/* utime + stime of one process, in clock ticks; the fields are counted
 * from the last ')' so that a command name with blanks or parentheses
 * cannot shift them. */
static unsigned long long process_ticks(long pid) {
    snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    if (read_text(path) <= 0) return 0;
    char* p = strrchr(text, ')');
    if (!p) return 0;
    /* After ")": state is field 3, utime field 14, stime field 15. */
    int field = 2;
    unsigned long long utime = 0, stime = 0;
    for (p++; *p; p++) {
        if (*p != ' ') continue;
        field++;
        if (field == 14) utime = strtoull(p + 1, NULL, 10);
        if (field == 15) {
            stime = strtoull(p + 1, NULL, 10);
            break;
        }
    }
    return utime + stime;
}

static unsigned long long tree_ticks(long pid, int depth) {
    unsigned long long sum = process_ticks(pid);
    if (depth >= TREE_MAX_DEPTH) return sum;
    char dir_path[64];
    snprintf(dir_path, sizeof(dir_path), "/proc/%ld/task", pid);
    DIR* dir = opendir(dir_path);
    if (!dir) return sum;
    struct dirent* e;
    while ((e = readdir(dir)) != NULL) {
        if (e->d_name[0] == '.') continue;
        /* Task directories are thread ids: numbers, never long. */
        long tid = strtol(e->d_name, NULL, 10);
        snprintf(path, sizeof(path), "/proc/%ld/task/%ld/children", pid, tid);
        if (read_text(path) <= 0) continue;
        /* `text` is reused by the recursion: the children are taken first. */
        long children[64];
        int n = 0;
        for (char* p = text; *p && n < 64;) {
            char* end;
            long child = strtol(p, &end, 10);
            if (end == p) break;
            children[n++] = child;
            p = end;
        }
        for (int i = 0; i < n; i++) sum += tree_ticks(children[i], depth + 1);
    }
    closedir(dir);
    return sum;
}

int main(int argc, char** argv) {
    if (argc != 3 || !is_shell_word(argv[1])) {
        fprintf(stderr, "usage: skeleton_poll VM_NAME VM_PID (the name one plain word)\n");
        return 2;
    }
    long vm_pid = strtol(argv[2], NULL, 10);
    char command[512];
    snprintf(command, sizeof(command), "VBoxManage showvminfo %s --machinereadable 2>&1", argv[1]);

    int rc = skeleton_start_ticks();
    if (rc) {
        fprintf(stderr, "skeleton_poll: cannot start the ticks: %s\n", strerror(rc));
        return 1;
    }
    volatile unsigned long long tree_cpu = 0;
    for (unsigned long i = 0;; i++) {
        poll_state(command);
        if (i % TREE_READ_PERIOD == 0) tree_cpu = tree_ticks(vm_pid, 0);
        skeleton_sleep_one_second();
    }
    (void)tree_cpu;
}
