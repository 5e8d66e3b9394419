// What the subcommands share; see command_util.h.
#include "standins/vboxmanage/command_util.h"

#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace vbox {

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

bool need_args(INVOCATION& c, size_t n, const char* usage) {
    if (c.args.size() >= n) return true;
    return refuse(c, std::string("Not enough parameters. Usage: VBoxManage ") + usage);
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
    std::vector<std::string> gone;
    for (const REGISTERED_MACHINE& rm : reg.machines) {
        if (rm.name == name && !file_exists(rm.cfg)) gone.push_back(rm.uuid);
    }
    for (const std::string& u : gone) reg.remove_machine(u);
}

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
