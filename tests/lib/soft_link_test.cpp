// Soft-link files and their resolution.
#include "lib/soft_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "tests/lib/scratch_dir.h"

namespace {

TEST(SoftLink, ResolveFilename) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // Each file is a different input for the resolver: a tag on the first line is followed, while
    // a file without one resolves to its own name.
    dir.write("logical", "<soft_link>../../projects/p/f</soft_link>\n");
    // Three rules in one: blanks inside the tag are trimmed, &amp; is decoded, and the second line
    // is ignored.
    dir.write("spaced", "<soft_link>  ../a&amp;b  </soft_link>\nsecond line\n");
    dir.write("data", "ordinary contents\n");
    dir.write("late_tag", "first line\n<soft_link>x</soft_link>\n");
    // The link leads to a file that does hold a tag, so getting the link's own name back shows
    // that its target was not read.
    ASSERT_EQ(symlink((dir / "logical").c_str(), (dir / "link").c_str()), 0);
    struct Case {
        std::string name;
        std::string want;
    };
    const Case cases[] = {
        {dir / "logical", "../../projects/p/f"}, {dir / "spaced", "../a&b"},   {dir / "data", dir / "data"},
        {dir / "late_tag", dir / "late_tag"},                                   // only the first line counts
        {dir / "missing", dir / "missing"},      {dir / "link", dir / "link"},  // a link is used unchanged
    };
    for (const Case& c : cases) {
        // The preset text exposes a call that returns 0 without writing its result.
        char out[QUERN_MAXPATHLEN] = "stale";
        EXPECT_EQ(quern_resolve_filename(c.name.c_str(), out, sizeof(out)), 0);
        EXPECT_EQ(std::string(out), c.want) << c.name;
        std::string s = "stale";
        EXPECT_EQ(quern_resolve_filename_s(c.name.c_str(), s), 0);
        EXPECT_EQ(s, c.want) << c.name;
    }
    // Six bytes hold five characters and the NUL, so the path is cut to "../.." and the call still
    // returns 0.
    char small[6];
    EXPECT_EQ(quern_resolve_filename((dir / "logical").c_str(), small, sizeof(small)), 0);
    EXPECT_STREQ(small, "../..");

    char out[16];
    std::string s;
    EXPECT_EQ(quern_resolve_filename(nullptr, out, sizeof(out)), ERR_NULL);
    EXPECT_EQ(quern_resolve_filename_s(nullptr, s), ERR_NULL);
}

}  // namespace
