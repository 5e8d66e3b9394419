/* faultfs: an LD_PRELOAD library for tests that makes the file system of a
 * slot fail the way a full or failing disk does, at a chosen call.
 *
 * It counts the calls that change files beneath a folder (the process's
 * working directory when it starts, that is the slot, or FAULTFS_ROOT):
 * opens that create a file, write, pwrite, writev, fsync, fdatasync and
 * rename: the system calls the program makes itself (stdio's own writes
 * inside fwrite and fclose go around them and are not seen). Each counted call has a number of its own kind
 * (write #3) and one among all kinds (operation #17), both from 1. The
 * environment says what fails and what is slow:
 *
 *   FAULTFS_FAIL="write:3"        the 3rd write fails
 *   FAULTFS_FAIL="fsync:2+"       the 2nd fsync and every later one fail
 *   FAULTFS_FAIL="any:17"         the 17th operation, whatever its kind
 *   FAULTFS_FAIL="rename:1,write:4+"   several rules, any of which fails a call
 *   FAULTFS_ERRNO=EIO             the error of a failed call (ENOSPC if unset)
 *   FAULTFS_DELAY="fsync:1.5"     every fsync takes 1.5 s longer
 *   FAULTFS_LOG=FILE              one line per counted call appended to FILE:
 *                                 "OPERATION KIND NUMBER ok|FAILED PATH", so
 *                                 a harness learns how many calls a whole
 *                                 task makes and where each phase begins
 *   FAULTFS_FILES="a,b"           only files whose base names begin with one
 *                                 of these count ("vbox_checkpoint.txt"
 *                                 takes in its temporary files too)
 *   FAULTFS_SKIP="a,b"            base names never counted (default:
 *                                 stderr.txt,stdout.txt and their .old
 *                                 copies, so that the log of the program
 *                                 under test stays readable)
 *   FAULTFS_INHERIT=1             pass the library on to child processes
 *
 * Only the process it was loaded into counts and fails: unless asked, it
 * removes itself and its settings from the environment at load, so the
 * shells and VBoxManage calls the program starts (and the VM processes of
 * the VirtualBox stand-in) write their own files unhindered. A failed write
 * or rename changes nothing on disk, as a real ENOSPC does before the data
 * is placed; a failed fsync leaves the data written but not synced.
 *
 * Any thread may make the calls: the counters are atomic, the descriptor
 * table a fixed array of atomic flags, and nothing takes a lock, so a call
 * from a signal handler is as safe as the call it wraps. Built for the tests
 * only; never installed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum kind { K_OPEN, K_WRITE, K_FSYNC, K_RENAME, K_COUNT };
static const char* const KIND_NAMES[K_COUNT] = {"open", "write", "fsync", "rename"};
/* "any" in a rule: the number among all kinds. */
#define K_ANY K_COUNT

#define MAX_RULES 16
struct rule {
    int kind;
    long number;
    int from_on; /* "N+": the Nth and every later one */
};

/* Descriptors below this are tracked; a higher one is never counted. */
#define MAX_FDS 4096
#define MAX_SKIP 16

static struct rule rules[MAX_RULES];
static int rule_count;
static double delays[K_COUNT];
static int fail_errno = ENOSPC;
static char root[PATH_MAX];
static size_t root_len;
static char skip_names[MAX_SKIP][NAME_MAX + 1];
static int skip_count;
static char only_prefixes[MAX_SKIP][NAME_MAX + 1];
static int only_count;
static int log_fd = -1;

static long kind_counter[K_COUNT];
static long any_counter;
/* 1 for a descriptor opened on a counted file (fsync of the slot folder
 * itself included). */
static char counted_fd[MAX_FDS];

static int (*real_open)(const char*, int, ...);
static int (*real_open64)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static int (*real_openat64)(int, const char*, int, ...);
static int (*real_creat)(const char*, mode_t);
static int (*real_close)(int);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void*, size_t, off_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_rename)(const char*, const char*);
static int (*real_renameat)(int, const char*, int, const char*);

static void* next_symbol(const char* name) {
    return dlsym(RTLD_NEXT, name);
}

/* The next library's calls; every wrapper asks first, as another library's
 * constructor may make a call before this one's has run. */
