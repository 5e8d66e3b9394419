// FILE_LOCK: whole-file advisory write lock.
#include "lib/file_lock.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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
