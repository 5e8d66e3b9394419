// A copy of a growing file; see file_mirror.h.

#include "lib/file_mirror.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "lib/error_numbers.h"

namespace {

// Bytes moved per read; the buffer is allocated uninitialized, once per
// copy that has anything to move.
const size_t MIRROR_CHUNK = 65536;

// Copies `in` from `offset` to its end into `out` at its current position.
// 0, ERR_FREAD or ERR_FWRITE; `written` counts the bytes written.
int move_bytes(int in, off_t offset, int out, unsigned long long& written) {
    std::unique_ptr<char[]> buf(new char[MIRROR_CHUNK]);
    while (true) {
        ssize_t n = pread(in, buf.get(), MIRROR_CHUNK, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ERR_FREAD;
        }
        if (n == 0) return 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf.get() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return ERR_FWRITE;
            }
            done += w;
            written += static_cast<unsigned long long>(w);
        }
        offset += n;
    }
}

}  // namespace

FILE_MIRROR::FILE_MIRROR(const std::string& source, const std::string& copy) : source_(source), copy_(copy) {}

FILE_MIRROR::STAMP FILE_MIRROR::stamp_of(const struct stat& st) {
    STAMP s;
    s.valid = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    return s;
}

bool FILE_MIRROR::same(const STAMP& a, const STAMP& b) {
    return a.valid && b.valid && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

bool FILE_MIRROR::note_copy() {
    struct stat st;
    if (stat(copy_.c_str(), &st) != 0) {
        copy_left_ = STAMP();
        return false;
    }
    copy_left_ = stamp_of(st);
    return true;
}

int FILE_MIRROR::copy_whole() {
    int in = open(source_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return ERR_FOPEN;
    struct stat st;
    if (fstat(in, &st) != 0) {
        close(in);
        return ERR_FREAD;
    }
    // The copy keeps the source's permission bits, as a plain copy would.
    int out = open(copy_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        close(in);
        return ERR_FOPEN;
    }
    int rc = move_bytes(in, 0, out, bytes_written_);
    if (close(out) != 0 && rc == 0) rc = ERR_FWRITE;
    close(in);
    if (rc) return rc;
    source_seen_ = stamp_of(st);
    return note_copy() ? 0 : ERR_FWRITE;
}

int FILE_MIRROR::append_from(off_t offset) {
    int in = open(source_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return ERR_FOPEN;
    struct stat st;
    int out = open(copy_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fstat(in, &st) != 0 || out < 0) {
        if (out >= 0) close(out);
        close(in);
        return out < 0 ? ERR_FOPEN : ERR_FREAD;
    }
    int rc = move_bytes(in, offset, out, bytes_written_);
    if (close(out) != 0 && rc == 0) rc = ERR_FWRITE;
    close(in);
    if (rc) return rc;
    source_seen_ = stamp_of(st);
    return note_copy() ? 0 : ERR_FWRITE;
}

int FILE_MIRROR::sync(bool& changed) {
    changed = false;
    struct stat copy_st;
    bool copy_exists = stat(copy_.c_str(), &copy_st) == 0;
    bool copy_intact = copy_exists && same(stamp_of(copy_st), copy_left_);
    // Someone else changed, made or removed the copy: what a caller read from
    // it before is stale, whatever happens to the source.
    if (!copy_intact && (copy_exists || copy_left_.valid)) changed = true;
    if (!copy_intact) copy_left_ = STAMP();

    struct stat src_st;
    if (stat(source_.c_str(), &src_st) != 0) return ERR_NOT_FOUND;
    STAMP now = stamp_of(src_st);
    if (copy_intact && same(now, source_seen_)) return 0;

    changed = true;
    // The copy holds the bytes 0..copy size of this very file: a file that
    // only grew needs the rest. (While copying, the source may have grown
    // past the size stat gave; the copy then holds more than source_seen_.)
    bool grew = copy_intact && source_seen_.valid && now.dev == source_seen_.dev && now.ino == source_seen_.ino &&
                now.size > copy_left_.size && now.size >= source_seen_.size;
    int rc = grew ? append_from(copy_left_.size) : copy_whole();
    if (rc) {
        // Whatever is in the copy now, the next sync starts it afresh.
        copy_left_ = STAMP();
        source_seen_ = STAMP();
    }
    return rc;
}
