// FILE_LOCK: an advisory, non-blocking, exclusive (write) lock on a whole
// file, held through an open descriptor.
//
// The runtime holds one on the slot's lock file while the main program runs,
// so that a second instance started in the same slot sees it as busy; the
// client-mutex wait (wait_client_mutex) holds one on the client's lock file
// for the rest of the process's life. fcntl record locks belong to the
// process: they are not inherited by children and are dropped when any
// descriptor of the file is closed in this process. One thread at a time.
#ifndef QUERN_LIB_FILE_LOCK_H
#define QUERN_LIB_FILE_LOCK_H

class FILE_LOCK {
public:
    int fd;       // open descriptor of the lock file; -1 when none (owned)
    bool locked;  // true while the lock is held

    FILE_LOCK();
    ~FILE_LOCK();  // closes fd if open (which drops the lock)
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;

    // Opens `name` (created with mode 0664 if missing) unless already open,
    // then tries the lock. 0; ERR_OPEN when the file cannot be opened;
    // ERR_FCNTL when another process holds the lock (fd stays open for a
    // later attempt).
    int lock(const char* name);

    // Closes fd (dropping the lock) and deletes the file `name`. Always 0.
    int unlock(const char* name);
};

// Waits, trying once a second, until "<dir>/lockfile" can be locked, for up
// to `timeout` seconds of the monotonic clock. 0 when locked (the lock is kept for the life of the
// process); ERR_ALREADY_RUNNING while another process holds it; ERR_OPEN.
int wait_client_mutex(const char* dir, double timeout);

#endif
