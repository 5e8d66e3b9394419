// Lines and "Key: value" values of VBoxManage's answers (vbox_output.h).

#include "guestrun/vbox_output.h"

#include <cstring>

std::vector<std::string> output_lines(const std::string& output) {
    std::vector<std::string> lines;
    // A final line feed adds no empty line, but blank lines in between are kept: "a\r\n\nb\n"
    // gives "a", "" and "b".
    for (size_t start = 0, nl; start < output.size(); start = nl + 1) {
        nl = output.find('\n', start);
        if (nl == std::string::npos) nl = output.size();
        std::string line = output.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool line_starts_with(const std::string& line, const char* prefix) {
    // compare() clamps the count to the line's length, so a line shorter than the prefix is simply
    // unequal.
    return line.compare(0, strlen(prefix), prefix) == 0;
}

std::string line_value(const std::string& line) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) return std::string();
    const char* const blanks = " \t";
    size_t begin = line.find_first_not_of(blanks, colon + 1);
    if (begin == std::string::npos) return std::string();
    // A non-blank exists at `begin`, so `end` is found and not before it: "Key:  a b " has begin
    // 6, end 8, giving "a b".
    size_t end = line.find_last_not_of(blanks);
    return line.substr(begin, end - begin + 1);
}
