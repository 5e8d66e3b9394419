// The VirtualBox release the stand-in presents itself as.
//
// The release is what `--version` prints, "7.0.20r163906" unless the
// environment variable VBOX_STANDIN_VERSION names another one in the same
// form ("4.3.28r100309", "6.1.10_Ubuntur138449"). Where real VirtualBox
// answers differently from one release to another (option names, state
// names, the extension pack's name, output shapes), the stand-in answers as
// this release does. A VM process inherits the variable from the startvm
// that spawned it.
//
// The fault rule "version text=..." replaces only what --version prints,
// not the release the answers follow.
//
// Read once per process; any thread after the first call.
#ifndef STANDINS_VBOXMANAGE_VERSION_H
#define STANDINS_VBOXMANAGE_VERSION_H

#include <string>

namespace vbox {

// A release as one comparable number: major * 10000 + minor * 100 + build,
// so 7.0.20 is 70020. Builds above 99 are capped at 99.
constexpr int version_number(int major, int minor, int build) {
    return major * 10000 + minor * 100 + (build > 99 ? 99 : build);
}

// The releases at which an answer of real VirtualBox changed.
const int V4_3 = version_number(4, 3, 0);  // storagectl --portcount replaces --sataportcount
const int V5_0 = version_number(5, 0, 0);  // "...Wrap" components; onlinesnapshotting
const int V6_0 = version_number(6, 0, 0);  // relative shared folder paths taken from the working directory
const int V6_1 = version_number(6, 1, 0);  // e1000#0 statistics names
const int V7_0 = version_number(7, 0, 0);  // aborted-saved; the crypto module in list extpacks
const int V7_1 = version_number(7, 1, 0);  // "Oracle VirtualBox" without "VM"
const int V7_2 = version_number(7, 2, 0);  // "VMMDev: " before guest log lines; extpack listing of 7.2.4
const int V7_2_6 = version_number(7, 2, 6);  // the VRDP server in the base package: no VRDE module in the pack

struct RELEASE {
    std::string text;      // as --version prints it: "6.1.10_Ubuntur138449"
    std::string version;   // before the revision: "6.1.10_Ubuntu"
    std::string base;      // the three numbers only: "6.1.10"
    std::string revision;  // "138449"; empty when the text has none
    int number = 0;        // version_number() of the three numbers

    bool at_least(int n) const { return number >= n; }
};

// The release used when VBOX_STANDIN_VERSION is not set.
extern const char* const DEFAULT_RELEASE;

// Reads `text` as a release. False when it does not begin with three
// numbers separated by dots.
bool parse_release(const std::string& text, RELEASE& r);

// The release of this process: VBOX_STANDIN_VERSION when it is set and
// readable, else DEFAULT_RELEASE. `problem` (when not null) receives a
// line to warn with when the variable is set but not readable.
const RELEASE& standin_release(std::string* problem = nullptr);

// "Oracle VM VirtualBox", or "Oracle VirtualBox" from 7.1 on, as the product
// and the extension pack are named.
std::string product_name(const RELEASE& r);
// The name of Oracle's extension pack: the product's name and "Extension Pack".
std::string extpack_name(const RELEASE& r);

}  // namespace vbox

#endif
