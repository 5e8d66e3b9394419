/*
 * Exercises the way MFILE gathers output in memory and passes it to the file on flush or close.
 * The tests set three views of that state side by side: the gathered bytes in data and len, the
 * position from tell, and a separate read of the path. They also cover who owns the buffer after
 * get_buf and what is left after open, printf or flush fails. Write errors come from /dev/full,
 * and those tests skip where it cannot be opened.
 */
#include "lib/mfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "lib/error_numbers.h"
#include "tests/lib/scratch_dir.h"

namespace {

class MfileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scratch.ok()); }
    std::string contents() { return ScratchDir::read(path); }
    // Must stay declared before dir and path, whose initialisers use it; members are built in
    // declaration order.
    ScratchDir scratch;
    std::string dir = scratch.path();
    std::string path = scratch / "out.txt";
};

TEST_F(MfileTest, NothingReachesTheFileBeforeFlush) {
    MFILE m;
    ASSERT_EQ(m.open(path.c_str(), "w"), 0);
    EXPECT_EQ(m.printf("<a>%d</a>\n", 42), 10);
    EXPECT_EQ(m._putchar('x'), 'x');
    EXPECT_EQ(m.puts("abc"), 3);  // no newline added
    EXPECT_EQ(m.write("12345", 1, 5), 5ul);
    // 10 from printf, 1 from _putchar, 3 from puts and 5 from write.
    EXPECT_EQ(m.len, 19);
    EXPECT_EQ(std::string(m.data), "<a>42</a>\nxabc12345");
    EXPECT_EQ(m.tell(), 0);  // gathered bytes are not counted
    EXPECT_EQ(contents(), "");
    EXPECT_EQ(m.flush(), 0);
    EXPECT_EQ(m.len, 0);
    EXPECT_EQ(m.tell(), 19);
    EXPECT_EQ(contents(), "<a>42</a>\nxabc12345");
    EXPECT_EQ(m.close(), 0);
    EXPECT_EQ(m.file, nullptr);
    EXPECT_EQ(m.data, nullptr);
}

TEST_F(MfileTest, FlushWithNothingGatheredSucceeds) {
    MFILE m;
    ASSERT_EQ(m.open(path.c_str(), "w"), 0);
    EXPECT_EQ(m.flush(), 0);
    EXPECT_EQ(contents(), "");
    m.close();
}

TEST_F(MfileTest, ReopenAfterCloseAllocatesFreshBuffer) {
    MFILE m;
    ASSERT_EQ(m.open(path.c_str(), "w"), 0);
    m.puts("first");
    // There is no flush before this, so close itself has to write the gathered text.
    m.close();
    EXPECT_EQ(contents(), "first");
    ASSERT_EQ(m.open(path.c_str(), "a"), 0);
    ASSERT_NE(m.data, nullptr);
    EXPECT_EQ(m.len, 0);
    m.puts(" second");
    m.close();
    EXPECT_EQ(contents(), "first second");
}

TEST_F(MfileTest, AppendingWithoutBufferAllocatesOne) {
    MFILE m;
    char* buf;
    int len;
    m.puts("abc");
    m.get_buf(buf, len);
    EXPECT_EQ(len, 3);
    EXPECT_STREQ(buf, "abc");
    // get_buf hands the memory to the caller, who releases it with free; the MFILE starts again
    // with no buffer.
    free(buf);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.len, 0);
    // A write larger than the initial size after get_buf.
    std::string big(MFILE::INITIAL_BUFSIZE * 2, 'z');
    m.write(big.data(), 1, big.size());
    EXPECT_EQ(m.len, static_cast<int>(big.size()));
    // write keeps a NUL behind the gathered bytes, so data can be read as a C string.
    EXPECT_EQ(m.data[m.len], 0);
}

TEST_F(MfileTest, OpenFailureLeavesStateUnchanged) {
    MFILE m;
    m.puts("kept");
    EXPECT_EQ(m.open((dir + "/no/such/dir/f").c_str(), "w"), ERR_FOPEN);
    EXPECT_EQ(m.file, nullptr);
    EXPECT_STREQ(m.data, "kept");
}

TEST_F(MfileTest, PrintfLimitIsBelowOneHundredThousand) {
    MFILE m;
    // 99999 characters and the NUL fill the 100000-byte buffer exactly; one character more is
    // refused.
    std::string fits(MFILE::PRINTF_BUFSIZE - 1, 'a');
    EXPECT_EQ(m.printf("%s", fits.c_str()), MFILE::PRINTF_BUFSIZE - 1);
    EXPECT_EQ(m.len, MFILE::PRINTF_BUFSIZE - 1);

    std::string too_long(MFILE::PRINTF_BUFSIZE, 'b');
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.printf("%s", too_long.c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "ERROR: buffer too small in MFILE::vprintf()\n"
              "ERROR: format: %s\n"
              "ERROR: k=100000, BUFSIZE=100000\n");
    EXPECT_EQ(m.len, MFILE::PRINTF_BUFSIZE - 1);  // nothing appended
}

TEST_F(MfileTest, FailedFinalFlushIsNotReported) {
    // /dev/full accepts the open and fails every write.
    MFILE m;
    if (m.open("/dev/full", "w")) GTEST_SKIP() << "no /dev/full";
    m.puts("lost");
    EXPECT_EQ(m.close(), 0);
}

TEST_F(MfileTest, FailedFlushDropsGatheredText) {
    MFILE m;
    if (m.open("/dev/full", "w")) GTEST_SKIP() << "no /dev/full";
    std::string big(8192, 'q');  // larger than stdio's buffer
    m.write(big.data(), 1, big.size());
    int rc = m.flush();
    // Which code comes back depends on whether stdio passes the bytes on during the write or holds
    // them until its own flush.
    EXPECT_TRUE(rc == ERR_FWRITE || rc == ERR_FFLUSH) << rc;
    EXPECT_EQ(m.len, 0);
    m.close();
}

}  // namespace
