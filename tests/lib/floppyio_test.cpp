// FloppyIO: byte layout of the image, truncation, both sides of the channel,
// synchronous waits, the failure chain and the exception.
#include "lib/floppyio.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Fixture giving each test a private temporary folder and an image path inside it. The image file
// itself is not created here, so a test decides whether FloppyIO finds no file, a file prepared
// with write_image, or one made by another FloppyIO object.
class FloppyIOTest : public ::testing::Test {
protected:
    std::string dir;
    std::string image;

    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/floppyio_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        image = dir + "/vm_floppy.img";
    }
    void TearDown() override {
        // The image goes first, because rmdir only removes an empty folder. Tests that never made
        // an image are fine: the failing unlink is ignored.
        unlink(image.c_str());
        rmdir(dir.c_str());
    }

    std::string read_image() const {
        // Opens the file afresh on each call, so a test sees what has reached the file and not the
        // state of a FloppyIO object. A missing file reads as an empty string.
        std::ifstream f(image, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    void write_image(const std::string& bytes) const {
        std::ofstream f(image, std::ios::binary | std::ios::trunc);
        f << bytes;
    }
};

// Checks the half-open range from..to and does no bounds check of its own, so callers assert the
// size of the string first.
bool all_zero(const std::string& s, size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
        if (s[i] != 0) return false;
    }
    return true;
}

TEST_F(FloppyIOTest, NewImageIsExactlyTheLayoutInZeros) {
    struct Case {
        const char* what;
        size_t existing;
    };
    // An existing size of 0 means that no file is written at all, not that an empty one is.
    const Case cases[] = {{"no file", 0}, {"longer file", 40000}, {"shorter file", 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.existing) write_image(std::string(c.existing, 'x'));
        {
            // The inner block destroys the object before the bytes are read back, so the check
            // covers what stays on disk afterwards.
            FloppyIO f(image.c_str(), 0);
            EXPECT_TRUE(f.ready());
            EXPECT_EQ(f.image_size, 28672);
            EXPECT_EQ(f.sync_timeout, 5);
            EXPECT_FALSE(f.sync_wait);
        }
        std::string bytes = read_image();
        ASSERT_EQ(bytes.size(), 28672u);
        EXPECT_TRUE(all_zero(bytes, 0, bytes.size()));
        unlink(image.c_str());
    }
}

TEST_F(FloppyIOTest, OffsetsOfBothSides) {
    FloppyIO host(image.c_str(), 0);
    // The image is two data areas of 14335 bytes followed by two control bytes: 2 * 14335 = 28670,
    // so the control bytes sit at 28670 and 28671, and the size is 28672.
    EXPECT_EQ(host.out_offset, 0);
    EXPECT_EQ(host.in_offset, 14335);
    EXPECT_EQ(host.ctrl_out_offset, 28670);
    EXPECT_EQ(host.ctrl_in_offset, 28671);
    // The guest attaches to the image the host has just made, without wiping it. F_GUEST_SIDE
    // swaps the offsets, so what one side writes is what the other reads.
    FloppyIO guest(image.c_str(), F_NOCREATE | F_NO_RESET | F_GUEST_SIDE);
    EXPECT_EQ(guest.out_offset, 14335);
    EXPECT_EQ(guest.in_offset, 0);
    EXPECT_EQ(guest.ctrl_in_offset, 28670);
    EXPECT_EQ(guest.ctrl_out_offset, 28671);
    EXPECT_EQ(host.in_size, 14335);
    EXPECT_EQ(host.out_size, 14335);
}

