// Element dispatch for the record parsers.
//
// A record's reader knows up to a few dozen element names. Trying one parse
// operation after another costs a string comparison per known name for every
// item of the file; FIELD_TABLE instead maps an element name to the one
// operation for it, found by binary search. Element names are unique within
// a record, so this reads exactly what the chain of attempts would.
//
// A table is built once (as a function-local static) and read-only after
// that: any thread may use it, each on its own parser and record.
#ifndef QUERN_RUNTIME_FIELD_TABLE_H
#define QUERN_RUNTIME_FIELD_TABLE_H

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "lib/xml_parser.h"
#include "runtime/parse_field.h"

// `R` is the record (or a context holding it) the operations write into.
template <typename R>
class FIELD_TABLE {
public:
    // Consumes the current element into `r`; false when the value was
    // refused (the parse operation did not match).
    using Parse = bool (*)(XML_PARSER& xp, R& r);
    struct ENTRY {
        const char* name;
        Parse parse;
    };

    FIELD_TABLE(std::initializer_list<ENTRY> entries) {
        for (const ENTRY& e : entries) entries_.push_back({e.name, strlen(e.name), e.parse});
        std::sort(entries_.begin(), entries_.end(),
                  [](const SLOT& a, const SLOT& b) { return compare(a, b.name, b.len) < 0; });
    }

    // Runs the operation for the current tag; a self-closing tag's trailing
    // "/" is ignored for the lookup (the text and boolean operations accept
    // that form). False when the tag names no entry or its value was refused.
    bool parse(XML_PARSER& xp, R& r) const {
        if (!xp.current_is_tag) return false;
        const char* tag = xp.current_tag;
        size_t len = strlen(tag);
        if (len > 1 && tag[len - 1] == '/') len--;
        auto it = std::lower_bound(entries_.begin(), entries_.end(), 0,
                                   [tag, len](const SLOT& e, int) { return compare(e, tag, len) < 0; });
        if (it != entries_.end() && compare(*it, tag, len) == 0) return it->parse(xp, r);
        return false;
    }

private:
    struct SLOT {
        const char* name;
        size_t len;
        Parse parse;
    };

    // Orders names by length first, then bytes: most probes then settle on
    // a length comparison without touching the text.
    static int compare(const SLOT& e, const char* key, size_t len) {
        if (e.len != len) return e.len < len ? -1 : 1;
        return memcmp(e.name, key, len);
    }

    std::vector<SLOT> entries_;  // sorted by compare()
};

// Entries whose element name is the field's name.
#define FIELD_INT(R, f)                                                  \
    {                                                                    \
#f, [](XML_PARSER & xp, R & r) { return xp.parse_int(#f, r.f); } \
    }
#define FIELD_DOUBLE(R, f)                                                  \
    {                                                                       \
#f, [](XML_PARSER & xp, R & r) { return xp.parse_double(#f, r.f); } \
    }
#define FIELD_BOOL(R, f)                                                  \
    {                                                                     \
#f, [](XML_PARSER & xp, R & r) { return xp.parse_bool(#f, r.f); } \
    }
#define FIELD_ULL(R, f)                                                        \
    {                                                                          \
#f, [](XML_PARSER & xp, R & r) { return xp.parse_ulonglong(#f, r.f); } \
    }
#define FIELD_TEXT(R, f)                                                    \
    {                                                                       \
#f, [](XML_PARSER & xp, R & r) { return parse_field(xp, #f, r.f); } \
    }

#endif
