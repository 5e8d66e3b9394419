// guestrun's command line. The options of a run, which the client passes
// (--trickle, --nthreads, --vmimage, --register_only), set the supervisor's
// and the VM record's fields; --checkpoint-offset, for a person trying a
// job, does too. The requests of a person (--help, --version, --check,
// --check-host) are answered before anything else happens: no runtime is
// started, no log opened, nothing in the folder written; the client never
// passes them. COMMAND_OPTIONS is the one list of the options: the parser,
// the help and the test of the reference docs/job-file.md take it from
// here.
//
// An argument guestrun does not take is never acted on. Under a client
// (init_data.xml in the working directory) it is logged once the log is
// open and the run goes on, as the client expects; without one, a person
// typed the command, and a mistyped option must not start a run of the
// job: the usage is printed and guestrun exits with EXIT_USAGE.
//
// Main thread only.

#ifndef GUESTRUN_COMMAND_LINE_H
#define GUESTRUN_COMMAND_LINE_H

#include <cstdio>
#include <string>
#include <vector>

#include "guestrun/supervisor.h"
#include "guestrun/vbox_vm.h"

enum class OPTION {
    TRICKLE,
    NTHREADS,
    VMIMAGE,
    REGISTER_ONLY,
    CHECKPOINT_OFFSET,
    HELP,
    VERSION,
    CHECK,
    IMAGE,
    CHECK_HOST,
};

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
    {OPTION::CHECKPOINT_OFFSET, "--checkpoint-offset", nullptr, OPTION_VALUE::REQUIRED, "SECONDS",
     "first snapshot SECONDS (0-599) after the interval"},
    {OPTION::HELP, "--help", "-h", OPTION_VALUE::NONE, "", "print this help and exit"},
    {OPTION::VERSION, "--version", "-V", OPTION_VALUE::NONE, "", "print the version and exit"},
    {OPTION::CHECK, "--check", nullptr, OPTION_VALUE::OPTIONAL, "[PATH]",
     "check the job file or folder PATH; exit 0 or 1"},
    {OPTION::IMAGE, "--image", nullptr, OPTION_VALUE::REQUIRED, "NAME", "with --check: the disk image is NAME"},
    {OPTION::CHECK_HOST, "--check-host", nullptr, OPTION_VALUE::NONE, "",
     "check that this host can run a VM job; exit 0 or 1"},
};

// Exit status of a command line refused without a client.
const int EXIT_USAGE = 2;

// One argument that the command line does not take, and why.
struct IGNORED_ARGUMENT {
    std::string text;  // "--chek", or "--trickle" without its value
    std::string why;   // "unknown option"
};

// What the command line asks for besides a run. Help wins over the
// version, the version over the checks, the job's check over the host's.
struct COMMAND_LINE {
    bool help = false;
    bool version = false;
    bool check = false;
    std::string check_file;   // job file or its folder; "" for the one the run reads
    std::string check_image;  // --image; "" for the one the run boots
    bool check_host = false;
    std::vector<IGNORED_ARGUMENT> ignored;  // in command-line order, each once
};

// Scans the arguments from the first to the last; an option that takes a
// value consumes the next argument. The run's options set `sv` (nthreads,
// vmimage, checkpoint_offset_given), `vm` (register_only) and
// trickle_period. An unknown option, any other argument, an option that
// lacks its value and a checkpoint offset that is not a whole number below
// CHECKPOINT_OFFSET_RANGE go to `ignored`. Writes nothing.
COMMAND_LINE parse_command_line(int argc, char** argv, SUPERVISOR& sv, VBOX_VM& vm);

// A client prepared the working directory: it holds init_data.xml. Without
// one the runtime runs standalone.
bool client_behind_slot();

// The refusal of a command line with ignored arguments, for a person: each
// argument with why, the usage and where the help is, on `out`. Returns
// EXIT_USAGE.
int refuse_arguments(const COMMAND_LINE& cl, FILE* out);

// Under a client: one log line for each ignored argument.
void log_ignored_arguments(const COMMAND_LINE& cl);

// A person started a run by hand: the log will be in stderr.txt, out of
// sight, so `out` (the terminal) is told that the run has started, where,
// and where its log is. Called before the runtime redirects the streams.
void print_standalone_start(FILE* out);

// The help and the version, on `out`. Each returns the exit status, 0.
// The usage is the help's first part: the usage line and the options.
void print_usage(FILE* out);
int print_help(FILE* out);
int print_version(FILE* out);

#endif