TEST_F(FloppyIOTest, SendWritesWholeAreaAndCutsAt14334) {
    struct Case {
        size_t length;
        int sent;
    };
    // A message may fill all but the last byte of its 14335-byte area. 14334 bytes therefore go
    // through whole, while 14335 and 20000 are both cut to 14334 and the return value reports the
    // cut length.
    const Case cases[] = {{0, 0}, {5, 5}, {14334, 14334}, {14335, 14334}, {20000, 14334}};
    FloppyIO f(image.c_str(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // A previous longer message must not show through a shorter one.
        f.send(std::string(14334, 'z'));
        std::string text(c.length, 'a');
        // A distinct last byte marks the end of the text: at length 14334 the 'b' at index 14333
        // must arrive, at 14335 the 'b' at index 14334 must be dropped.
        if (c.length > 1) text[c.length - 1] = 'b';
        EXPECT_EQ(f.send(text), c.sent);
        std::string bytes = read_image();
        ASSERT_EQ(bytes.size(), 28672u);
        EXPECT_EQ(bytes.substr(0, c.sent), text.substr(0, c.sent));
        EXPECT_TRUE(all_zero(bytes, c.sent, 14335));
        // Sending raises only the sender's own control byte. The peer's control byte and data area
        // have to stay zero.
        EXPECT_EQ(bytes[28670], 1);
        EXPECT_EQ(bytes[28671], 0);
        EXPECT_TRUE(all_zero(bytes, 14335, 28670));
    }
}

TEST_F(FloppyIOTest, ReceiveOnFreshImageIsEmpty) {
    FloppyIO f(image.c_str(), 0);
    std::string text = "stale";
    // An area of zeros counts as an empty message, not as a failure: the result is 0 and the stale
    // text is replaced.
    EXPECT_EQ(f.receive(&text), 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(f.receive(), "");
}

TEST_F(FloppyIOTest, HostAndGuestExchangeTextsAndLowerControlBytes) {
    FloppyIO host(image.c_str(), 0);
    FloppyIO guest(image.c_str(), F_NOCREATE | F_NO_RESET | F_GUEST_SIDE);
    ASSERT_TRUE(guest.ready());

    // The length is passed explicitly: 4 letters, the bytes 0x01 and 0xFF, a space and 4 letters
    // make 11. Neither odd byte may end or alter the message.
    std::string with_binary("init\x01\xff data", 11);
    EXPECT_EQ(host.send(with_binary), 11);
    std::string got;
    EXPECT_EQ(guest.receive(&got), 11);
    EXPECT_EQ(got, with_binary);
    EXPECT_EQ(read_image()[28670], 0) << "the guest's read lowers the host's byte";

    EXPECT_EQ(guest.send("reply"), 5);
    EXPECT_EQ(read_image()[28671], 1);
    EXPECT_EQ(host.receive(), "reply");
    EXPECT_EQ(read_image()[28671], 0);
    // The host's own area was not touched by the guest.
    EXPECT_EQ(read_image().substr(0, 11), with_binary);
}

TEST_F(FloppyIOTest, SyncSendCompletesWhenPeerTakesMessage) {
    // The host is built before the thread starts because its constructor creates and zeroes the
    // image; done later, it could wipe the channel under the guest.
    FloppyIO host(image.c_str(), F_SYNC_WAIT);
    std::string got;
    std::thread peer([&] {
        FloppyIO guest(image.c_str(), F_NOCREATE | F_NO_RESET | F_GUEST_SIDE | F_SYNC_WAIT);
        guest.receive(&got);
    });
    EXPECT_EQ(host.send("ping"), 4);
    // The join must come before got is read. A completed send shows that the message was taken,
    // not that the other thread has finished storing it.
    peer.join();
    EXPECT_EQ(got, "ping");
    EXPECT_EQ(host.error_code, 0);
}

TEST_F(FloppyIOTest, SyncSendWithoutPeerTimesOut) {
    FloppyIO f(image.c_str(), F_SYNC_WAIT);
    f.sync_timeout = 1;  // whole seconds: the wait lasts one to two seconds
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(f.send("nobody reads this"), -2);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 3.0);
    EXPECT_EQ(f.error_code, FLOPPY_ERR_TIMEOUT);
    EXPECT_EQ(f.error_text, "Timed-out while waiting for sync!");
    EXPECT_FALSE(f.ready());
}

TEST_F(FloppyIOTest, FailuresChainNewestFirstUntilClear) {
    FloppyIO f(image.c_str(), 0);
    // setError hands back the code it was given and puts the previous text in parentheses behind
    // the new one, so the newest failure is read first.
    EXPECT_EQ(f.setError(-1, "first"), -1);
    EXPECT_EQ(f.setError(-2, "second"), -2);
    EXPECT_EQ(f.error_text, "second (first)");
    EXPECT_EQ(f.setError(-3, "third"), -3);
    EXPECT_EQ(f.error_text, "third (second (first))");
    EXPECT_EQ(f.error_code, -3);
    EXPECT_FALSE(f.ready());
    EXPECT_EQ(f.send("x"), FLOPPY_ERR_NOT_READY);

    f.clear();
    EXPECT_TRUE(f.ready());
    EXPECT_EQ(f.error_text, "");
    EXPECT_EQ(f.send("x"), 1);
}

TEST_F(FloppyIOTest, CreationFailureLeavesObjectNotReady) {
    struct Case {
        int flags;
        const char* message;
    };
    const Case cases[] = {
        {0, "Error while creating floppy I/O file!"},
        {F_NOCREATE,
         "Error while creating floppy I/O file, because it wasn't found even "
         "though F_NOCREATE was specified!"},
    };
    // The parent folders do not exist, so creation fails with either set of flags and TearDown
    // finds nothing extra to remove.
    std::string missing = dir + "/no/such/dir/floppy.img";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        FloppyIO f(missing.c_str(), c.flags);
        EXPECT_FALSE(f.ready());
        EXPECT_EQ(f.error_code, FLOPPY_ERR_CREATE);
        EXPECT_EQ(f.error_text, c.message);
        std::string text = "kept";
        // A receive on a failed object leaves the caller's string alone, but records its own
        // failure in front of the creation error, which the last check sees.
        EXPECT_EQ(f.receive(&text), FLOPPY_ERR_NOT_READY);
        EXPECT_EQ(text, "kept");
        EXPECT_EQ(f.error_text, std::string("Stream is not ready! (") + c.message + ")");
    }
}