static void resolve(void) {
    if (real_open) return;
    real_open = next_symbol("open");
    real_open64 = next_symbol("open64");
    real_openat = next_symbol("openat");
    real_openat64 = next_symbol("openat64");
    real_creat = next_symbol("creat");
    real_close = next_symbol("close");
    real_write = next_symbol("write");
    real_pwrite = next_symbol("pwrite");
    real_pwrite64 = next_symbol("pwrite64");
    real_writev = next_symbol("writev");
    real_fsync = next_symbol("fsync");
    real_fdatasync = next_symbol("fdatasync");
    real_rename = next_symbol("rename");
    real_renameat = next_symbol("renameat");
}

static int kind_of(const char* word, size_t len) {
    if (len == 3 && strncmp(word, "any", 3) == 0) return K_ANY;
    for (int k = 0; k < K_COUNT; k++) {
        if (strlen(KIND_NAMES[k]) == len && strncmp(word, KIND_NAMES[k], len) == 0) return k;
    }
    return -1;
}

/* Calls each "KIND:VALUE" item of the comma-separated `text`. */
static void for_each_item(const char* text, void (*take)(int kind, const char* value, const char* item)) {
    if (!text) return;
    const char* p = text;
    while (*p) {
        const char* end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        char item[128];
        if (len < sizeof item) {
            memcpy(item, p, len);
            item[len] = '\0';
            char* colon = strchr(item, ':');
            int kind = colon ? kind_of(item, (size_t)(colon - item)) : -1;
            if (kind < 0) {
                fprintf(stderr, "faultfs: ignored '%s': not KIND:VALUE\n", item);
            } else {
                take(kind, colon + 1, item);
            }
        }
        if (!end) break;
        p = end + 1;
    }
}

static void take_rule(int kind, const char* value, const char* item) {
    char* end = NULL;
    long n = strtol(value, &end, 10);
    if (n < 1 || rule_count == MAX_RULES || (*end && strcmp(end, "+") != 0)) {
        fprintf(stderr, "faultfs: ignored rule '%s'\n", item);
        return;
    }
    rules[rule_count].kind = kind;
    rules[rule_count].number = n;
    rules[rule_count].from_on = *end == '+';
    rule_count++;
}

static void take_delay(int kind, const char* value, const char* item) {
    char* end = NULL;
    double s = strtod(value, &end);
    if (kind == K_ANY || *end || !(s >= 0)) {
        fprintf(stderr, "faultfs: ignored delay '%s'\n", item);
        return;
    }
    delays[kind] = s;
}

/* The comma-separated names of `text` into `names`, at most MAX_SKIP. */
static void take_names(const char* text, char names[][NAME_MAX + 1], int* count) {
    char copy[1024];
    snprintf(copy, sizeof copy, "%s", text);
    for (char* save = NULL, *name = strtok_r(copy, ",", &save); name; name = strtok_r(NULL, ",", &save)) {
        if (*count < MAX_SKIP && strlen(name) <= NAME_MAX) strcpy(names[(*count)++], name);
    }
}

static void remove_from_environment(void) {
    static const char* const NAMES[] = {"LD_PRELOAD", "FAULTFS_FAIL", "FAULTFS_ERRNO", "FAULTFS_DELAY",
                                        "FAULTFS_LOG", "FAULTFS_ROOT", "FAULTFS_SKIP", "FAULTFS_FILES",
                                        "FAULTFS_INHERIT"};
    for (size_t i = 0; i < sizeof NAMES / sizeof NAMES[0]; i++) unsetenv(NAMES[i]);
}

__attribute__((constructor)) static void faultfs_load(void) {
    resolve();
    const char* r = getenv("FAULTFS_ROOT");
    if (r && *r) {
        snprintf(root, sizeof root, "%s", r);
    } else if (!getcwd(root, sizeof root)) {
        root[0] = '\0';
    }
    root_len = strlen(root);
    while (root_len > 1 && root[root_len - 1] == '/') root[--root_len] = '\0';
    for_each_item(getenv("FAULTFS_FAIL"), take_rule);
    for_each_item(getenv("FAULTFS_DELAY"), take_delay);
    const char* e = getenv("FAULTFS_ERRNO");
    if (e && strcmp(e, "EIO") == 0) fail_errno = EIO;
    const char* skip = getenv("FAULTFS_SKIP");
    take_names(skip ? skip : "stderr.txt,stdout.txt,stderr.old,stdout.old", skip_names, &skip_count);
    const char* only = getenv("FAULTFS_FILES");
    if (only) take_names(only, only_prefixes, &only_count);
    const char* log = getenv("FAULTFS_LOG");
    if (log && *log) log_fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const char* inherit = getenv("FAULTFS_INHERIT");
    if (!inherit || strcmp(inherit, "1") != 0) remove_from_environment();
}

