// Text values into the records' fixed-size fields.
//
// XML_PARSER::parse_str refuses a value that does not fit the buffer it is
// given. The records here keep texts in fixed-size arrays but must not lose
// a long value (a long processor feature list still has to be searched for
// the virtualization flags), so a value is read into a scratch area of the
// parser's own item size and cut to fit the field. Values longer than any
// parser item are refused, as parse_str refuses them. Any thread, on its
// own parser.
#ifndef QUERN_RUNTIME_PARSE_FIELD_H
#define QUERN_RUNTIME_PARSE_FIELD_H

#include <cstddef>
#include <cstring>

#include "lib/xml_parser.h"

// Largest value a parser item can carry, terminating NUL included.
constexpr int PARSE_FIELD_SCRATCH = sizeof(XML_PARSER::current_tag);

// parse_str of element `name` into `field`, cut to N - 1 bytes. True when
// the element was consumed; `field` is written only then.
template <size_t N>
bool parse_field(XML_PARSER& xp, const char* name, char (&field)[N]) {
    static_assert(N > 0 && N <= static_cast<size_t>(PARSE_FIELD_SCRATCH), "field size");
    char scratch[PARSE_FIELD_SCRATCH];
    if (!xp.parse_str(name, scratch, sizeof(scratch))) return false;
    size_t len = strnlen(scratch, N - 1);
    memcpy(field, scratch, len);
    field[len] = 0;
    return true;
}

#endif