TEST_F(FloppyIOTest, NoCreateKeepsAnExistingImage) {
    struct Case {
        const char* what;
        int flags;
        bool zeroed;
    };
    const Case cases[] = {
        {"reset", F_NOCREATE, true},
        {"no reset", F_NOCREATE | F_NO_RESET, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 30000 bytes are 1328 more than the layout needs. That tail shows that a reset zeroes the
        // first 28672 bytes and neither truncates the file nor touches what lies behind.
        write_image(std::string(30000, 'q'));
        {
            FloppyIO f(image.c_str(), c.flags);
            EXPECT_TRUE(f.ready());
        }
        std::string bytes = read_image();
        ASSERT_EQ(bytes.size(), 30000u) << "the file keeps its length";
        EXPECT_EQ(all_zero(bytes, 0, 28672), c.zeroed);
        EXPECT_EQ(bytes.substr(28672), std::string(30000 - 28672, 'q'));
    }
    // A missing file is created and zeroed even when F_NO_RESET asks otherwise.
    unlink(image.c_str());
    {
        FloppyIO f(image.c_str(), F_NOCREATE | F_NO_RESET);
        EXPECT_TRUE(f.ready());
    }
    std::string bytes = read_image();
    ASSERT_EQ(bytes.size(), 28672u);
    EXPECT_TRUE(all_zero(bytes, 0, bytes.size()));
}

TEST_F(FloppyIOTest, ReceiveWithoutArgumentKeepsLastGoodText) {
    FloppyIO host(image.c_str(), 0);
    FloppyIO guest(image.c_str(), F_NOCREATE | F_NO_RESET | F_GUEST_SIDE);
    guest.send("good");
    EXPECT_EQ(host.receive(), "good");
    host.setError(FLOPPY_ERR_IO, "broken");
    // Without an argument there is no return code, and a failed receive yields the earlier text
    // again. Only ready() or error_code tells the two apart.
    EXPECT_EQ(host.receive(), "good");
}

TEST_F(FloppyIOTest, ThrowModeRaisesTheException) {
    std::string missing = dir + "/no/such/dir/floppy.img";
    try {
        FloppyIO f(missing.c_str(), F_THROW);
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.err_code, -3);
        EXPECT_STREQ(e.what(), "Error while creating floppy I/O file!. Error code = -3");
    }

    FloppyIO f(image.c_str(), F_THROW | F_SYNC_WAIT);
    f.sync_timeout = 1;
    try {
        f.send("x");
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        std::string first = e.what();
        EXPECT_EQ(first, "Timed-out while waiting for sync!. Error code = -2");
        // A second what() must give the same text, so the code suffix may not pile up from call to
        // call. err_message stays without the suffix.
        EXPECT_EQ(std::string(e.what()), first);
        EXPECT_EQ(e.err_message, "Timed-out while waiting for sync!");
    }
    // Throwing does not replace the recorded state: the object still holds the error code after
    // the exception is caught.
    EXPECT_EQ(f.error_code, -2);

    FloppyIOException none;
    EXPECT_EQ(none.err_code, 0);
    EXPECT_STREQ(none.what(), ". Error code = 0");
}

}  // namespace