/* ---- Which files count ---------------------------------------------------- */

/* The absolute form of `path` as seen from `dirfd`, into `out`; 0 when it
 * cannot be told. Only the text is joined: ".." and links are not resolved,
 * which the program under test never relies on for its own files. */
static int absolute_path(int dirfd, const char* path, char* out, size_t size) {
    if (!path) return 0;
    if (path[0] == '/') {
        snprintf(out, size, "%s", path);
        return 1;
    }
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) {
        if (!getcwd(base, sizeof base)) return 0;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        ssize_t n = readlink(link, base, sizeof base - 1);
        if (n <= 0) return 0;
        base[n] = '\0';
    }
    if (strcmp(path, ".") == 0) {
        snprintf(out, size, "%s", base);
    } else {
        int n = snprintf(out, size, "%s/%s", base, path);
        if (n < 0 || (size_t)n >= size) return 0;
    }
    size_t len = strlen(out);
    while (len > 1 && out[len - 1] == '/') out[--len] = '\0';
    if (len > 2 && strcmp(out + len - 2, "/.") == 0) out[len - 2] = '\0';
    return 1;
}

static int skipped(const char* abs) {
    const char* base = strrchr(abs, '/');
    base = base ? base + 1 : abs;
    for (int i = 0; i < skip_count; i++) {
        if (strcmp(base, skip_names[i]) == 0) return 1;
    }
    if (only_count == 0) return 0;
    for (int i = 0; i < only_count; i++) {
        if (strncmp(base, only_prefixes[i], strlen(only_prefixes[i])) == 0) return 0;
    }
    return 1;
}

/* The file at `path` (from `dirfd`) counts: beneath the root, or the root
 * itself, and not skipped. */
static int counts(int dirfd, const char* path, char* abs, size_t size) {
    if (root_len == 0 || !absolute_path(dirfd, path, abs, size)) return 0;
    if (strncmp(abs, root, root_len) != 0) return 0;
    if (abs[root_len] != '\0' && abs[root_len] != '/' && root[root_len - 1] != '/') return 0;
    return !skipped(abs);
}

static int fd_counts(int fd) {
    return fd >= 0 && fd < MAX_FDS && __atomic_load_n(&counted_fd[fd], __ATOMIC_RELAXED);
}

static void mark_fd(int fd, int counted) {
    if (fd >= 0 && fd < MAX_FDS) __atomic_store_n(&counted_fd[fd], (char)counted, __ATOMIC_RELAXED);
}

/* ---- Counting, failing, delaying ----------------------------------------- */

static void sleep_for(double seconds) {
    if (seconds <= 0) return;
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    long whole = (long)seconds;
    until.tv_sec += whole;
    until.tv_nsec += (long)((seconds - (double)whole) * 1e9);
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    /* The program's interval timer interrupts the sleep: it goes on to the
     * same deadline. */
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
    }
}

static int rule_fires(const struct rule* r, long number_of_kind, long number_of_any, int kind) {
    long n;
    if (r->kind == K_ANY) {
        n = number_of_any;
    } else if (r->kind == kind) {
        n = number_of_kind;
    } else {
        return 0;
    }
    return r->from_on ? n >= r->number : n == r->number;
}

static void log_call(int kind, long number_of_kind, long number_of_any, int failed, const char* path) {
    if (log_fd < 0) return;
    char line[PATH_MAX + 96];
    int n = snprintf(line, sizeof line, "%ld %s %ld %s %s\n", number_of_any, KIND_NAMES[kind], number_of_kind,
                     failed ? "FAILED" : "ok", path ? path : "?");
    if (n > 0) {
        size_t len = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
        /* One write of one line on an O_APPEND descriptor: lines of several
         * threads never mix. */
        ssize_t w = real_write(log_fd, line, len);
        (void)w;
    }
}

