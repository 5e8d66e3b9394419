// Durable replacement of small state files; see durable_file.h.
#include "lib/durable_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "lib/error_numbers.h"

namespace {

const DURABLE_FILE_CALLS SYSTEM_CALLS = {::write, ::fsync, ::rename};
const DURABLE_FILE_CALLS* calls = &SYSTEM_CALLS;

// The folder that holds `path`, for syncing it after the rename.
std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// All of `contents` into `fd`, however many writes it takes.
bool write_all(int fd, const std::string& contents) {
    const char* p = contents.data();
    size_t left = contents.size();
    while (left > 0) {
        ssize_t n = calls->write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Writes and syncs the temporary file; 0 or the error of the step that
// failed. The descriptor is closed in every case.
int write_temporary(int fd, const std::string& contents) {
    int rc = 0;
    if (!write_all(fd, contents)) {
        rc = ERR_WRITE;
    } else if (calls->fsync(fd) != 0) {
        rc = ERR_FSYNC;
    }
    if (close(fd) != 0 && rc == 0) rc = ERR_WRITE;
    return rc;
}

int sync_folder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ERR_FSYNC;
    int rc = calls->fsync(fd) == 0 ? 0 : ERR_FSYNC;
    close(fd);
    return rc;
}

}  // namespace

int write_file_durably(const char* path, const std::string& contents) {
    std::string temp = std::string(path) + ".tmp-" + std::to_string(static_cast<long>(getpid()));
    // O_NOFOLLOW: a link planted at the temporary name is not written
    // through.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return ERR_FOPEN;
    int rc = write_temporary(fd, contents);
    if (rc == 0 && calls->rename(temp.c_str(), path) != 0) rc = ERR_RENAME;
    if (rc) {
        unlink(temp.c_str());
        return rc;
    }
    return sync_folder(folder_of(path));
}

void set_durable_file_calls(const DURABLE_FILE_CALLS* replacement) {
    calls = replacement ? replacement : &SYSTEM_CALLS;
}
