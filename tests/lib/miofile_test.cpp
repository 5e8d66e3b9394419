#include "lib/miofile.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "lib/mfile.h"

namespace {

// All lines that fgets yields from a memory text with the given buffer size.
std::vector<std::string> memory_lines(const char* text, int size) {
    MIOFILE mf;
    mf.init_buf_read(text);
    std::vector<std::string> lines;
    std::vector<char> buf(static_cast<size_t>(size) + 1, '#');
    while (mf.fgets(buf.data(), size)) lines.push_back(buf.data());
    return lines;
}

TEST(MiofileMemoryRead, FgetsCases) {
    struct Case {
        const char* text;
        int size;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        // A last line without newline is never returned.
        {"a\nbc", 256, {"a\n"}},
        // A long line is consumed whole; the rest of it is skipped.
        {"abcdef\nx\n", 3, {"ab", "x\n"}},
        {"", 256, {}},
        {"\n\n", 256, {"\n", "\n"}},
        // Size 1 gives empty lines but still consumes them.
        {"ab\ncd\n", 1, {"", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(memory_lines(c.text, c.size), c.lines) << c.text;
    }
}

TEST(MiofileMemoryRead, ReadCharUngetAndEof) {
    const char text[] = {'a', static_cast<char>(0xFF), 'b', 0};
    MIOFILE mf;
    mf.init_buf_read(text);
    EXPECT_TRUE(mf.eof());  // memory modes always answer true
    EXPECT_EQ(mf.read_char(), 'a');
    EXPECT_EQ(mf.read_char(), 0xFF);  // an ordinary byte, not EOF
    EXPECT_EQ(mf._ungetc(0xFF), 0xFF);
    EXPECT_EQ(mf.read_char(), 0xFF);
    EXPECT_EQ(mf.read_char(), 'b');
    EXPECT_EQ(mf.read_char(), EOF);
    EXPECT_EQ(mf.read_char(), EOF);  // does not run past the NUL
    // Pushing back EOF must not re-deliver the last byte.
    mf._ungetc(EOF);
    EXPECT_EQ(mf.read_char(), EOF);
}

TEST(MiofileMemoryWrite, PrintfAppendsAndCutsAtAreaSize) {
    char area[8];
    MIOFILE mf;
    mf.init_buf_write(area, sizeof(area));
    EXPECT_STREQ(area, "");
    mf.printf("abc");
    mf.printf("%s", "defghij");
    EXPECT_STREQ(area, "abcdefg");
    mf.printf("more");  // full: nothing fits, stays terminated
    EXPECT_STREQ(area, "abcdefg");
}

TEST(MiofileFile, ReadsAndWritesThroughStdio) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    MIOFILE out;
    out.init_file(f);
    EXPECT_EQ(out.printf("<x>%d</x>\nlast", 7), 13);
    rewind(f);

    MIOFILE in;
    in.init_file(f);
    EXPECT_FALSE(in.eof());
    char buf[64];
    ASSERT_NE(in.fgets(buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "<x>7</x>\n");
    EXPECT_EQ(in.read_char(), 'l');
    EXPECT_EQ(in._ungetc('l'), 'l');
    // stdio, unlike memory, returns a last line without newline.
    ASSERT_NE(in.fgets(buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "last");
    EXPECT_EQ(in.read_char(), EOF);
    EXPECT_TRUE(in.eof());
    fclose(f);
}

TEST(MiofileMfile, OutputPrefersMfileOverFile) {
    MFILE m;
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    MIOFILE mf;
    mf.init_mfile(&m);
    mf.init_file(f);
    EXPECT_EQ(mf.printf("%s=%d\n", "n", 5), 4);
    EXPECT_EQ(std::string(m.data, m.len), "n=5\n");
    EXPECT_EQ(ftell(f), 0);
    fclose(f);
}

}  // namespace
