// Resolution of soft-link files; see lib/soft_link.h.
#include "lib/soft_link.h"

#include <stdio.h>
#include <string.h>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/parse.h"
#include "lib/str_util.h"

namespace {

constexpr int SOFT_LINK_LINE = 512;  // first line of a soft-link file

// First line of the file `name` (at most SOFT_LINK_LINE-1 bytes), or an
// empty line when it cannot be opened or read. Links are left alone: the
// client creates them itself and they need no resolving.
bool read_soft_link_line(const char* name, char* line) {
    line[0] = 0;
    if (is_symlink(name)) return false;
    // A soft-link file is a small regular file; anything else at the name
    // (a FIFO would block the open) is taken as it is, unresolved.
    FILE* f = quern_fopen_regular(name);
    if (!f) return false;
    if (!fgets(line, SOFT_LINK_LINE, f)) line[0] = 0;
    fclose(f);
    return true;
}

}  // namespace

int quern_resolve_filename(const char* virtual_name, char* physical_name, int len) {
    if (!virtual_name || !physical_name) return ERR_NULL;
    if (len < 1) return ERR_INVALID_PARAM;
    copy_cut(physical_name, len, virtual_name, strlen(virtual_name));
    char line[SOFT_LINK_LINE];
    if (!read_soft_link_line(virtual_name, line)) return 0;
    parse_str(line, "<soft_link>", physical_name, len);
    return 0;
}

int quern_resolve_filename_s(const char* virtual_name, std::string& physical_name) {
    if (!virtual_name) return ERR_NULL;
    physical_name = virtual_name;
    char line[SOFT_LINK_LINE];
    if (!read_soft_link_line(virtual_name, line)) return 0;
    parse_str(line, "<soft_link>", physical_name);
    return 0;
}
