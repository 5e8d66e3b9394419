// The release text of the VBoxManage stand-in: the parts every
// release-dependent answer is read from.
#include "standins/vboxmanage/version.h"

#include <gtest/gtest.h>

using namespace vbox;

// Real --version texts (tests/data/vbox-samples/version_*.txt) and the
// parts they give; a text without three numbers is not a release.
TEST(ReleaseTest, VersionTextsSplitIntoTheirParts) {
    const struct {
        const char* text;
        const char* version;
        const char* base;
        const char* revision;
        int number;
    } cases[] = {
        {"4.1.24r82872", "4.1.24", "4.1.24", "82872", 40124},
        {"6.1.10_Ubuntur138449", "6.1.10_Ubuntu", "6.1.10", "138449", 60110},
        {"7.0.6_Ubuntur155176", "7.0.6_Ubuntu", "7.0.6", "155176", 70006},
        {"7.2.4", "7.2.4", "7.2.4", "", 70204},
        {"5.0.100r1", "5.0.100", "5.0.100", "1", 50099},
        {"6.1.0_rc1", "6.1.0_rc1", "6.1.0", "", 60100},
    };
    for (const auto& k : cases) {
        RELEASE r;
        ASSERT_TRUE(parse_release(k.text, r)) << k.text;
        EXPECT_EQ(r.text, k.text);
        EXPECT_EQ(r.version, k.version) << k.text;
        EXPECT_EQ(r.base, k.base) << k.text;
        EXPECT_EQ(r.revision, k.revision) << k.text;
        EXPECT_EQ(r.number, k.number) << k.text;
    }
    RELEASE r;
    for (const char* bad : {"", "seven", "7.0", "-1.2.3", "WARNING: The vboxdrv kernel module is not loaded."}) {
        EXPECT_FALSE(parse_release(bad, r)) << bad;
    }
}

TEST(ReleaseTest, ProductNameLosesVmFrom71) {
    RELEASE r;
    ASSERT_TRUE(parse_release("7.0.99r1", r));
    EXPECT_EQ(extpack_name(r), "Oracle VM VirtualBox Extension Pack");
    ASSERT_TRUE(parse_release("7.1.0r1", r));
    EXPECT_EQ(extpack_name(r), "Oracle VirtualBox Extension Pack");
}
