// The shared directory and the copies into it; see shared_directory.h.

#include "guestrun/shared_directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "guestrun/guestrun_log.h"
#include "guestrun/handoffs.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/owned_fd.h"
#include "lib/path_beneath.h"

namespace {

// Bytes read and written at a time.
const size_t COPY_CHUNK = 64 * 1024;
// Mode of a new copy, less the umask.
const mode_t COPY_MODE = 0666;

int system_renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name, unsigned flags) {
    return renameat2(old_dir, old_name, new_dir, new_name, flags);
}

const SHARED_COPY_CALLS SYSTEM_CALLS = {write, system_renameat2};
const SHARED_COPY_CALLS* calls = &SYSTEM_CALLS;

// The top of the shared directory, for the temporaries. ERR_OPENDIR.
int open_shared_directory(OWNED_FD& dir) {
    dir.reset(open(SHARED_DIRECTORY, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.get() < 0 ? ERR_OPENDIR : 0;
}

// A temporary name no other copy of this process or of another run uses.
std::string temporary_name() {
    static unsigned count = 0;
    return std::string(SHARED_COPY_PREFIX) + std::to_string(getpid()) + "." + std::to_string(count++);
}

// All of `n` bytes of `buf` to `fd`. 0 or ERR_WRITE.
int write_all(int fd, const char* buf, size_t n) {
    while (n > 0) {
        ssize_t w = calls->write(fd, buf, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return ERR_WRITE;
        buf += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// The whole of `in` to `out`. 0, ERR_READ or ERR_WRITE.
int copy_data(int in, int out) {
    std::vector<char> buf(COPY_CHUNK);
    while (true) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ERR_READ;
        if (n == 0) return 0;
        int rc = write_all(out, buf.data(), static_cast<size_t>(n));
        if (rc) return rc;
    }
}

// Moves the temporary `tmp` at the top of `shared` to `leaf` in `parent`
// unless something is there. Where the file system cannot rename without
// replacing, a hard link does the same: it fails on an existing name. 0 or
// ERR_RENAME.
int rename_no_replace(int shared, const std::string& tmp, int parent, const std::string& leaf) {
    if (calls->renameat2(shared, tmp.c_str(), parent, leaf.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EPERM) return ERR_RENAME;
    if (linkat(shared, tmp.c_str(), parent, leaf.c_str(), 0) != 0) return ERR_RENAME;
    unlinkat(shared, tmp.c_str(), 0);
    return 0;
}

// The copy's steps once the temporary is open: data, sync, rename, and the
// sync of the folders the rename changed.
int finish_copy(const std::string& name, int src, OWNED_FD& tmp_fd, int shared, const std::string& tmp) {
    int rc = copy_data(src, tmp_fd.get());
    if (rc) {
        log_msg("copy of '%s' into the shared directory: %s failed: %s\n", name.c_str(),
                rc == ERR_READ ? "read()" : "write()", strerror(errno));
        return rc;
    }
    if (fsync(tmp_fd.get()) != 0) {
        log_msg("copy of '%s' into the shared directory: fsync() failed: %s\n", name.c_str(), strerror(errno));
        return ERR_FSYNC;
    }
    tmp_fd.reset(-1);
    OWNED_FD parent;
    std::string leaf;
    rc = open_parent_beneath(SHARED_DIRECTORY, name, *parent.out(), leaf);
    if (rc) return rc;
    rc = rename_no_replace(shared, tmp, parent.get(), leaf);
    if (rc) {
        log_msg("copy of '%s' into the shared directory: rename without replacing failed: %s\n", name.c_str(),
                strerror(errno));
        return rc;
    }
    // The copy is whole at its name now; a rename lost to a power cut only
    // brings the temporary back, which the next start removes.
    if (fsync(parent.get()) != 0 || fsync(shared) != 0) {
        log_msg("copy of '%s' into the shared directory: fsync() of the folder failed: %s\n", name.c_str(),
                strerror(errno));
    }
    return 0;
}

}  // namespace

void set_shared_copy_calls(const SHARED_COPY_CALLS* c) {
    calls = c ? c : &SYSTEM_CALLS;
}

int copy_into_shared(const std::string& name) {
    OWNED_FD src;
    int rc = open_beneath(".", name, O_RDONLY, *src.out());
    if (rc == ERR_OPEN) log_msg("copy of '%s': not a regular file of the slot (links are not followed)\n", name.c_str());
    if (rc) return rc;
    OWNED_FD shared;
    rc = open_shared_directory(shared);
    if (rc) return rc;
    const std::string tmp = temporary_name();
    OWNED_FD tmp_fd(openat(shared.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, COPY_MODE));
    if (tmp_fd.get() < 0) {
        log_msg("copy of '%s' into the shared directory: open() failed: %s\n", name.c_str(), strerror(errno));
        return ERR_FOPEN;
    }
    rc = finish_copy(name, src.get(), tmp_fd, shared.get(), tmp);
    if (rc) unlinkat(shared.get(), tmp.c_str(), 0);
    return rc;
}

void remove_unfinished_copies() {
    OWNED_FD shared;
    if (open_shared_directory(shared)) return;
    // fdopendir takes over a descriptor of its own.
    DIR* dir = fdopendir(fcntl(shared.get(), F_DUPFD_CLOEXEC, 0));
    if (!dir) return;
    std::vector<std::string> stale;
    while (struct dirent* e = readdir(dir)) {
        if (strncmp(e->d_name, SHARED_COPY_PREFIX, strlen(SHARED_COPY_PREFIX)) == 0) stale.push_back(e->d_name);
    }
    closedir(dir);
    for (const std::string& name : stale) {
        int rc = delete_beneath(SHARED_DIRECTORY, name);
        if (rc) log_msg("unfinished copy '%s' could not be removed: %s\n", name.c_str(), quernerror(rc));
    }
}

void prepare_shared_directory(const VBOX_VM& vm) {
    if (quern_file_exists(SHARED_DIRECTORY)) {
        if (!is_dir(SHARED_DIRECTORY)) log_msg("'shared' exists but is not a directory.\n");
    } else {
        int rc = quern_mkdir(SHARED_DIRECTORY);
        // Kept byte for byte, "couldn't created" included: log scanners match this text.
        if (rc) log_msg("couldn't created shared directory: %s.\n", quernerror(rc));
    }
    remove_unfinished_copies();
    for (const std::string& name : vm.copy_to_shared) {
        // Whatever the guest left at the name (a link too) counts as an
        // existing copy, so nothing is ever written through it.
        if (kind_beneath(SHARED_DIRECTORY, name) != BENEATH_KIND::NONE) continue;
        if (copy_into_shared(name) == 0) {
            log_msg("successfully copied '%s' to the shared directory.\n", name.c_str());
        } else {
            log_msg("failed to copy '%s' to the shared directory.\n", name.c_str());
        }
    }
}
