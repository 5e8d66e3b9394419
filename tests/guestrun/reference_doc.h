// The tables of the reference docs/job-file.md, read back for the tests
// that hold it to the code: the rows of a table under a heading, split into
// their cells.

#ifndef TESTS_GUESTRUN_REFERENCE_DOC_H
#define TESTS_GUESTRUN_REFERENCE_DOC_H

#include <string>
#include <vector>

#include "tests/guestrun/fakes/fake_vboxmanage.h"

namespace reference_doc {

inline const std::string PATH = std::string(QUERN_SOURCE_DIR) + "/docs/job-file.md";

inline std::string text() {
    return fake_vbox::read_text(PATH);
}

// The cells of the table rows below the heading line `heading` (exact,
// "## ..." or "### ...") up to the next heading, without the header row and
// its rule; each cell without its surrounding blanks.
inline std::vector<std::vector<std::string>> table_under(const std::string& heading) {
    std::vector<std::vector<std::string>> rows;
    bool inside = false;
    bool header_seen = false;
    for (const std::string& line : fake_vbox::split_lines(text())) {
        if (line.rfind("#", 0) == 0) {
            inside = (line == heading);
            header_seen = false;
            continue;
        }
        if (!inside || line.rfind("|", 0) != 0) continue;
        if (!header_seen) {
            header_seen = true;  // the header; the rule follows
            continue;
        }
        if (line.rfind("| ---", 0) == 0) continue;
        std::vector<std::string> cells;
        size_t start = 1;
        for (size_t bar; (bar = line.find(" |", start)) != std::string::npos; start = bar + 2) {
            std::string cell = line.substr(start, bar - start);
            size_t a = cell.find_first_not_of(' ');
            cells.push_back(a == std::string::npos ? "" : cell.substr(a));
        }
        rows.push_back(cells);
    }
    return rows;
}

// The texts between backticks in `cell`.
inline std::vector<std::string> quoted_in(const std::string& cell) {
    std::vector<std::string> out;
    for (size_t a = cell.find('`'); a != std::string::npos; a = cell.find('`', a)) {
        size_t b = cell.find('`', a + 1);
        if (b == std::string::npos) break;
        out.push_back(cell.substr(a + 1, b - a - 1));
        a = b + 1;
    }
    return out;
}

}  // namespace reference_doc

#endif
