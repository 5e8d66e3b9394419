// File and directory helpers: tests, directory scans, retrying open,
// delete and rename, copy with owner and mode, whole-file reads.
#include "lib/filesys.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/str_util.h"

extern char** environ;

char quern_failed_file[QUERN_MAXPATHLEN];

namespace {

constexpr double RETRY_WINDOW = 5;  // seconds of delete/rename retries
constexpr int FOPEN_RETRIES = 5;
constexpr size_t COPY_CHUNK = 65536;  // bytes per read in quern_copy
constexpr mode_t MKDIR_MODE = 0771;

// Uniform in [0, 1], from the process's shared rand() generator.
double random_fraction() {
    return rand() / 2147483647.0;
}

bool lstat_mode(const char* path, mode_t& mode) {
    struct stat sb;
    if (lstat(path, &sb)) return false;
    mode = sb.st_mode;
    return true;
}

bool stat_mode(const char* path, mode_t& mode) {
    struct stat sb;
    if (stat(path, &sb)) return false;
    mode = sb.st_mode;
    return true;
}

// One rename attempt: rename(2), and across file systems the mv command.
// mv runs directly (no shell) with "--" so that neither path is ever parsed
// as a shell word or as an option.
int rename_once(const char* old_path, const char* new_path) {
    if (rename(old_path, new_path) == 0) return 0;
    char* argv[] = {const_cast<char*>("mv"), const_cast<char*>("--"), const_cast<char*>(old_path),
                    const_cast<char*>(new_path), nullptr};
    pid_t pid;
    // posix_spawn rather than fork+exec: safe while the timer thread runs.
    if (posix_spawnp(&pid, "mv", nullptr, nullptr, argv, environ) != 0) {
        return ERR_RENAME;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return ERR_RENAME;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return ERR_RENAME;
    return 0;
}

}  // namespace

bool is_file(const char* path) {
    mode_t m;
    return lstat_mode(path, m) && S_ISREG(m);
}

bool is_dir(const char* path) {
    mode_t m;
    return lstat_mode(path, m) && S_ISDIR(m);
}

bool is_symlink(const char* path) {
    mode_t m;
    return lstat_mode(path, m) && S_ISLNK(m);
}

bool is_file_follow_symlinks(const char* path) {
    mode_t m;
    return stat_mode(path, m) && S_ISREG(m);
}

bool is_dir_follow_symlinks(const char* path) {
    mode_t m;
    return stat_mode(path, m) && S_ISDIR(m);
}

bool quern_file_exists(const char* path) {
    struct stat sb;
    return stat(path, &sb) == 0;
}

bool quern_file_or_symlink_exists(const char* path) {
    struct stat sb;
    return lstat(path, &sb) == 0;
}

int file_size(const char* path, double& size) {
    struct stat sb;
    if (stat(path, &sb)) return ERR_NOT_FOUND;
    size = static_cast<double>(sb.st_size);
    return 0;
}

int get_filesystem_info(double& total, double& free, char* path) {
    struct statvfs fs;
    if (statvfs(path, &fs)) {
        perror("statvfs");
        return ERR_STATFS;
    }
    double block = static_cast<double>(fs.f_frsize);
    total = static_cast<double>(fs.f_blocks) * block;
    free = static_cast<double>(fs.f_bavail) * block;
    return 0;
}

int quern_getcwd(char* path) {
    if (getcwd(path, QUERN_MAXPATHLEN)) return 0;
    path[0] = 0;
    return errno == ERANGE ? ERR_BUFFER_OVERFLOW : ERR_NOT_FOUND;
}

int relative_to_absolute(const char* relname, char* path) {
    int retval = quern_getcwd(path);
    if (retval) return retval;
    if (relname[0]) {
        size_t n = strlen(path);
        int k = snprintf(path + n, QUERN_MAXPATHLEN - n, "/%s", relname);
        if (k < 0 || static_cast<size_t>(k) >= QUERN_MAXPATHLEN - n) {
            return ERR_BUFFER_OVERFLOW;
        }
    }
    return 0;
}

DIR* dir_open(const char* path) {
    return opendir(path);
}

int dir_scan(char* name, DIR* dir, int len) {
    if (!dir) return ERR_READDIR;
    while (struct dirent* e = readdir(dir)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (name && len > 0) copy_cut(name, len, e->d_name, strlen(e->d_name));
        return 0;
    }
    return ERR_READDIR;
}

void dir_close(DIR* dir) {
    if (dir) closedir(dir);
}

bool is_dir_empty(const char* path) {
    DIR* dir = dir_open(path);
    if (!dir) return true;
    bool empty = dir_scan(nullptr, dir, 0) != 0;
    dir_close(dir);
    return empty;
}

DirScanner::DirScanner(const std::string& path) : dir_handle(opendir(path.c_str())) {}

DirScanner::~DirScanner() {
    if (dir_handle) closedir(dir_handle);
}

bool DirScanner::scan(std::string& name) {
    if (!dir_handle) return false;
    while (struct dirent* e = readdir(dir_handle)) {
        if (e->d_name[0] == '.') continue;
        name = e->d_name;
        return true;
    }
    return false;
}

int dir_size(const char* path, double& size, bool recurse) {
    size = 0;
    DIR* dir = dir_open(path);
    if (!dir) return ERR_OPENDIR;
    char name[QUERN_MAXPATHLEN];
    std::string sub;
    while (dir_scan(name, dir, sizeof(name)) == 0) {
        sub = std::string(path) + "/" + name;
        struct stat sb;
        if (lstat(sub.c_str(), &sb)) continue;
        if (S_ISDIR(sb.st_mode)) {
            double x;
            if (recurse && dir_size(sub.c_str(), x, true) == 0) size += x;
        } else if (S_ISREG(sb.st_mode)) {
            size += static_cast<double>(sb.st_size);
        }
    }
    dir_close(dir);
    return 0;
}

int clean_out_dir(const char* path) {
    DIR* dir = dir_open(path);
    if (!dir) return 0;
    char name[QUERN_MAXPATHLEN];
    int retval = 0;
    std::string sub;
    while (dir_scan(name, dir, sizeof(name)) == 0) {
        sub = std::string(path) + "/" + name;
        // Links are not followed: is_dir() says no for a link to a directory,
        // so the link itself is deleted and its target left alone.
        if (is_dir(sub.c_str())) {
            clean_out_dir(sub.c_str());
            rmdir(sub.c_str());
        }
        retval = quern_delete_file(sub.c_str());
        if (retval) break;
    }
    dir_close(dir);
    return retval;
}

int quern_mkdir(const char* path) {
    if (is_dir(path)) return 0;
    // Exactly 0771 whatever the caller's umask: the client and the project's
    // other processes share the slot directories by group.
    mode_t old = umask(0);
    int rc = mkdir(path, MKDIR_MODE);
    umask(old);
    return rc ? ERR_MKDIR : 0;
}

int quern_rmdir(const char* path) {
    return rmdir(path) ? ERR_RMDIR : 0;
}

int quern_make_dirs(const char* base, const char* path) {
    if (strlen(base) + strlen(path) >= QUERN_MAXPATHLEN) {
        return ERR_BUFFER_OVERFLOW;
    }
    std::string prefix = base;
    if (!prefix.empty()) prefix += "/";
    // Every component but the last, which names the file.
    for (const char* p = path; (p = strchr(p, '/')) != nullptr; p++) {
        std::string dir = prefix + std::string(path, static_cast<size_t>(p - path));
        int retval = quern_mkdir(dir.c_str());
        if (retval) return retval;
    }
    return 0;
}

FILE* quern_fopen(const char* path, const char* mode) {
    if (strchr(mode, 'r') && !quern_file_exists(path)) return nullptr;
    // "e" opens with O_CLOEXEC, so a child forked by another thread between
    // fopen and fcntl cannot inherit the descriptor.
    char emode[16];
    snprintf(emode, sizeof(emode), "%se", mode);
    FILE* f = fopen(path, emode);
    for (int i = 0; !f && i < FOPEN_RETRIES; i++) {
        int err = errno;
        quern_sleep(random_fraction());
        if (err != EINTR) return nullptr;
        f = fopen(path, emode);
    }
    if (!f) return nullptr;
    fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
    return f;
}

FILE* quern_fopen_regular(const char* path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    FILE* f = nullptr;
    // The file is read in blocking mode, as any stream.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fcntl(fd, F_SETFL, 0) == 0) f = fdopen(fd, "r");
    if (f) return f;
    int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    close(fd);
    errno = err;
    return nullptr;
}

int quern_delete_file(const char* path) {
    // lstat, not stat: a dangling link is an entry too, and must go.
    if (!quern_file_or_symlink_exists(path)) return 0;
    if (unlink(path) == 0) return 0;
    double start = dtime_monotonic();
    do {
        quern_sleep(random_fraction() * 2);
        if (unlink(path) == 0) return 0;
    } while (dtime_monotonic() - start < RETRY_WINDOW);
    copy_cut(quern_failed_file, QUERN_MAXPATHLEN, path, strlen(path));
    return ERR_UNLINK;
}

int quern_rename(const char* old_path, const char* new_path) {
    int retval = rename_once(old_path, new_path);
    if (retval == 0) return 0;
    double start = dtime_monotonic();
    do {
        quern_sleep(random_fraction() * 2);
        retval = rename_once(old_path, new_path);
        if (retval == 0) return 0;
    } while (dtime_monotonic() - start < RETRY_WINDOW);
    return retval;
}

namespace {

// The contents of `in` into `out`, then the owner, group and permission
// bits of the file actually read (through the open stream, so a link's own
// 0777 mode never reaches the copy). Special bits are left out. Failures of
// chown and chmod are ignored: an unprivileged process cannot give a file
// away. `out` is flushed; both streams stay open.
int copy_between(FILE* in, FILE* out) {
    // Not zero-filled: every byte used is read into it first.
    std::unique_ptr<char[]> buf(new char[COPY_CHUNK]);
    int retval = 0;
    while (true) {
        size_t n = fread(buf.get(), 1, COPY_CHUNK, in);
        if (n == 0) {
            // A read error must not pass for the end of a complete copy.
            if (ferror(in)) retval = ERR_FREAD;
            break;
        }
        if (fwrite(buf.get(), 1, n, out) < n) {
            retval = ERR_FWRITE;
            break;
        }
    }
    if (fflush(out) != 0) return retval ? retval : ERR_FWRITE;
    struct stat sb;
    if (fstat(fileno(in), &sb) == 0) {
        if (fchown(fileno(out), sb.st_uid, sb.st_gid)) {
            // not permitted; the copy keeps our owner
        }
        fchmod(fileno(out), sb.st_mode & 0777);
    }
    return retval;
}

}  // namespace

int quern_copy(const char* src, const char* dst) {
    FILE* in = quern_fopen(src, "r");
    if (!in) return ERR_FOPEN;
    FILE* out = quern_fopen(dst, "w");
    if (!out) {
        fclose(in);
        return ERR_FOPEN;
    }
    int retval = copy_between(in, out);
    if (fclose(out) && retval == 0) retval = ERR_FWRITE;
    fclose(in);
    return retval;
}

int quern_copy_to_stream(const char* src, FILE* out) {
    FILE* in = quern_fopen(src, "r");
    if (!in) return ERR_FOPEN;
    int retval = copy_between(in, out);
    fclose(in);
    return retval;
}

int quern_truncate(const char* path, double size) {
    return truncate(path, static_cast<off_t>(size)) ? ERR_TRUNCATE : 0;
}

int quern_touch_file(const char* path) {
    if (quern_file_exists(path)) return 0;
    FILE* f = fopen(path, "we");
    if (!f) return -1;
    fclose(f);
    return 0;
}

int quern_chown(const char* path, gid_t gid) {
    if (gid == 0) return 0;
    if (chown(path, static_cast<uid_t>(-1), gid)) return ERR_CHOWN;
    return 0;
}

int read_file_malloc(const char* path, char*& buf, unsigned long max_len, bool tail) {
    double size;
    int retval = file_size(path, size);
    if (retval) return retval;
    FILE* f = fopen(path, "rbe");
    if (!f) return ERR_FOPEN;
    unsigned long count = static_cast<unsigned long>(size);
    if (max_len && count > max_len) {
        if (tail) fseeko(f, static_cast<off_t>(count - max_len), SEEK_SET);
        count = max_len;
    }
    buf = static_cast<char*>(malloc(count + 1));
    if (!buf) {
        fclose(f);
        return ERR_MALLOC;
    }
    size_t n = fread(buf, 1, count, f);
    buf[n] = 0;
    fclose(f);
    return 0;
}

int read_file_string(const char* path, std::string& s, unsigned long max_len, bool tail) {
    s.clear();
    char* buf;
    int retval = read_file_malloc(path, buf, max_len, tail);
    if (retval) return retval;
    s = buf;
    free(buf);
    return 0;
}
