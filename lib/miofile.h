// MIOFILE: the one stream type of the XML parser, the tag-line helpers and
// every record's write(). It forwards to an MFILE, to an open stdio FILE, or
// to a caller's memory: a NUL-terminated text to read, or a fixed-size area
// to write into.
//
// Bind it once, right after construction, with one init_* call. Nothing it
// points to is owned: the caller keeps the MFILE, the FILE (opened and closed
// by the caller) and the memory alive while the MIOFILE is used. Precedence
// for output: mfile, then file, then the write area; for input: file, then
// the input text. One thread at a time; no locks.
#ifndef QUERN_LIB_MIOFILE_H
#define QUERN_LIB_MIOFILE_H

#include <stdio.h>

class MFILE;

class MIOFILE {
public:
    MFILE* mfile;          // output target
    char* write_buf;       // caller's output area
    int write_len;         // its size in bytes, terminating NUL included
    const char* read_pos;  // position in the caller's NUL-terminated text
    FILE* file;            // open stdio stream

    MIOFILE();
    ~MIOFILE() {}

    void init_mfile(MFILE* m) { mfile = m; }
    void init_file(FILE* f) { file = f; }
    void init_buf_read(const char* text) { read_pos = text; }
    // Stores a NUL in area[0]; `size` counts the terminating NUL.
    void init_buf_write(char* area, int size);

    // Into the write area, the text goes behind what is already there; what
    // does not fit is cut off silently and the area stays NUL-terminated.
    // Returns the result of the call that did the work; -1 when unbound.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // One line into buf (at most size-1 bytes, NUL-terminated); null when no
    // line is left. From memory, a last line without newline is never
    // returned, and a line longer than the buffer is consumed whole (the rest
    // is skipped, unlike stdio).
    char* fgets(char* buf, int size);

    // Next byte as 0-255, or EOF. Called by the parser on every character, so
    // both paths are inline; the stream belongs to one thread, which lets the
    // stdio path skip the stream lock. Only the NUL ends a memory text; a
    // 0xFF byte is an ordinary character.
    int read_char() {
        if (file) return getc_unlocked(file);
        if (!read_pos) return EOF;
        unsigned char c = static_cast<unsigned char>(*read_pos);
        if (!c) return EOF;
        read_pos++;
        return c;
    }

    // Pushes the last byte back. From memory, read_pos steps back one byte
    // (the text is not modified). Pushing back EOF does nothing, as in stdio,
    // so a reader that hit the end cannot step back into consumed text.
    int _ungetc(int c) {
        if (file) return ungetc(c, file);
        if (c != EOF && read_pos) read_pos--;
        return c;
    }

    // True for the memory modes, or when the file's end-of-file flag is set.
    bool eof() const { return !file || feof(file); }
};

#endif
