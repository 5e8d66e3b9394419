// MD5 (RFC 1321). The four rounds are written out step by step: with the
// shifts and constants as literals the compiler keeps A-D in registers and
// the whole block runs without a loop or a table lookup.
#include "lib/md5.h"

#include <string.h>

namespace {

inline uint32_t load_le32(const unsigned char* p) {
    // Little-endian load; on x86 and little-endian ARM this is a single move.
    uint32_t v;
    memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline void store_le32(unsigned char* p, uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    memcpy(p, &v, 4);
}

inline uint32_t rotl(uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

}  // namespace

// The round functions in forms with the shortest dependency chains:
// F(b,c,d) = (b & c) | (~b & d)  ==  d ^ (b & (c ^ d))
// G(b,c,d) = (b & d) | (c & ~d)  ==  the two disjoint terms added separately
// H(b,c,d) = b ^ c ^ d
// I(b,c,d) = c ^ (b | ~d)
#define MD5_F(a, b, c, d, k, s, t)       \
    a += (d ^ (b & (c ^ d))) + X[k] + t; \
    a = rotl(a, s) + b;
#define MD5_G(a, b, c, d, k, s, t) \
    a += X[k] + t + (~d & c);      \
    a += (d & b);                  \
    a = rotl(a, s) + b;
#define MD5_H(a, b, c, d, k, s, t) \
    a += (b ^ c ^ d) + X[k] + t;   \
    a = rotl(a, s) + b;
#define MD5_I(a, b, c, d, k, s, t)  \
    a += (c ^ (b | ~d)) + X[k] + t; \
    a = rotl(a, s) + b;

void md5_process(uint32_t abcd[4], const unsigned char* blocks, size_t nblocks) {
    uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
    for (; nblocks; nblocks--, blocks += MD5_BLOCK_SIZE) {
        uint32_t X[16];
        for (int i = 0; i < 16; i++) X[i] = load_le32(blocks + 4 * i);
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        MD5_F(a, b, c, d, 0, 7, 0xd76aa478)
        MD5_F(d, a, b, c, 1, 12, 0xe8c7b756)
        MD5_F(c, d, a, b, 2, 17, 0x242070db)
        MD5_F(b, c, d, a, 3, 22, 0xc1bdceee)
        MD5_F(a, b, c, d, 4, 7, 0xf57c0faf)
        MD5_F(d, a, b, c, 5, 12, 0x4787c62a)
        MD5_F(c, d, a, b, 6, 17, 0xa8304613)
        MD5_F(b, c, d, a, 7, 22, 0xfd469501)
        MD5_F(a, b, c, d, 8, 7, 0x698098d8)
        MD5_F(d, a, b, c, 9, 12, 0x8b44f7af)
        MD5_F(c, d, a, b, 10, 17, 0xffff5bb1)
        MD5_F(b, c, d, a, 11, 22, 0x895cd7be)
        MD5_F(a, b, c, d, 12, 7, 0x6b901122)
        MD5_F(d, a, b, c, 13, 12, 0xfd987193)
        MD5_F(c, d, a, b, 14, 17, 0xa679438e)
        MD5_F(b, c, d, a, 15, 22, 0x49b40821)

        MD5_G(a, b, c, d, 1, 5, 0xf61e2562)
        MD5_G(d, a, b, c, 6, 9, 0xc040b340)
        MD5_G(c, d, a, b, 11, 14, 0x265e5a51)
        MD5_G(b, c, d, a, 0, 20, 0xe9b6c7aa)
        MD5_G(a, b, c, d, 5, 5, 0xd62f105d)
        MD5_G(d, a, b, c, 10, 9, 0x02441453)
        MD5_G(c, d, a, b, 15, 14, 0xd8a1e681)
        MD5_G(b, c, d, a, 4, 20, 0xe7d3fbc8)
        MD5_G(a, b, c, d, 9, 5, 0x21e1cde6)
        MD5_G(d, a, b, c, 14, 9, 0xc33707d6)
        MD5_G(c, d, a, b, 3, 14, 0xf4d50d87)
        MD5_G(b, c, d, a, 8, 20, 0x455a14ed)
        MD5_G(a, b, c, d, 13, 5, 0xa9e3e905)
        MD5_G(d, a, b, c, 2, 9, 0xfcefa3f8)
        MD5_G(c, d, a, b, 7, 14, 0x676f02d9)
        MD5_G(b, c, d, a, 12, 20, 0x8d2a4c8a)

        MD5_H(a, b, c, d, 5, 4, 0xfffa3942)
        MD5_H(d, a, b, c, 8, 11, 0x8771f681)
        MD5_H(c, d, a, b, 11, 16, 0x6d9d6122)
        MD5_H(b, c, d, a, 14, 23, 0xfde5380c)
        MD5_H(a, b, c, d, 1, 4, 0xa4beea44)
        MD5_H(d, a, b, c, 4, 11, 0x4bdecfa9)
        MD5_H(c, d, a, b, 7, 16, 0xf6bb4b60)
        MD5_H(b, c, d, a, 10, 23, 0xbebfbc70)
        MD5_H(a, b, c, d, 13, 4, 0x289b7ec6)
        MD5_H(d, a, b, c, 0, 11, 0xeaa127fa)
        MD5_H(c, d, a, b, 3, 16, 0xd4ef3085)
        MD5_H(b, c, d, a, 6, 23, 0x04881d05)
        MD5_H(a, b, c, d, 9, 4, 0xd9d4d039)
        MD5_H(d, a, b, c, 12, 11, 0xe6db99e5)
        MD5_H(c, d, a, b, 15, 16, 0x1fa27cf8)
        MD5_H(b, c, d, a, 2, 23, 0xc4ac5665)

        MD5_I(a, b, c, d, 0, 6, 0xf4292244)
        MD5_I(d, a, b, c, 7, 10, 0x432aff97)
        MD5_I(c, d, a, b, 14, 15, 0xab9423a7)
        MD5_I(b, c, d, a, 5, 21, 0xfc93a039)
        MD5_I(a, b, c, d, 12, 6, 0x655b59c3)
        MD5_I(d, a, b, c, 3, 10, 0x8f0ccc92)
        MD5_I(c, d, a, b, 10, 15, 0xffeff47d)
        MD5_I(b, c, d, a, 1, 21, 0x85845dd1)
        MD5_I(a, b, c, d, 8, 6, 0x6fa87e4f)
        MD5_I(d, a, b, c, 15, 10, 0xfe2ce6e0)
        MD5_I(c, d, a, b, 6, 15, 0xa3014314)
        MD5_I(b, c, d, a, 13, 21, 0x4e0811a1)
        MD5_I(a, b, c, d, 4, 6, 0xf7537e82)
        MD5_I(d, a, b, c, 11, 10, 0xbd3af235)
        MD5_I(c, d, a, b, 2, 15, 0x2ad7d2bb)
        MD5_I(b, c, d, a, 9, 21, 0xeb86d391)

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    abcd[0] = a;
    abcd[1] = b;
    abcd[2] = c;
    abcd[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

void md5_init(MD5_STATE& s) {
    s.count = 0;
    s.abcd[0] = 0x67452301;
    s.abcd[1] = 0xefcdab89;
    s.abcd[2] = 0x98badcfe;
    s.abcd[3] = 0x10325476;
}

void md5_append(MD5_STATE& s, const unsigned char* data, size_t len) {
    size_t used = static_cast<size_t>(s.count % MD5_BLOCK_SIZE);
    s.count += len;
    if (used) {
        size_t take = MD5_BLOCK_SIZE - used;
        if (len < take) {
            memcpy(s.buf + used, data, len);
            return;
        }
        memcpy(s.buf + used, data, take);
        md5_process(s.abcd, s.buf, 1);
        data += take;
        len -= take;
    }
    // Whole blocks straight from the caller's memory, without a copy.
    size_t nblocks = len / MD5_BLOCK_SIZE;
    if (nblocks) {
        md5_process(s.abcd, data, nblocks);
        data += nblocks * MD5_BLOCK_SIZE;
        len -= nblocks * MD5_BLOCK_SIZE;
    }
    if (len) memcpy(s.buf, data, len);
}

void md5_finish(MD5_STATE& s, unsigned char digest[MD5_DIGEST_SIZE]) {
    // Padding: one 0x80 byte, zeros up to 56 mod 64, then the message length
    // in bits as a little-endian 64-bit number.
    static const unsigned char pad[MD5_BLOCK_SIZE] = {0x80};
    unsigned char length[8];
    uint64_t bits = s.count * 8;
    for (int i = 0; i < 8; i++) length[i] = static_cast<unsigned char>(bits >> (8 * i));
    size_t used = static_cast<size_t>(s.count % MD5_BLOCK_SIZE);
    size_t padlen = used < 56 ? 56 - used : 120 - used;
    md5_append(s, pad, padlen);
    md5_append(s, length, 8);
    for (int i = 0; i < 4; i++) store_le32(digest + 4 * i, s.abcd[i]);
}
