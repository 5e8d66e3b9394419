// MFILE: a write-only stream that gathers everything in one heap buffer and
// hands it to a stdio file only on flush() or close(), so that the file is
// written in one piece.
//
// Ownership: the MFILE owns `data` (malloc/realloc/free) until get_buf()
// hands it over, and owns `file` once open() succeeded (close() closes it;
// the destructor does not). One thread at a time; no locks.
#ifndef QUERN_LIB_MFILE_H
#define QUERN_LIB_MFILE_H

#include <stdarg.h>
#include <stdio.h>

class MFILE {
public:
    char* data;  // NUL-terminated after `len` bytes while held
    int len;     // bytes gathered and not yet flushed
    FILE* file;  // destination; null until open()

    // Size of a fresh buffer, and the longest text one printf may append
    // (the text must be shorter than this).
    static constexpr int INITIAL_BUFSIZE = 65536;
    static constexpr int PRINTF_BUFSIZE = 100000;

    MFILE();
    ~MFILE();  // frees the buffer; neither flushes nor closes the file
    MFILE(const MFILE&) = delete;
    MFILE& operator=(const MFILE&) = delete;

    // Opens `path` through quern_fopen. ERR_FOPEN leaves everything as it was.
    int open(const char* path, const char* mode);

    // Appending. A text of PRINTF_BUFSIZE characters or more is refused with
    // -1 and a three-line message on stderr. Allocation failure ends the
    // process with status 1.
    int vprintf(const char* format, va_list ap);
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    unsigned long write(const void* p, unsigned long size, unsigned long nitems);
    int _putchar(char c);
    int puts(const char* s);  // no newline is added; returns strlen(s)

    // fwrite, then fflush, then fsync. The buffer is emptied whatever the
    // outcome. 0, ERR_FWRITE, ERR_FFLUSH or ERR_FSYNC.
    int flush();

    // Flushes and closes the file if open, then frees the buffer. Always 0.
    int close();

    // The file's stdio position (flushed bytes only); -1 without a file.
    long tell() const;

    // Hands the buffer and its length over; the caller frees `data` with
    // free(). The MFILE is left without a buffer and with len 0.
    void get_buf(char*& data, int& len);

private:
    // Makes room for `n` more bytes plus the NUL (growth rule below), or
    // returns false when the size cannot be represented or allocated.
    bool reserve(unsigned long n);
    void appended(int n);
};

#endif
