// FILE_MIRROR: a copy of a file that another program keeps appending to (a
// log), brought up to date only when the source changed.
//
// sync() compares the source's identity, size and modification time with
// what it saw at the last sync, and the copy's with what it left there:
//   - nothing changed: nothing is read or written;
//   - the same file grew: only the new bytes are appended to the copy;
//   - it shrank, was rewritten in place or replaced by another file, or the
//     copy was changed by someone else: the copy is made again whole.
// So a log that does not change costs two stat calls per sync, and one that
// grows costs what it grew, however long it is.
//
// A mirror is owned by its caller and is not shared between threads.
#ifndef QUERN_LIB_FILE_MIRROR_H
#define QUERN_LIB_FILE_MIRROR_H

#include <sys/stat.h>

#include <string>

class FILE_MIRROR {
public:
    FILE_MIRROR(const std::string& source, const std::string& copy);

    // Brings the copy up to date. 0 when it now holds the source's text;
    // ERR_NOT_FOUND when the source does not exist (the copy is left as it
    // is); ERR_FOPEN, ERR_FREAD or ERR_FWRITE when copying failed (the next
    // sync copies whole). `changed` tells whether the copy's text may differ
    // from what it was after the previous call: false means a caller's text
    // read from the copy then is still current.
    int sync(bool& changed);

    const std::string& source() const { return source_; }
    const std::string& copy() const { return copy_; }
    // Bytes written to the copy over the mirror's life.
    unsigned long long bytes_written() const { return bytes_written_; }

private:
    // What stat said of a file, as far as a change is concerned.
    struct STAMP {
        bool valid = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        struct timespec mtime = {0, 0};
    };
    static STAMP stamp_of(const struct stat& st);
    static bool same(const STAMP& a, const STAMP& b);

    int copy_whole();
    int append_from(off_t offset);
    // Records the copy as it is now; false when it cannot be read back.
    bool note_copy();

    std::string source_;
    std::string copy_;
    STAMP source_seen_;  // the source at the last sync
    STAMP copy_left_;    // the copy as the last sync left it
    unsigned long long bytes_written_ = 0;
};

#endif
