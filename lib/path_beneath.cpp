// Names resolved beneath a folder without following links; see
// path_beneath.h.
#include "lib/path_beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#if defined(__linux__) && defined(SYS_openat2) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define QUERN_HAVE_OPENAT2 1
#endif

#include "lib/error_numbers.h"
#include "lib/owned_fd.h"

namespace {

long system_openat2(int dir_fd, const char* path, void* how, size_t size) {
#ifdef QUERN_HAVE_OPENAT2
    return syscall(SYS_openat2, dir_fd, path, how, size);
#else
    (void)dir_fd, (void)path, (void)how, (void)size;
    errno = ENOSYS;
    return -1;
#endif
}

const PATH_BENEATH_CALLS SYSTEM_CALLS = {system_openat2};
std::atomic<const PATH_BENEATH_CALLS*> calls{&SYSTEM_CALLS};

// The parts of `name` between its slashes, empty ones included.
std::vector<std::string> split_at_slashes(const std::string& name) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        parts.push_back(name.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

int error_of_errno(int err) {
    return err == ENOENT ? ERR_NOT_FOUND : ERR_OPEN;
}

// The folder names are resolved beneath. The working directory (the slot,
// where most of the supervisor's files are) is AT_FDCWD and needs no
// descriptor of its own. 0 or ERR_OPENDIR.
int open_folder(const char* dir, OWNED_FD& base) {
    if (strcmp(dir, ".") == 0) {
        base.reset(AT_FDCWD);
        return 0;
    }
    base.reset(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return base.get() < 0 ? ERR_OPENDIR : 0;
}

// One directory at a time from `base`, none of them through a link.
int walk_to(int base, const std::vector<std::string>& dirs, OWNED_FD& out) {
    OWNED_FD fd(base == AT_FDCWD ? open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (fd.get() < 0) return ERR_OPEN;
    for (const std::string& d : dirs) {
        int next = openat(fd.get(), d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return error_of_errno(errno);
        fd.reset(next);
    }
    out.reset(fd.release());
    return 0;
}

// The directory that holds the last component, opened beneath `base`.
int open_parent(int base, const std::vector<std::string>& dirs, OWNED_FD& out) {
#ifdef QUERN_HAVE_OPENAT2
    if (!dirs.empty()) {
        std::string path;
        for (const std::string& d : dirs) path += (path.empty() ? "" : "/") + d;
        struct open_how how = {};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        long fd = calls.load()->openat2(base, path.c_str(), &how, sizeof(how));
        if (fd >= 0) {
            out.reset(static_cast<int>(fd));
            return 0;
        }
        // An older kernel does not know the call (ENOSYS) or its flags
        // (EINVAL, E2BIG); a sandbox may forbid it (EPERM). Walk instead.
        if (errno != ENOSYS && errno != EINVAL && errno != E2BIG && errno != EPERM) return error_of_errno(errno);
    }
#endif
    return walk_to(base, dirs, out);
}

// The steps of `name`: its components without the empty ones (from "//" or
// a trailing "/") and ".", which name no step. ERR_BAD_FILENAME when the
// name is refused or names no step at all.
int steps_of(const std::string& name, std::vector<std::string>& steps) {
    if (!is_name_beneath(name) || name.size() >= PATH_MAX) return ERR_BAD_FILENAME;
    for (const std::string& part : split_at_slashes(name)) {
        if (!part.empty() && part != ".") steps.push_back(part);
    }
    return steps.empty() ? ERR_BAD_FILENAME : 0;
}

// Opens `dir` and the directory holding the last component of `name`.
int resolve(const char* dir, const std::string& name, OWNED_FD& parent, std::string& leaf) {
    std::vector<std::string> parts;
    int rc = steps_of(name, parts);
    if (rc) return rc;
    leaf = parts.back();
    parts.pop_back();
    OWNED_FD base;
    rc = open_folder(dir, base);
    if (rc) return rc;
    return open_parent(base.get(), parts, parent);
}

// Flags every file is opened with: no link at the end, no wait on a FIFO.
constexpr int FILE_OPEN_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr mode_t NEW_FILE_MODE = 0666;

#ifdef QUERN_HAVE_OPENAT2
// Opens the file at `steps` beneath `base` in one call, no link followed on
// the way or at the end: one lookup instead of one per directory. 1 when
// the kernel cannot do that (the caller walks instead), else 0 or the error.
int open_in_one_call(int base, const std::vector<std::string>& steps, int flags, OWNED_FD& file) {
    std::string path;
    for (const std::string& step : steps) path += (path.empty() ? "" : "/") + step;
    struct open_how how = {};
    how.flags = static_cast<unsigned>(flags | FILE_OPEN_FLAGS);
    // The call refuses a mode without O_CREAT.
    if (flags & O_CREAT) how.mode = NEW_FILE_MODE;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = calls.load()->openat2(base, path.c_str(), &how, sizeof(how));
    if (fd >= 0) {
        file.reset(static_cast<int>(fd));
        return 0;
    }
    // As in open_parent: the call or its flags unknown, or forbidden.
    if (errno == ENOSYS || errno == EINVAL || errno == E2BIG || errno == EPERM) return 1;
    return error_of_errno(errno);
}
#endif

// Opens the file at `steps` beneath `base`.
int open_file(int base, const std::vector<std::string>& steps, int flags, OWNED_FD& file) {
#ifdef QUERN_HAVE_OPENAT2
    int in_one_call = open_in_one_call(base, steps, flags, file);
    if (in_one_call != 1) return in_one_call;
#endif
    std::vector<std::string> dirs(steps.begin(), steps.end() - 1);
    OWNED_FD parent;
    int rc = walk_to(base, dirs, parent);
    if (rc) return rc;
    file.reset(openat(parent.get(), steps.back().c_str(), flags | FILE_OPEN_FLAGS, NEW_FILE_MODE));
    return file.get() < 0 ? error_of_errno(errno) : 0;
}

}  // namespace

bool is_name_beneath(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    if (name.find('\0') != std::string::npos) return false;
    for (const std::string& part : split_at_slashes(name)) {
        if (part == "..") return false;
    }
    return true;
}

BENEATH_KIND kind_beneath(const char* dir, const std::string& name) {
    OWNED_FD parent;
    std::string leaf;
    if (resolve(dir, name, parent, leaf)) return BENEATH_KIND::NONE;
    struct stat st;
    if (fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return BENEATH_KIND::NONE;
    if (S_ISREG(st.st_mode)) return BENEATH_KIND::FILE;
    if (S_ISDIR(st.st_mode)) return BENEATH_KIND::DIRECTORY;
    if (S_ISLNK(st.st_mode)) return BENEATH_KIND::LINK;
    return BENEATH_KIND::OTHER;
}

int open_beneath(const char* dir, const std::string& name, int flags, int& fd, struct stat* file_stat) {
    fd = -1;
    std::vector<std::string> steps;
    int rc = steps_of(name, steps);
    if (rc) return rc;
    OWNED_FD base;
    rc = open_folder(dir, base);
    if (rc) return rc;
    OWNED_FD file;
    rc = open_file(base.get(), steps, flags, file);
    if (rc) return rc;
    struct stat st;
    if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ERR_OPEN;
    if (file_stat) *file_stat = st;
    fd = file.release();
    return 0;
}

int open_parent_beneath(const char* dir, const std::string& name, int& fd, std::string& leaf) {
    fd = -1;
    OWNED_FD parent;
    int rc = resolve(dir, name, parent, leaf);
    if (rc) return rc;
    fd = parent.release();  // a descriptor of its own, also for the working directory
    return 0;
}

int fopen_beneath(const char* dir, const std::string& name, FILE*& f) {
    f = nullptr;
    int fd = -1;
    int rc = open_beneath(dir, name, O_RDONLY, fd);
    if (rc) return rc;
    // The file is read in blocking mode, as any stream.
    if (fcntl(fd, F_SETFL, 0) == 0) f = fdopen(fd, "r");
    if (f) return 0;
    close(fd);
    return ERR_FOPEN;
}

int delete_beneath(const char* dir, const std::string& name) {
    OWNED_FD parent;
    std::string leaf;
    int rc = resolve(dir, name, parent, leaf);
    if (rc == ERR_NOT_FOUND || rc == ERR_OPEN) return 0;  // nothing at the name beneath `dir`
    if (rc) return rc;
    struct stat st;
    if (fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    bool is_dir = S_ISDIR(st.st_mode);
    if (unlinkat(parent.get(), leaf.c_str(), is_dir ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) return 0;
    return is_dir ? ERR_RMDIR : ERR_UNLINK;
}

void set_path_beneath_calls(const PATH_BENEATH_CALLS* replacement) {
    calls = replacement ? replacement : &SYSTEM_CALLS;
}
