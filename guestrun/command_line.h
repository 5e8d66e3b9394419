// guestrun's command line. The options of a run, which the client passes
// (--trickle, --nthreads, --vmimage, --register_only), set the supervisor's
// and the VM record's fields. The options for a person (--help, --version,
// --check) are answered before anything else happens: no runtime is
// started, no log opened, nothing in the folder written; the client never
// passes them. COMMAND_OPTIONS is the one list of the options: the parser,
// the help and the test of the reference docs/job-file.md take it from
// here.
//
// Main thread only.

#ifndef GUESTRUN_COMMAND_LINE_H
#define GUESTRUN_COMMAND_LINE_H

#include <cstdio>
#include <string>

#include "guestrun/supervisor.h"
#include "guestrun/vbox_vm.h"

enum class OPTION { TRICKLE, NTHREADS, VMIMAGE, REGISTER_ONLY, HELP, VERSION, CHECK };

// How an option takes its value: from the next argument, from the next
// argument unless that is missing or begins with "-", or not at all.
enum class OPTION_VALUE { NONE, REQUIRED, OPTIONAL };

struct COMMAND_OPTION {
    OPTION id;
    const char* name;        // "--trickle"
    const char* short_name;  // "-h", or null
    OPTION_VALUE takes;
    const char* value_name;  // "SECONDS", or "" for none
    const char* help;        // one line
};

inline constexpr COMMAND_OPTION COMMAND_OPTIONS[] = {
    {OPTION::TRICKLE, "--trickle", nullptr, OPTION_VALUE::REQUIRED, "SECONDS",
     "send a trickle-up every SECONDS of elapsed time"},
    {OPTION::NTHREADS, "--nthreads", nullptr, OPTION_VALUE::REQUIRED, "N",
     "N virtual processors (rounded up), not the client's"},
    {OPTION::VMIMAGE, "--vmimage", nullptr, OPTION_VALUE::REQUIRED, "N",
     "boot vm_image_N.vdi, not vm_image.vdi (under a client)"},
    {OPTION::REGISTER_ONLY, "--register_only", nullptr, OPTION_VALUE::NONE, "",
     "create or register the VM only, then remove it"},
    {OPTION::HELP, "--help", "-h", OPTION_VALUE::NONE, "", "print this help and exit"},
    {OPTION::VERSION, "--version", "-V", OPTION_VALUE::NONE, "", "print the version and exit"},
    {OPTION::CHECK, "--check", nullptr, OPTION_VALUE::OPTIONAL, "[FILE]",
     "check a job file and the media it needs; exit 0 or 1"},
};

// What the command line asks for besides a run. Help wins over the
// version, the version over the check.
struct COMMAND_LINE {
    bool help = false;
    bool version = false;
    bool check = false;
    std::string check_file;  // "" for the file the run reads
};

// Scans the arguments from the first to the last; an option that takes a
// value consumes the next argument. The run's options set `sv` (nthreads,
// vmimage), `vm` (register_only) and trickle_period; one that lacks its
// value is logged and ignored. Anything else is ignored.
COMMAND_LINE parse_command_line(int argc, char** argv, SUPERVISOR& sv, VBOX_VM& vm);

// The help and the version, on `out`. Each returns the exit status, 0.
int print_help(FILE* out);
int print_version(FILE* out);

#endif
