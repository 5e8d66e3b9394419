// VBOX_VM: the record itself, its construction and end, the slot
// directory and the choice of the job's machine.

#include "guestrun/vbox_vm.h"

#include <string>

#include "guestrun/guestrun_log.h"
#include "lib/filesys.h"
#include "lib/floppyio.h"
#include "runtime/app_init_data.h"
#include "runtime/quern_api.h"

VBOX_VM::VBOX_VM() {}

VBOX_VM::~VBOX_VM() {
    delete floppy;
    floppy = nullptr;
}

bool VBOX_VM::get_slot_directory(std::string& dir) {
    // A slot directory longer than a short buffer must not come back empty:
    // every path built on it would then point at the root directory.
    char buf[QUERN_MAXPATHLEN];
    quern_getcwd(buf);  // leaves buf empty on failure
    dir = buf;
    return !dir.empty();
}

void VBOX_VM::select_job_machine(const char* action) {
    APP_INIT_DATA aid;
    quern_get_init_data_p(&aid);
    vm_name = job_vm_name;
    // Kept byte for byte, the space before the newline included: log scanners match this text.
    log_msg("%s VM. (%s, slot#%d) \n", action, vm_name.c_str(), aid.slot);
}
