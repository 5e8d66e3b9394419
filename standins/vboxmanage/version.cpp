// The release the stand-in presents itself as; see version.h.
#include "standins/vboxmanage/version.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

namespace vbox {

const char* const DEFAULT_RELEASE = "7.0.20r163906";

// The environment variable that names the release.
static const char* const RELEASE_VARIABLE = "VBOX_STANDIN_VERSION";

bool parse_release(const std::string& text, RELEASE& r) {
    int major, minor, build, used = 0;
    // The %n count is not part of sscanf's result, so 3 means all three numbers were read; for
    // "7.0.20r163906" `used` becomes 6.
    if (sscanf(text.c_str(), "%d.%d.%d%n", &major, &minor, &build, &used) != 3 || major < 0 || minor < 0 || build < 0) {
        return false;
    }
    // Written only once the numbers have parsed, so a false return leaves the caller's release as
    // it was.
    r = RELEASE();
    r.text = text;
    r.base = text.substr(0, used);
    r.number = version_number(major, minor, build);
    // The revision is the digits after the last 'r', when they end the text.
    size_t at = text.rfind('r');
    // In "6.1.10_Ubuntur138449" the last 'r' is at 13, past the base's 6 characters. Without an
    // 'r', `digits` is false and stops the loop before it indexes.
    bool digits = at != std::string::npos && at >= static_cast<size_t>(used) && at + 1 < text.size();
    for (size_t i = at + 1; digits && i < text.size(); i++) digits = isdigit(static_cast<unsigned char>(text[i]));
    r.version = digits ? text.substr(0, at) : text;
    r.revision = digits ? text.substr(at + 1) : "";
    return true;
}

const RELEASE& standin_release(std::string* problem) {
    static RELEASE release;
    static std::string warning;
    static bool read = false;
    if (!read) {
        read = true;
        const char* wanted = getenv(RELEASE_VARIABLE);
        if (wanted && *wanted && !parse_release(wanted, release)) {
            warning = std::string(RELEASE_VARIABLE) + " '" + wanted + "' is not a release such as " + DEFAULT_RELEASE +
                      "; answering as " + DEFAULT_RELEASE;
        }
        // Still 0 when the variable is unset, empty or rejected.
        if (release.number == 0) parse_release(DEFAULT_RELEASE, release);
    }
    // The warning is kept, so later calls receive it too; an empty one overwrites the caller's
    // text.
    if (problem) *problem = warning;
    return release;
}

// 7.0.20 is 70020, below 70100, so it keeps the "VM".
std::string product_name(const RELEASE& r) {
    return r.at_least(V7_1) ? "Oracle VirtualBox" : "Oracle VM VirtualBox";
}

std::string extpack_name(const RELEASE& r) {
    return product_name(r) + " Extension Pack";
}

}  // namespace vbox
