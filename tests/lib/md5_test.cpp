/*
 * Checks the MD5 helpers in three ways: against the published RFC 1321 digests, by feeding the
 * same bytes in one call and in pieces, and by comparing a file's digest with that of the same
 * bytes in memory. The vectors matter to the rest, because later tests mostly compare one path
 * with another and would miss an error common to both. The file tests write their input into a
 * ScratchDir and also check the byte count and error codes of md5_file. A last test looks at the
 * form of the strings from make_random_string.
 */
#include "lib/md5.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/md5_file.h"
#include "tests/lib/scratch_dir.h"

namespace {

// The digest has to cover the whole std::string, embedded NULs included: the gzip header used
// below holds six of them.
std::string hex_of(const std::string& s) {
    return md5_string(s);
}

TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        const char* input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890"
         "1234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        char out[MD5_HEX_SIZE];
        std::string in = c.input;
        EXPECT_EQ(md5_block(reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()), out), 0);
        EXPECT_STREQ(out, c.digest) << '"' << c.input << '"';
    }
}

// The padding crosses into a second block from 56 bytes on; appending in
// pieces must agree with one call for every split around block edges.
TEST(Md5, PiecewiseAppendMatchesOneCall) {
    // The fixed seed gives the same 300 bytes on each run, so a failing length and piece size can
    // be reproduced.
    std::mt19937 rng(7);
    std::vector<unsigned char> data(300);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    // 55 is the last length whose padding stays in one block: 55 bytes, one marker byte and the
    // 8-byte length make 64. 119 is the same edge one block later. No length may exceed the 300
    // bytes of data.
    for (size_t len : {55, 56, 57, 63, 64, 65, 119, 120, 128, 300}) {
        std::string whole = md5_string(data.data(), static_cast<int>(len));
        for (size_t piece : {1, 3, 63, 64, 65}) {
            MD5_STATE s;
            md5_init(s);
            for (size_t off = 0; off < len; off += piece) {
                // The last piece is cut to what is left: with len 55 and piece 3, offset 54
                // appends one byte.
                md5_append(s, data.data() + off, std::min(piece, len - off));
            }
            unsigned char digest[MD5_DIGEST_SIZE];
            md5_finish(s, digest);
            char hex[MD5_HEX_SIZE];
            for (int i = 0; i < MD5_DIGEST_SIZE; i++) {
                // Size 3 is two digits and a NUL, which the next round overwrites. The last round,
                // i = 15, puts its NUL at index 32.
                snprintf(hex + 2 * i, 3, "%02x", digest[i]);
            }
            EXPECT_EQ(whole, hex) << "len " << len << " piece " << piece;
        }
    }
}

// The file is read in 4 KiB blocks; its digest must be that of the same
// bytes digested in one piece from memory (checked against RFC 1321 above).
TEST(Md5File, MatchesBlockDigestOnMultiMegabyteFile) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // 3 MiB + 1234 bytes: not a multiple of the 4 KiB read size.
    std::string data(3 * 1024 * 1024 + 1234, 0);
    std::mt19937 rng(1);
    // Random content makes a lost, repeated or swapped block change the digest, which equal blocks
    // would hide.
    for (char& c : data) c = static_cast<char>(rng());
    std::string path = dir.write("big.bin", data);

    std::string want = md5_string(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    char out[MD5_HEX_SIZE];
    double nbytes = -1;
    ASSERT_EQ(md5_file(path.c_str(), out, nbytes, false), 0);
    EXPECT_EQ(std::string(out), want);
    EXPECT_EQ(nbytes, static_cast<double>(data.size()));

    // And a file holding an RFC 1321 test input gives its published digest.
    path = dir.write("rfc.txt",
                     "1234567890123456789012345678901234567890"
                     "1234567890123456789012345678901234567890");
    ASSERT_EQ(md5_file(path.c_str(), out, nbytes, false), 0);
    EXPECT_STREQ(out, "57edf4a22be3c955ac49da2e2107b67a");
    // nbytes still holds 3146962 from the first call, so 80 shows that the count starts afresh for
    // each file.
    EXPECT_EQ(nbytes, 80);
}

TEST(Md5File, GzipHeaderIsCountedButNotDigested) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // The explicit length is needed because construction from the pointer alone would stop at the
    // first NUL, after three bytes.
    const std::string header("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
    const std::string body = "compressed bytes";
    struct Case {
        const char* what;
        std::string contents;
        int rc;
        std::string digest;
        double nbytes;
    };
    // The expected count includes the header: 10 + 16 = 26. Rows with an error code leave digest
    // and nbytes unchecked.
    const Case cases[] = {
        {"gzip file", header + body, 0, hex_of(body), 26},
        {"header only", header, 0, hex_of(""), 10},
        {"not gzip", "plain text, long enough", ERR_BAD_FORMAT, "", 0},
        {"short file", "\x1f\x8b\x08", ERR_BAD_FORMAT, "", 0},
        {"other method", std::string("\x1f\x8b\x07\0\0\0\0\0\0\x03", 10) + body, ERR_BAD_FORMAT, "", 0},
    };
    for (const Case& c : cases) {
        std::string path = dir.write("f", c.contents);
        char out[MD5_HEX_SIZE] = "";
        double nbytes = -1;
        EXPECT_EQ(md5_file(path.c_str(), out, nbytes, true), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(std::string(out), c.digest) << c.what;
            EXPECT_EQ(nbytes, c.nbytes) << c.what;
        }
    }
    // Without the flag the header is ordinary data.
    std::string path = dir.write("f", header + body);
    char out[MD5_HEX_SIZE];
    double nbytes;
    ASSERT_EQ(md5_file(path.c_str(), out, nbytes, false), 0);
    EXPECT_EQ(std::string(out), hex_of(header + body));
}

TEST(Md5File, MissingFileAndReadError) {
    char out[MD5_HEX_SIZE];
    // Starting at 5 makes the later check for 0 prove that the failing call sets the count.
    double nbytes = 5;
    testing::internal::CaptureStderr();
    EXPECT_EQ(md5_file("/nonexistent/quern/file", out, nbytes, false), ERR_FOPEN);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("md5_file: can't open /nonexistent/quern/file\n"), std::string::npos);
    EXPECT_EQ(nbytes, 0);

    // A directory opens but cannot be read: no digest of "nothing".
    ScratchDir dir;
    testing::internal::CaptureStderr();
    EXPECT_EQ(md5_file(dir.path().c_str(), out, nbytes, false), ERR_FREAD);
    // The text is not compared, but the call must stay: it ends the capture and restores stderr.
    testing::internal::GetCapturedStderr();
}

TEST(MakeRandomString, ThirtyTwoHexDigitsDifferentEachTime) {
    char a[MD5_HEX_SIZE], b[MD5_HEX_SIZE];
    ASSERT_EQ(make_random_string(a), 0);
    ASSERT_EQ(make_random_string(b), 0);
    EXPECT_EQ(strlen(a), 32u);
    // Together with the length of 32, this shows that the whole string is lowercase hex.
    EXPECT_EQ(strspn(a, "0123456789abcdef"), 32u);
    EXPECT_STRNE(a, b);
}

}  // namespace
