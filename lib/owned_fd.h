// A file descriptor with one owner, closed when the owner goes: the
// descriptors a function opens on its way (folders, the file itself) are
// closed on every return, early ones too. Not copied; release() hands the
// descriptor on. Any thread, one owner at a time.
#ifndef QUERN_LIB_OWNED_FD_H
#define QUERN_LIB_OWNED_FD_H

#include <unistd.h>

class OWNED_FD {
public:
    explicit OWNED_FD(int fd = -1) : fd_(fd) {}
    ~OWNED_FD() { reset(-1); }
    OWNED_FD(const OWNED_FD&) = delete;
    OWNED_FD& operator=(const OWNED_FD&) = delete;
    int get() const { return fd_; }
    // Where a call that opens a descriptor stores it (the one held is
    // closed first).
    int* out() {
        reset(-1);
        return &fd_;
    }
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    // Hands the descriptor to the caller.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

#endif
