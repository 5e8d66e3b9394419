// XML_PARSER over arbitrary bytes, driven the way the record readers drive
// it: parse_start, then next_item with every typed operation,
// skip_unexpected and copy_element on the tags it hands out. Each input is
// read twice: through a stdio stream over the bytes (NULs included), as the
// program reads its files, and from memory over a NUL-terminated copy.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/miofile.h"
#include "lib/xml_parser.h"

namespace {

// Caps the reader loop on large inputs; every next_item call consumes input
// or reports the end, so the loop ends anyway.
constexpr int MAX_ITEMS = 100000;

// Value buffer sizes for parse_str: tiny, typical, and one above the
// parser's stack buffer so that its heap path runs too.
constexpr int STR_LENS[] = {1, 2, 8, 64, 256, 1024, 5000};

void drive(MIOFILE& mf, unsigned selector) {
    XML_PARSER xp(&mf);
    // Readers reject a document whose root is wrong; going on regardless
    // reaches more of the parser.
    xp.parse_start("app_init_data");
    char attr[64];
    for (int i = 0; i < MAX_ITEMS; ++i) {
        bool with_attr = (i + selector) & 1;
        if (xp.next_item(with_attr ? attr : nullptr, with_attr ? static_cast<int>(sizeof(attr)) : 0)) return;
        if (!xp.current_is_tag) continue;
        if (xp.tag_is("/app_init_data")) continue;
        // The operations match the element the parser just opened.
        char name[256];
        snprintf(name, sizeof(name), "%s", xp.current_tag);
        unsigned pick = static_cast<unsigned>(strlen(name)) + selector + i;
        switch (pick % 10) {
            case 0: {
                int v;
                xp.parse_int(name, v);
                break;
            }
            case 1: {
                double v;
                xp.parse_double(name, v);
                break;
            }
            case 2: {
                unsigned long v;
                xp.parse_ulong(name, v);
                break;
            }
            case 3: {
                unsigned long long v;
                xp.parse_ulonglong(name, v);
                break;
            }
            case 4: {
                bool v;
                xp.parse_bool(name, v);
                break;
            }
            case 5: {
                int len = STR_LENS[(pick / 10) % (sizeof(STR_LENS) / sizeof(STR_LENS[0]))];
                std::vector<char> buf(len);
                if (xp.parse_str(name, buf.data(), len) && strlen(buf.data()) >= static_cast<size_t>(len)) {
                    __builtin_trap();
                }
                break;
            }
            case 6: {
                std::string v;
                xp.parse_string(name, v);
                break;
            }
            case 7: {
                // A reader's fall-through: whatever did not match is skipped.
                int v;
                if (!xp.parse_int("no_such_element", v)) xp.skip_unexpected(name, false, "fuzz");
                break;
            }
            case 8: {
                std::string out;
                xp.copy_element(out);
                break;
            }
            default:
                // Reported and otherwise ignored: the children arrive as items.
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned selector = size ? data[size - 1] : 0;
    if (size) {
        FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
        if (f) {
            MIOFILE mf;
            mf.init_file(f);
            drive(mf, selector);
            fclose(f);
        }
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    MIOFILE mm;
    mm.init_buf_read(text.c_str());
    drive(mm, selector);
    return 0;
}
