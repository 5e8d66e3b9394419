// VBOX_VM: hypervisor detection, VirtualBox's per-user home and the tool's
// version, and comparisons with that version.

#include "guestrun/vbox_vm.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "guestrun/guestrun_log.h"
#include "guestrun/vbox_output.h"
#include "lib/filesys.h"
#include "runtime/app_init_data.h"
#include "runtime/quern_api.h"

namespace {

// A version is major.minor.release.
const int VERSION_FIELDS = 3;

// Compares the three numbers `version` starts with to major.minor.release,
// field by field: `order` is negative, 0 or positive as the version is
// older, the same or newer. False, `order` untouched, when the text does not
// start with three numbers.
bool compare_version(const std::string& version, int major, int minor, int release, int& order) {
    int vmajor = 0, vminor = 0, vrelease = 0;
    if (sscanf(version.c_str(), "%d.%d.%d", &vmajor, &vminor, &vrelease) != 3) return false;
    if (vmajor != major) {
        order = vmajor > major ? 1 : -1;
    } else if (vminor != minor) {
        order = vminor > minor ? 1 : -1;
    } else {
        order = vrelease == release ? 0 : (vrelease > release ? 1 : -1);
    }
    return true;
}

// True when `line` begins with three dot-separated numbers.
bool starts_with_version_numbers(const std::string& line) {
    size_t pos = 0;
    for (int field = 0; field < VERSION_FIELDS; ++field) {
        if (field > 0) {
            if (pos >= line.size() || line[pos] != '.') return false;
            ++pos;
        }
        size_t digits = pos;
        while (pos < line.size() && isdigit(static_cast<unsigned char>(line[pos]))) ++pos;
        if (pos == digits) return false;
    }
    return true;
}

// The version in the answer to "--version": its last line that begins with
// three dot-separated numbers, since on Linux hosts a warning about the
// kernel module can come first. Without such a line, the whole answer
// without its line breaks, so that a failure's text is kept for the log.
std::string version_text(const std::string& output) {
    std::string version;
    for (const std::string& line : output_lines(output)) {
        if (starts_with_version_numbers(line)) version = line;
    }
    if (!version.empty()) return version;
    std::string whole;
    for (char c : output) {
        if (c != '\n' && c != '\r') whole += c;
    }
    return whole;
}

}  // namespace

int VBOX_VM::initialize() {
    APP_INIT_DATA aid;
    quern_get_init_data_p(&aid);

    const char* env_home = getenv("HOME");
    const char* env_vbox_home = getenv("VBOX_USER_HOME");
    if (env_vbox_home) {
        vbox_user_home = env_vbox_home;
    } else if (env_home) {
        vbox_user_home = std::string(env_home) + "/.VirtualBox";
    }

    if (aid.using_sandbox || !env_home) {
        vbox_user_home = std::string(aid.project_dir) + "/../virtualbox";
        if (!is_dir(vbox_user_home.c_str())) {
            int retval = quern_mkdir(vbox_user_home.c_str());
            if (retval) {
                log_msg("quern_mkdir(%s) failed: %d\n", vbox_user_home.c_str(), retval);
            }
        }
        if (setenv("VBOX_USER_HOME", vbox_user_home.c_str(), 1) != 0) {
            log_msg("Failed to modify the VBOX_USER_HOME path.\n");
        }
    }

    std::string command = "--version ";
    std::string output;
    int retval = vbm_popen(command, output, "version check", /*log_error=*/true, /*retry_failures=*/true,
                           VBM_DEFAULT_TIMEOUT, /*log_trace=*/true);

    vbox_version = version_text(output);
    return retval;
}

bool VBOX_VM::is_virtualbox_version_newer(int major, int minor, int release) {
    int order = 0;
    return compare_version(vbox_version, major, minor, release, order) && order > 0;
}

bool VBOX_VM::is_virtualbox_version_older(int major, int minor, int release) {
    int order = 0;
    return compare_version(vbox_version, major, minor, release, order) && order < 0;
}
