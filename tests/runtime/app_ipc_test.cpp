// Mailbox handshake of one channel and the wrapper's reset.
#include "runtime/app_ipc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class MsgChannelTest : public ::testing::Test {
protected:
    // The channel has no value until it is zeroed; a zero flag is what marks it as empty, so each
    // test starts with nothing to read.
    void SetUp() override { memset(&channel, 0, sizeof(channel)); }
    MSG_CHANNEL channel;
};

TEST_F(MsgChannelTest, EmptyChannelLeavesBufferAlone) {
    // get_msg is given no length, so the buffer must have room for the longest text a channel can
    // deliver.
    char buf[MSG_CHANNEL_SIZE] = "untouched";
    EXPECT_FALSE(channel.get_msg(buf));
    EXPECT_STREQ("untouched", buf);
    EXPECT_FALSE(channel.has_msg());
}

// Follows the flag through a full cycle: sending sets it, a second send is refused while it is
// set, reading clears it, and then the channel accepts the next message.
TEST_F(MsgChannelTest, OneMessageAtATime) {
    EXPECT_TRUE(channel.send_msg("<suspend/>"));
    EXPECT_TRUE(channel.has_msg());
    EXPECT_FALSE(channel.send_msg("<resume/>"));

    char buf[MSG_CHANNEL_SIZE];
    ASSERT_TRUE(channel.get_msg(buf));
    EXPECT_STREQ("<suspend/>", buf);
    EXPECT_FALSE(channel.has_msg());
    EXPECT_FALSE(channel.get_msg(buf));

    EXPECT_TRUE(channel.send_msg("<resume/>"));
    ASSERT_TRUE(channel.get_msg(buf));
    EXPECT_STREQ("<resume/>", buf);
}

TEST_F(MsgChannelTest, OverwriteReplacesUnreadMessage) {
    channel.send_msg("first");
    // Unlike send_msg, this does not wait for the flag to clear; the unread message is lost
    // without notice to its sender.
    channel.send_msg_overwrite("second");
    char buf[MSG_CHANNEL_SIZE];
    ASSERT_TRUE(channel.get_msg(buf));
    EXPECT_STREQ("second", buf);
}

TEST_F(MsgChannelTest, LongMessagesAreCutToTheChannel) {
    std::string long_msg(1500, 'x');
    // Cutting counts as success, so the sender is not told that part of its text was dropped.
    ASSERT_TRUE(channel.send_msg(long_msg.c_str()));
    char buf[MSG_CHANNEL_SIZE];
    // With no zero bytes in the buffer beforehand, a terminator that get_msg failed to write would
    // show up as extra characters.
    memset(buf, 'y', sizeof(buf));
    ASSERT_TRUE(channel.get_msg(buf));
    EXPECT_EQ(std::string(MSG_CHANNEL_MAX_TEXT, 'x'), buf);

    channel.send_msg_overwrite(long_msg.c_str());
    ASSERT_TRUE(channel.get_msg(buf));
    EXPECT_EQ(static_cast<size_t>(MSG_CHANNEL_MAX_TEXT), strlen(buf));
}

// A peer that fills the whole text area without a terminator must not make
// the reader run past the channel.
TEST(MsgChannelPeerTest, UnterminatedTextIsReadWithinTheChannel) {
    struct {
        MSG_CHANNEL channel;
        char after[16];
    } mem;
    // Nonzero bytes behind the channel make an overrun visible: the text read would go on with
    // these letters.
    memset(mem.after, 'A', sizeof(mem.after));
    mem.channel.present = 1;
    // Fills the terminator's place too, so the reader has to limit the length by itself.
    memset(mem.channel.text, 'z', sizeof(mem.channel.text));
    char buf[MSG_CHANNEL_SIZE];
    ASSERT_TRUE(mem.channel.get_msg(buf));
    EXPECT_EQ(std::string(MSG_CHANNEL_MAX_TEXT, 'z'), buf);
}

TEST(MsgChannelPeerTest, AnyNonZeroFlagCountsAsPresent) {
    MSG_CHANNEL channel;
    memset(&channel, 0, sizeof(channel));
    // Sets the fields directly, as a peer writing to the shared memory would, because send_msg
    // cannot produce a flag of 7.
    strcpy(channel.text, "<quit/>");
    channel.present = 7;
    EXPECT_FALSE(channel.send_msg("other"));
    char buf[MSG_CHANNEL_SIZE];
    ASSERT_TRUE(channel.get_msg(buf));
    EXPECT_STREQ("<quit/>", buf);
    EXPECT_EQ(0, channel.present);
}

TEST(AppClientShmTest, ResetEmptiesEveryChannel) {
    SHARED_SEGMENT seg;
    // Starting from all ones means that texts as well as flags must be cleared to pass the byte
    // loop below.
    memset(&seg, 0xff, sizeof(seg));
    APP_CLIENT_SHM shm;
    EXPECT_EQ(nullptr, shm.segment);
    shm.reset_msgs();  // no segment: nothing happens
    // The wrapper only borrows this segment, which is a local variable here.
    shm.segment = &seg;
    shm.reset_msgs();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&seg);
    for (int i = 0; i < SHARED_SEGMENT_SIZE; i++) ASSERT_EQ(0, bytes[i]) << "byte " << i;
}

// Each named channel sits at its fixed offset: a message sent on one is
// seen at that offset of the raw segment and nowhere else.
TEST(AppClientShmTest, ChannelsAreAtTheirWireOffsets) {
    struct Case {
        // A pointer to member lets one loop reach each named channel through the same expression.
        MSG_CHANNEL SHARED_SEGMENT::*channel;
        int offset;
    };
    const Case cases[] = {
        {&SHARED_SEGMENT::control_request, 0}, {&SHARED_SEGMENT::graphics_info, 3072},
        {&SHARED_SEGMENT::heartbeat, 4096},    {&SHARED_SEGMENT::app_status, 5120},
        {&SHARED_SEGMENT::trickle_up, 6144},   {&SHARED_SEGMENT::trickle_down, 7168},
    };
    for (const Case& c : cases) {
        unsigned char raw[SHARED_SEGMENT_SIZE] = {};
        SHARED_SEGMENT* seg = reinterpret_cast<SHARED_SEGMENT*>(raw);
        ASSERT_TRUE((seg->*c.channel).send_msg("hi"));
        EXPECT_EQ(1, raw[c.offset]) << c.offset;
        // Compares three bytes, "hi" and its terminator. For app_status the flag is at 5120, the
        // letters at 5121 and 5122, and the zero at 5123.
        EXPECT_EQ(0, memcmp(raw + c.offset + 1, "hi", 3)) << c.offset;
        int nonzero = 0;
        for (unsigned char b : raw) nonzero += b != 0;
        // The flag and two letters are the only nonzero bytes, so a stray write elsewhere in the
        // segment raises the count.
        EXPECT_EQ(3, nonzero) << c.offset;
    }
}

}  // namespace
