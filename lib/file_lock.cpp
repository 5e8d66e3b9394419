// FILE_LOCK: whole-file advisory write lock, and the client-mutex wait.
#include "lib/file_lock.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"

FILE_LOCK::FILE_LOCK() : fd(-1), locked(false) {}

FILE_LOCK::~FILE_LOCK() {
    if (fd >= 0) close(fd);
}

int FILE_LOCK::lock(const char* name) {
    if (fd < 0) {
        // Close-on-exec: a VBoxManage child has no business with the slot lock.
        fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
        if (fd < 0) return ERR_OPEN;
    }
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file, however long it grows
    if (fcntl(fd, F_SETLK, &fl) < 0) return ERR_FCNTL;
    locked = true;
    return 0;
}

int FILE_LOCK::unlock(const char* name) {
    if (fd >= 0) close(fd);
    fd = -1;
    quern_delete_file(name);
    locked = false;
    return 0;
}

int wait_client_mutex(const char* dir, double timeout) {
    // One lock for the whole process: once taken it is kept, and a second
    // wait finds it already held by us. Its descriptor stays open between
    // attempts, so a wait on another directory must first let go of it, or it
    // would go on locking the first directory's file.
    static FILE_LOCK client_lock;
    static char locked_path[QUERN_MAXPATHLEN];
    char path[QUERN_MAXPATHLEN];
    snprintf(path, sizeof(path), "%s/%s", dir, "lockfile");
    if (client_lock.fd >= 0 && strcmp(path, locked_path) != 0) {
        close(client_lock.fd);
        client_lock.fd = -1;
        client_lock.locked = false;
    }
    snprintf(locked_path, sizeof(locked_path), "%s", path);
    double start = dtime_monotonic();
    int retval;
    while (true) {
        retval = client_lock.lock(path);
        if (retval == 0) return 0;
        if (retval == ERR_FCNTL) retval = ERR_ALREADY_RUNNING;
        quern_sleep(1);
        if (dtime_monotonic() - start > timeout) break;
    }
    return retval;
}
