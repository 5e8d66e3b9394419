// guestrun: runs one job inside a VirtualBox machine for the QUERN client.
//
// The client starts it in the task's slot directory. main() reads like the
// start-up it performs: each call is one stage, and each stage leaves the
// process itself (through the client runtime) when it fails. The last call,
// the supervision loop, never returns. A person's request (help, version,
// a check of the job) is answered first, and nothing else happens then.

#include <cstdio>

#include "guestrun/command_line.h"
#include "guestrun/job_check.h"
#include "guestrun/supervisor.h"
#include "guestrun/vbox_vm.h"
#include "lib/exit_status.h"

int main(int argc, char** argv) {
    VBOX_VM vm;
    SUPERVISOR sv;

    const COMMAND_LINE request = parse_command_line(argc, argv, sv, vm);
    if (request.help) return print_help(stdout);
    if (request.version) return print_version(stdout);
    if (request.check) return check_job(request.check_file, sv.vmimage, stdout);
    start_client_runtime(sv);
    announce_start(sv);
    check_environment(sv, vm);
    load_job(sv, vm);
    recall_task(sv, vm);
    if (!restore_checkpoint(sv, vm)) return EXIT_JOB_DURATION_USED;
    start_vm(sv, vm);
    wait_until_online(sv, vm);
    hand_off_to_guest(sv, vm);
    supervise(sv, vm);
}