/* Counts one call of `kind` on `path` (the descriptor's file when null);
 * 1 when it is to fail. Delays it first when asked. */
static int count_call(int kind, const char* path, int fd) {
    long number_of_kind = __atomic_add_fetch(&kind_counter[kind], 1, __ATOMIC_SEQ_CST);
    long number_of_any = __atomic_add_fetch(&any_counter, 1, __ATOMIC_SEQ_CST);
    int fail = 0;
    for (int i = 0; i < rule_count && !fail; i++) fail = rule_fires(&rules[i], number_of_kind, number_of_any, kind);
    char fd_path[PATH_MAX];
    if (!path && log_fd >= 0) {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, fd_path, sizeof fd_path - 1);
        if (n > 0) {
            fd_path[n] = '\0';
            path = fd_path;
        }
    }
    log_call(kind, number_of_kind, number_of_any, fail, path);
    sleep_for(delays[kind]);
    return fail;
}

/* ---- The wrapped calls ----------------------------------------------------- */

/* A call of `kind` on descriptor `fd`: 1, with errno set, when it fails. */
static int descriptor_call_fails(int fd, int kind) {
    if (!fd_counts(fd) || !count_call(kind, NULL, fd)) return 0;
    errno = fail_errno;
    return 1;
}

/* An open that makes a new file: the one kind that needs room on a full
 * disk (opening an existing file for writing takes none, and its writes
 * are counted on their own). */
static int opens_new_file(int dirfd, const char* path, int flags) {
    struct stat st;
    return (flags & O_CREAT) && fstatat(dirfd, path, &st, 0) != 0;
}

static int open_common(int (*call)(int, const char*, int, ...), int (*plain)(const char*, int, ...), int dirfd,
                       const char* path, int flags, mode_t mode) {
    char abs[PATH_MAX];
    int counted = counts(dirfd, path, abs, sizeof abs);
    if (counted && opens_new_file(dirfd, path, flags) && count_call(K_OPEN, abs, -1)) {
        errno = fail_errno;
        return -1;
    }
    int fd = plain ? plain(path, flags, mode) : call(dirfd, path, flags, mode);
    if (fd >= 0) mark_fd(fd, counted);
    return fd;
}

static mode_t mode_argument(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
    resolve();
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return open_common(NULL, real_open, AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    resolve();
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return open_common(NULL, real_open64, AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    resolve();
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return open_common(real_openat, NULL, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    resolve();
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return open_common(real_openat64, NULL, dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
    return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int close(int fd) {
    resolve();
    mark_fd(fd, 0);
    return real_close(fd);
}

ssize_t write(int fd, const void* buf, size_t count) {
    resolve();
    if (descriptor_call_fails(fd, K_WRITE)) return -1;
    return real_write(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    resolve();
    if (descriptor_call_fails(fd, K_WRITE)) return -1;
    return real_pwrite(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
    resolve();
    if (descriptor_call_fails(fd, K_WRITE)) return -1;
    return real_pwrite64(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    resolve();
    if (descriptor_call_fails(fd, K_WRITE)) return -1;
    return real_writev(fd, iov, iovcnt);
}

int fsync(int fd) {
    resolve();
    if (descriptor_call_fails(fd, K_FSYNC)) return -1;
    return real_fsync(fd);
}

int fdatasync(int fd) {
    resolve();
    if (descriptor_call_fails(fd, K_FSYNC)) return -1;
    return real_fdatasync(fd);
}

/* A rename counts when it places a file beneath the root. */
int renameat(int olddirfd, const char* old_path, int newdirfd, const char* new_path) {
    resolve();
    char abs[PATH_MAX];
    if (counts(newdirfd, new_path, abs, sizeof abs) && count_call(K_RENAME, abs, -1)) {
        errno = fail_errno;
        return -1;
    }
    return real_renameat(olddirfd, old_path, newdirfd, new_path);
}

int rename(const char* old_path, const char* new_path) {
    resolve();
    char abs[PATH_MAX];
    if (counts(AT_FDCWD, new_path, abs, sizeof abs) && count_call(K_RENAME, abs, -1)) {
        errno = fail_errno;
        return -1;
    }
    return real_rename(old_path, new_path);
}
