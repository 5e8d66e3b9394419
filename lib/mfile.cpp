// MFILE: memory-gathered output flushed to a stdio file in one piece.
#include "lib/mfile.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "lib/filesys.h"

MFILE::MFILE() : data(nullptr), len(0), file(nullptr) {
    data = static_cast<char*>(malloc(INITIAL_BUFSIZE));
    if (data) data[0] = 0;
}

MFILE::~MFILE() {
    free(data);
}

int MFILE::open(const char* path, const char* mode) {
    FILE* f = quern_fopen(path, mode);
    if (!f) return ERR_FOPEN;
    file = f;
    if (!data) {
        data = static_cast<char*>(malloc(INITIAL_BUFSIZE));
        if (data) data[0] = 0;
        len = 0;
    }
    return 0;
}

// Growth rule: the buffer is resized to exactly len + n + 1 bytes; without a
// buffer (after close or get_buf) a fresh one of INITIAL_BUFSIZE bytes, or
// of the needed size if larger, is allocated.
bool MFILE::reserve(unsigned long n) {
    if (n > static_cast<unsigned long>(INT_MAX - 1 - len)) return false;
    size_t need = static_cast<size_t>(len) + n + 1;
    if (!data) {
        size_t size = need > INITIAL_BUFSIZE ? need : INITIAL_BUFSIZE;
        data = static_cast<char*>(malloc(size));
        len = 0;
        return data != nullptr;
    }
    char* p = static_cast<char*>(realloc(data, need));
    if (!p) return false;
    data = p;
    return true;
}

void MFILE::appended(int n) {
    len += n;
    data[len] = 0;
}

int MFILE::vprintf(const char* format, va_list ap) {
    // Most texts are short: format into a small stack area first, and only
    // when that is too small format a second time straight into the buffer.
    char small[1024];
    va_list again;
    va_copy(again, ap);
    int k = vsnprintf(small, sizeof(small), format, ap);
    if (k < 0 || k >= PRINTF_BUFSIZE) {
        va_end(again);
        fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
        fprintf(stderr, "ERROR: format: %s\n", format);
        fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, PRINTF_BUFSIZE);
        return -1;
    }
    if (!reserve(static_cast<unsigned long>(k))) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", len, k);
        exit(1);
    }
    if (k < static_cast<int>(sizeof(small))) {
        memcpy(data + len, small, static_cast<size_t>(k));
    } else {
        vsnprintf(data + len, static_cast<size_t>(k) + 1, format, again);
    }
    va_end(again);
    appended(k);
    return k;
}

int MFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vprintf(format, ap);
    va_end(ap);
    return n;
}

unsigned long MFILE::write(const void* p, unsigned long size, unsigned long nitems) {
    unsigned long n = size * nitems;
    bool overflow = size != 0 && n / size != nitems;
    if (overflow || !reserve(n)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n", len, size, nitems);
        exit(1);
    }
    if (n) memcpy(data + len, p, n);
    appended(static_cast<int>(n));
    return nitems;
}

int MFILE::_putchar(char c) {
    if (!reserve(1)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n", len);
        exit(1);
    }
    data[len] = c;
    appended(1);
    return c;
}

int MFILE::puts(const char* s) {
    size_t n = strlen(s);
    if (n > INT_MAX || !reserve(n)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::puts() len %d n %d\n", len, static_cast<int>(n));
        exit(1);
    }
    memcpy(data + len, s, n);
    appended(static_cast<int>(n));
    return static_cast<int>(n);
}

int MFILE::flush() {
    if (!file) {
        fprintf(stderr, "MFILE::flush(): no file open\n");
        return ERR_NULL;  // keeps the gathered text for a later open()
    }
    size_t gathered = static_cast<size_t>(len);
    size_t written = gathered ? fwrite(data, 1, gathered, file) : 0;
    // Unwritten data is dropped: a caller that retries must not write the
    // head of the text twice.
    len = 0;
    if (data) data[0] = 0;
    if (written < gathered) return ERR_FWRITE;
    if (fflush(file)) return ERR_FFLUSH;
    if (fsync(fileno(file)) < 0) return ERR_FSYNC;
    return 0;
}

int MFILE::close() {
    if (file) {
        flush();  // a failure of the final flush is not reported
        fclose(file);
        file = nullptr;
    }
    free(data);
    data = nullptr;
    len = 0;
    return 0;
}

long MFILE::tell() const {
    return file ? ftell(file) : -1;
}

void MFILE::get_buf(char*& out_data, int& out_len) {
    out_data = data;
    out_len = len;
    data = nullptr;
    len = 0;
}
