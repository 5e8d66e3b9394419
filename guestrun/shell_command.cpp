// Escaping for command lines run through /bin/sh; see shell_command.h.

#include "guestrun/shell_command.h"

#include <cstring>

namespace {

bool is_plain_word_char(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return c != '\0' && strchr("._-:+=,@%/", c) != nullptr;
}

}  // namespace

std::string shell_escape_in_double_quotes(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '$' || c == '`' || c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string shell_escape_word(const std::string& value) {
    bool plain = !value.empty();
    for (char c : value) {
        if (!is_plain_word_char(c)) {
            plain = false;
            break;
        }
    }
    if (plain) return value;
    // Inside single quotes nothing is special; a single quote itself ends
    // the quoted run, is given escaped, and a new run begins.
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string shell_command(const char* format, std::initializer_list<std::string> values) {
    std::string out;
    const std::string* next = values.begin();
    bool in_quotes = false;
    for (const char* p = format; *p; ++p) {
        if (p[0] == '{' && p[1] == '}') {
            if (next != values.end()) {
                out += in_quotes ? shell_escape_in_double_quotes(*next) : shell_escape_word(*next);
                ++next;
            }
            ++p;
            continue;
        }
        if (*p == '"') in_quotes = !in_quotes;
        out += *p;
    }
    return out;
}
