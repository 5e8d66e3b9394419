// What the subcommands share; see command_util.h.
#include "standins/vboxmanage/command_util.h"

#include <ctype.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "standins/vboxmanage/commands.h"

namespace vbox {

// The empty check comes first because strtol leaves end on the terminating NUL for "" too, which
// would pass as 0. Leading blanks and a sign are accepted, so "-1" parses and range checks are
// left to the caller. v is written even when the answer is false: "12x" leaves 12 in it.
bool parse_int(const std::string& s, long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = strtol(s.c_str(), &end, 10);
    return *end == '\0';
}

bool is_on_off(const std::string& s) {
    return s == "on" || s == "off";
}

bool one_of(const std::string& s, std::initializer_list<const char*> words) {
    for (const char* w : words) {
        if (s == w) return true;
    }
    return false;
}

// Joins without tidying: "../a.vdi" called from /home/u becomes "/home/u/../a.vdi". An empty path
// stays empty, which storageattach relies on for an empty drive, and a relative path comes back
// unchanged if getcwd fails.
std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

bool storable(INVOCATION& c, const std::string& what, const std::string& value) {
    if (value.find_first_of("|\n") == std::string::npos) return true;
    return refuse(c, "Invalid character in " + what + " '" + value + "'");
}

bool need_args(INVOCATION& c, size_t n) {
    if (c.args.size() >= n) return true;
    return refuse(c, "Not enough parameters");
}

// True when the usage text of `command` shows `option` as a word of its own.
static bool usage_shows(const std::string& command, const std::string& option) {
    const COMMAND_ENTRY* e = find_command(command);
    // Commands such as --version have no usage function, so the pointer must be tested before the
    // call below.
    if (!e || !e->syntax || option.empty()) return false;
    std::string text = e->syntax();
    auto is_name_char = [](char ch) { return isalnum(static_cast<unsigned char>(ch)) || ch == '-'; };
    // A hit inside a longer word does not end the search; it resumes one character on. With
    // "--port" against "--portcount <1-30>", the hit is followed by 'c', a name character, so it
    // does not count, while "[--port <number>]" has '[' and a blank around it and does.
    for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
        bool starts = at == 0 || !is_name_char(text[at - 1]);
        size_t end = at + option.size();
        bool ends = end == text.size() || !is_name_char(text[end]);
        if (starts && ends) return true;
    }
    return false;
}

bool bad_word(INVOCATION& c, const std::string& word, bool has_value) {
    // A lone "-" fails the size test here and below, and so ends as an invalid parameter. As the
    // usage text follows the release, storagectl's --sataportcount is an unknown option wherever
    // --portcount has replaced it.
    if (word.size() > 1 && word[0] == '-' && usage_shows(c.command, word)) {
        return refuse(c, has_value ? "Invalid value for " + word : word + ": missing argument");
    }
    if (word.size() > 1 && word[0] == '-') return refuse(c, "Unknown option: " + word);
    return refuse(c, "Invalid parameter '" + word + "'");
}

// Column of the first line of a usage text.
static const size_t SYNTAX_COLUMN = 28;

std::string syntax_text(const char* command, const std::vector<std::string>& lines) {
    std::string head = std::string("VBoxManage ") + command;
    // "VBoxManage storagectl" has 21 characters and gets 7 blanks. The size test keeps resize from
    // cutting off a longer head.
    if (head.size() < SYNTAX_COLUMN) head.resize(SYNTAX_COLUMN, ' ');
    std::string out;
    for (const std::string& line : lines) {
        out += (out.empty() ? head : std::string(SYNTAX_COLUMN, ' ')) + line + "\n";
    }
    return out;
}

bool refuse(INVOCATION& c, const std::string& message) {
    report_syntax(c, message);
    return false;
}

bool fail(INVOCATION& c, unsigned code, const std::string& message, const char* component, const char* iface) {
    report_error(c, code, message, component, iface);
    return false;
}

void forget_inaccessible(REGISTRY& reg, const std::string& name) {
    // UUIDs are gathered first and removed afterwards, so that the loop never walks reg.machines
    // while entries are being taken out of it.
    std::vector<std::string> gone;
    for (const REGISTERED_MACHINE& rm : reg.machines) {
        if (rm.name == name && !file_exists(rm.cfg)) gone.push_back(rm.uuid);
    }
    for (const std::string& u : gone) reg.remove_machine(u);
}

// Everything but the two removable types counts as a disk, including an empty type, so callers
// settle the type beforehand.
std::string medium_kind(const std::string& attach_type) {
    if (attach_type == "dvddrive") return "dvd";
    if (attach_type == "fdd") return "floppy";
    return "disk";
}

void not_found_machine(INVOCATION& c, const std::string& key) {
    report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a registered machine named '" + key + "'",
                 "VirtualBoxWrap", "IVirtualBox");
}

}  // namespace vbox
