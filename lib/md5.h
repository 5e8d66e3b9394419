// MD5 message digest (RFC 1321), computed incrementally over a state
// record: md5_init, then md5_append as often as needed, then md5_finish.
//
// The state is a plain record owned by the caller; one thread per state.
// md5_process is the 64-byte block transform that md5_append drives.
#ifndef QUERN_LIB_MD5_H
#define QUERN_LIB_MD5_H

#include <stddef.h>
#include <stdint.h>

constexpr int MD5_DIGEST_SIZE = 16;  // bytes
constexpr int MD5_BLOCK_SIZE = 64;   // bytes per transform

struct MD5_STATE {
    uint64_t count;         // bytes appended so far
    uint32_t abcd[4];       // chaining values A, B, C, D
    unsigned char buf[64];  // partial block, count % 64 bytes of it used
};

void md5_init(MD5_STATE& s);
void md5_append(MD5_STATE& s, const unsigned char* data, size_t len);
void md5_finish(MD5_STATE& s, unsigned char digest[MD5_DIGEST_SIZE]);

// Transforms `nblocks` consecutive 64-byte blocks into the chaining values.
void md5_process(uint32_t abcd[4], const unsigned char* blocks, size_t nblocks);

#endif
