// --version: the release the stand-in presents itself as.
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/version.h"

namespace vbox {

void cmd_version(INVOCATION& c) {
    if (const FAULT_RULE* r = c.faults.find("version")) {
        c.out += r->opt("text") + "\n";
        c.injected = true;
        return;
    }
    c.out += standin_release().text + "\n";
}

}  // namespace vbox
