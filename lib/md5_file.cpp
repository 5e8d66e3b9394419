// MD5 of memory and files; random strings.
#include "lib/md5_file.h"

#include <stdio.h>

#include "lib/error_numbers.h"
#include "lib/md5.h"

namespace {

constexpr size_t FILE_BLOCK = 4096;  // bytes per read in md5_file
constexpr int GZIP_HEADER = 10;

// Writes the high nibble of each byte first, so 0xA5 becomes "a5". The NUL lands at index 32, so
// `out` must hold 33 bytes.
void to_hex(const unsigned char digest[MD5_DIGEST_SIZE], char* out) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < MD5_DIGEST_SIZE; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[2 * MD5_DIGEST_SIZE] = 0;
}

}  // namespace

int md5_block(const unsigned char* data, int len, char* out) {
    MD5_STATE s;
    unsigned char digest[MD5_DIGEST_SIZE];
    md5_init(s);
    // A zero or negative `len` skips the append, leaving the digest of the empty message; `data`
    // is then not read and may be null.
    if (len > 0) md5_append(s, data, static_cast<size_t>(len));
    md5_finish(s, digest);
    to_hex(digest, out);
    return 0;
}

std::string md5_string(const unsigned char* data, int len) {
    char out[MD5_HEX_SIZE];
    md5_block(data, len, out);
    return out;
}

// `out` is written only on success, while `nbytes` keeps the count reached when a read fails.
int md5_file(const char* path, char* out, double& nbytes, bool is_gzip) {
    nbytes = 0;
    FILE* f = fopen(path, "rbe");
    if (!f) {
        fprintf(stderr, "md5_file: can't open %s\n", path);
        perror("md5_file");
        return ERR_FOPEN;
    }
    MD5_STATE s;
    md5_init(s);
    unsigned char buf[FILE_BLOCK];
    if (is_gzip) {
        // Magic 1F 8B and method 08 (deflate); the header is not digested.
        size_t n = fread(buf, 1, GZIP_HEADER, f);
        // The length test comes first, so a file shorter than ten bytes is refused before unread
        // parts of `buf` are examined.
        if (n != GZIP_HEADER || buf[0] != 0x1f || buf[1] != 0x8b || buf[2] != 0x08) {
            fclose(f);
            return ERR_BAD_FORMAT;
        }
        // A 110-byte gzip file thus ends with `nbytes` 110 and a digest over its last 100 bytes.
        nbytes = GZIP_HEADER;
    }
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        md5_append(s, buf, n);
        nbytes += static_cast<double>(n);
    }
    // A read error would otherwise yield the digest of a truncated file.
    bool failed = ferror(f);
    // The error flag had to be fetched before this call, since the stream is gone afterwards.
    fclose(f);
    if (failed) {
        fprintf(stderr, "md5_file: can't read %s\n", path);
        return ERR_FREAD;
    }
    unsigned char digest[MD5_DIGEST_SIZE];
    md5_finish(s, digest);
    to_hex(digest, out);
    return 0;
}

int make_random_string(char* out) {
    unsigned char bytes[32];
    FILE* f = fopen("/dev/random", "rbe");
    if (!f) return -1;
    size_t n = fread(bytes, 1, sizeof(bytes), f);
    fclose(f);
    // A short read fails rather than hashing uninitialised bytes; `out` stays untouched.
    if (n != sizeof(bytes)) return -1;
    return md5_block(bytes, sizeof(bytes), out);
}
