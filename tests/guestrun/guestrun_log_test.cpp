// The supervisor's log prefix and the client-version comparison.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "guestrun/guestrun_log.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

namespace {

TEST(GuestrunLogTest, PrefixIsLocalTimeAndPid) {
    char buf[GUESTRUN_MSG_PREFIX_LEN];
    ASSERT_EQ(buf, guestrun_msg_prefix(buf, sizeof(buf)));
    std::string prefix = buf;
    EXPECT_EQ(prefix.size(), fake_vbox::prefix_length_at(prefix, 0)) << prefix;
    EXPECT_NE(std::string::npos, prefix.find(" (" + std::to_string(getpid()) + "):"));
}

TEST(GuestrunLogTest, PrefixIsCutToTheBuffer) {
    char buf[12];
    memset(buf, 'x', sizeof(buf));
    guestrun_msg_prefix(buf, sizeof(buf));
    EXPECT_EQ(11u, strlen(buf));
    char full[GUESTRUN_MSG_PREFIX_LEN];
    guestrun_msg_prefix(full, sizeof(full));
    EXPECT_EQ(0, strncmp(full, buf, 4));  // the year
}

TEST(GuestrunLogTest, ClientVersionNewer) {
    struct Case {
        int major, minor, release;
        bool newer_than_7_2_16;
    };
    const Case cases[] = {
        {7, 2, 17, true},  {7, 3, 0, true},   {8, 0, 0, true},    {7, 2, 16, false},
        {7, 2, 15, false}, {7, 1, 99, false}, {6, 99, 99, false}, {0, 0, 0, false},
    };
    for (const Case& c : cases) {
        APP_INIT_DATA aid;
        aid.major_version = c.major;
        aid.minor_version = c.minor;
        aid.release = c.release;
        EXPECT_EQ(c.newer_than_7_2_16, is_quern_client_version_newer(aid, 7, 2, 16))
            << c.major << "." << c.minor << "." << c.release;
    }
}

}  // namespace
