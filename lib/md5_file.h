// MD5 digests of memory blocks and files as 32 lowercase hex digits, and
// random strings drawn from the system's random device.
//
// Output buffers hold MD5_HEX_SIZE bytes (32 digits and the NUL). Callable
// from any thread.
#ifndef QUERN_LIB_MD5_FILE_H
#define QUERN_LIB_MD5_FILE_H

#include <string>

constexpr int MD5_HEX_SIZE = 33;

// Digest of `len` bytes at `data` into `out`; returns 0.
int md5_block(const unsigned char* data, int len, char* out);

std::string md5_string(const unsigned char* data, int len);
inline std::string md5_string(const std::string& s) {
    return md5_string(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
}

// Digest of a file's contents; `nbytes` receives the bytes read. With
// `is_gzip` the 10-byte gzip header must be present: it is counted in
// `nbytes` but left out of the digest. 0; ERR_FOPEN; ERR_BAD_FORMAT when the
// header is missing; ERR_FREAD on a read error.
int md5_file(const char* path, char* out, double& nbytes, bool is_gzip = false);

// 32 hex digits: the digest of 32 bytes from /dev/random. 0, or -1 when the
// device cannot be read.
int make_random_string(char* out);

#endif
