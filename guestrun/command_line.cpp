// The command line, the help and the version; see command_line.h.

#include "guestrun/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "guestrun/guestrun_log.h"
#include "guestrun/job_file.h"
#include "lib/error_numbers.h"
#include "lib/exit_status.h"
#include "lib/filesys.h"
#include "lib/version.h"
#include "runtime/slot_files.h"

namespace {

// Width of the option column of the help.
const int HELP_OPTION_COLUMN = 23;

// The table's row for the argument `arg`, or null.
const COMMAND_OPTION* find_option(const char* arg) {
    for (const COMMAND_OPTION& o : COMMAND_OPTIONS) {
        // The whole argument must match, so "--trickle=60" finds no row and ends up as an unknown
        // option. The null test comes first because strcmp may not be given a null short name,
        // which most rows have.
        if (!strcmp(arg, o.name) || (o.short_name && !strcmp(arg, o.short_name))) return &o;
    }
    return nullptr;
}

// Takes the option's value from the next argument. False for a required
// value that is missing, and for an optional one when the next argument is
// missing or is another option.
bool option_value(int argc, char** argv, int& i, const COMMAND_OPTION& o, const char*& value) {
    bool present = i + 1 < argc;
    // Only an optional value gives way to a leading '-'. A required one takes whatever comes next:
    // "--checkpoint-offset -5" hands over "-5", which checkpoint_offset_value() then refuses by
    // range, not as a missing value.
    if (o.takes == OPTION_VALUE::OPTIONAL && present && argv[i + 1][0] == '-') present = false;
    if (!present) return false;
    // Moves the caller's loop index onto the value, so the scan does not look at it again as an
    // argument. On the false returns neither `i` nor `value` changes.
    value = argv[++i];
    return true;
}

// A whole number of seconds below CHECKPOINT_OFFSET_RANGE; -1 for any other
// text.
int checkpoint_offset_value(const char* text) {
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
    // refuse a good number.
    errno = 0;
    long v = strtol(text, &end, 10);
    // In order: no digits at all (an empty text too), something after the digits ("60s"), overflow
    // of long, then the range. The range is tested on the long, before the cast could cut it. 0 is
    // a valid offset, which is why failure is -1.
    if (end == text || *end || errno || v < 0 || v >= CHECKPOINT_OFFSET_RANGE) return -1;
    return static_cast<int>(v);
}

// Duplicates are recognised by `text` alone and the first reason stays: "--chek --chek" gives one
// entry. A refused checkpoint offset has its value in the text, so two different bad values give
// two entries.
void note_ignored(COMMAND_LINE& cl, const std::string& text, const std::string& why) {
    for (const IGNORED_ARGUMENT& a : cl.ignored) {
        if (a.text == text) return;
    }
    cl.ignored.push_back({text, why});
}

// Kept apart from the option list because print_help() puts HELP_INTRO between the two, while
// print_usage() prints them back to back.
const char* const USAGE_LINE = "Usage: guestrun [OPTION]...\n";

const char* const HELP_INTRO =
    "Runs one QUERN job inside a VirtualBox virtual machine, in the task's slot\n"
    "folder (the working directory), where the QUERN client starts it: builds and\n"
    "registers the VM with VBoxManage, starts it, supervises it until its job is\n"
    "done, then removes the VM and its media. Started by hand it takes the folder\n"
    "for a slot and runs the job there, so try a job under the client stand-in\n"
    "(quern-client) and check its job file first with --check, and the host with\n"
    "--check-host.\n"
    "\n";

void print_options(FILE* out) {
    fputs("Options:\n", out);
    for (const COMMAND_OPTION& o : COMMAND_OPTIONS) {
        // The four blanks are as wide as "-h, ", so the long names line up whether or not a row
        // has a short one.
        std::string names = o.short_name ? std::string(o.short_name) + ", " + o.name : std::string("    ") + o.name;
        if (o.value_name[0]) names += std::string(" ") + o.value_name;
        // A name too long for its column stands on a line of its own.
        if (names.size() >= static_cast<size_t>(HELP_OPTION_COLUMN)) {
            // Padding an empty string to the column width starts the help text under the others.
            // "--checkpoint-offset SECONDS" comes to 4 + 19 + 1 + 7 = 31 characters and goes this
            // way; "--trickle SECONDS" comes to 21 and is padded to 23. A name of exactly 23 must
            // wrap too, or no blank would part it from its help.
            fprintf(out, "  %s\n  %-*s%s\n", names.c_str(), HELP_OPTION_COLUMN, "", o.help);
        } else {
            fprintf(out, "  %-*s%s\n", HELP_OPTION_COLUMN, names.c_str(), o.help);
        }
    }
}

// Goes out through fputs, as HELP_INTRO does, so a '%' added here stands for itself; in the texts
// print_help() gives to fprintf it must be doubled.
const char* const HELP_FILES =
    "\n"
    "Slot files it reads:\n"
    "  init_data.xml        the client's task description\n"
    "  vbox_job.xml         the job file (or the file a soft link in it names)\n"
    "  vm_image.vdi         the disk image. It must be a copy of its own: at the end\n"
    "                       the clean-up deletes it with the VM.\n"
    "  vm_cache.vdi         a second disk, with enable_cache_disk\n"
    "  vm_isocontext.iso    a context image, with enable_isocontextualization\n"
    "  vbox_checkpoint.txt  where an earlier run of the task had got to\n"
    "  shared/              files the guest drops there: progress, triggers\n"
    "Slot files it writes:\n"
    "  stderr.txt           its log\n"
    "  vbox_trace.txt, vbox_replay.txt\n"
    "                       each VBoxManage call with its output, and the calls alone\n"
    "  VBox.log, VBoxSVC.log\n"
    "                       copies of VirtualBox's logs\n"
    "  vbox_checkpoint.txt  elapsed and CPU time at the last snapshot\n"
    "  quern_<digest>/      the VM's own folder, its snapshots included\n"
    "  vm_floppy_N.img      the floppy channel, with enable_floppyio\n"
    "  shared/              the folder shared with the guest\n"
    "  vbox_remote_desktop.xml\n"
    "                       the remote desktop's address, with enable_remotedesktop\n"
    "  output               at the end, with enable_cern_dataformat\n"
    "  quern_finish_called, quern_temporary_exit\n"
    "                       how it ended: finished, or to be started again later\n"
    "  quern_lockfile, trickle_up.xml\n"
    "                       the runtime's lock and its messages to the client\n";

}  // namespace

// Each argument is looked up in COMMAND_OPTIONS, given its value if it takes one, then acted on by
// its id. Problems are collected and the scan goes on, so one pass reports them all. A repeated
// option overwrites what the earlier one set.
COMMAND_LINE parse_command_line(int argc, char** argv, SUPERVISOR& sv, VBOX_VM& vm) {
    COMMAND_LINE cl;
    for (int i = 1; i < argc; i++) {
        const COMMAND_OPTION* o = find_option(argv[i]);
        if (!o) {
            // The word after an unknown option is not taken as its value: "--chek job" leaves two
            // entries, "unknown option" for the first and "not an option" for the second.
            note_ignored(cl, argv[i], argv[i][0] == '-' ? "unknown option" : "not an option");
            continue;
        }
        const char* value = nullptr;
        // For an option without a value the && stops before option_value(), so the next argument
        // stays in the scan and `value` stays null.
        bool has_value = o->takes != OPTION_VALUE::NONE && option_value(argc, argv, i, *o, value);
        // Past this test `value` is not null for a REQUIRED option, which the cases below rely on.
        // A new case for an OPTIONAL one must look at `has_value` first.
        if (o->takes == OPTION_VALUE::REQUIRED && !has_value) {
            note_ignored(cl, o->name, std::string("needs a value (") + o->value_name + ")");
            continue;
        }
        switch (o->id) {
            case OPTION::TRICKLE:
                trickle_period = atof(value);
                break;
            case OPTION::NTHREADS:
                sv.nthreads = atof(value);
                break;
            case OPTION::VMIMAGE:
                sv.vmimage = atoi(value);
                break;
            case OPTION::REGISTER_ONLY:
                vm.register_only = true;
                break;
            case OPTION::CHECKPOINT_OFFSET: {
                int offset = checkpoint_offset_value(value);
                if (offset < 0) {
                    // A refused offset leaves checkpoint_offset_given as it was.
                    note_ignored(
                        cl, std::string(o->name) + " " + value,
                        "needs a whole number of seconds from 0 to " + std::to_string(CHECKPOINT_OFFSET_RANGE - 1));
                } else {
                    sv.checkpoint_offset_given = offset;
                }
                break;
            }
            case OPTION::HELP:
                cl.help = true;
                break;
            case OPTION::VERSION:
                cl.version = true;
                break;
            case OPTION::CHECK:
                cl.check = true;
                // A bare --check leaves `value` null, and a std::string must not be assigned a
                // null pointer.
                cl.check_file = has_value ? value : "";
                break;
            case OPTION::IMAGE:
                // Does not set `check`: --image by itself asks for no check.
                cl.check_image = value;
                break;
            case OPTION::CHECK_HOST:
                cl.check_host = true;
                break;
        }
    }
    return cl;
}

bool client_behind_slot() {
    return quern_file_exists(INIT_DATA_FILENAME);
}

// Prints and returns only; ending the process with the status is left to the caller.
int refuse_arguments(const COMMAND_LINE& cl, FILE* out) {
    for (const IGNORED_ARGUMENT& a : cl.ignored) fprintf(out, "guestrun: '%s': %s\n", a.text.c_str(), a.why.c_str());
    print_usage(out);
    fprintf(out,
            "Nothing was run: without %s in this folder no client started\n"
            "guestrun, and a run by hand takes only the options above.\n"
            "'guestrun --help' tells more.\n",
            INIT_DATA_FILENAME);
    return EXIT_USAGE;
}

void log_ignored_arguments(const COMMAND_LINE& cl) {
    for (const IGNORED_ARGUMENT& a : cl.ignored) log_msg("ignored argument '%s': %s\n", a.text.c_str(), a.why.c_str());
}

void print_standalone_start(FILE* out) {
    char dir[QUERN_MAXPATHLEN];
    quern_getcwd(dir);
    fprintf(out,
            "guestrun: standalone run of the job in %s (no %s here, so no client);\n"
            "its log is %s/stderr.txt, and Ctrl-C stops it\n",
            dir, INIT_DATA_FILENAME, dir);
    // Text still in the stdio buffer could come out only after the streams are redirected, and the
    // terminal would never show it.
    fflush(out);
}

void print_usage(FILE* out) {
    fputs(USAGE_LINE, out);
    print_options(out);
}

int print_help(FILE* out) {
    fputs(USAGE_LINE, out);
    fputs(HELP_INTRO, out);
    print_options(out);
    // The arguments fill the conversions by position, so a sentence moved in the text must take
    // its argument along.
    fprintf(out,
            "\n"
            "The client passes the first four; --checkpoint-offset 0 has a try take its\n"
            "first snapshot when the job's interval has passed. The others answer at once:\n"
            "nothing runs and nothing in the folder changes. --check reads PATH (default\n"
            "%s, after soft-link resolution; in PATH for a folder) as a run\n"
            "would, and looks for the media it names beside it. --check-host asks\n"
            "VirtualBox, the processor and the file system whether this host can run a\n"
            "VM job.\n"
            "Run by hand (no %s in the folder), guestrun refuses an argument it\n"
            "does not know and exits with %d; under a client it logs it and runs.\n",
            JOB_FILENAME, INIT_DATA_FILENAME, EXIT_USAGE);
    fputs(HELP_FILES, out);
    // An exit status keeps only the low byte of the number, so the two error codes are masked to
    // show what a shell reports: a code of -1, for instance, would be seen as 255.
    fprintf(out,
            "\n"
            "Exit status: 0 when the job is done (quern_finish_called) or will be started\n"
            "again (quern_temporary_exit); %d a fatal signal; %d aborted, or the VM stopped\n"
            "early; %d the job's time was used up before this start; %d the guest ran out\n"
            "of memory; any other value is the low byte of an error code (%d: no job file,\n"
            "%d: a job file that does not parse) or of a VirtualBox result code.\n"
            "\n"
            "Every element of the job file, every exit status and marker, and the slot\n"
            "files are described in 'man guestrun' and in\n"
            "%s/job-file.md.\n",
            EXIT_FATAL_SIGNAL, EXIT_ABORTED, EXIT_JOB_DURATION_USED, EXIT_GUEST_OUT_OF_MEMORY, ERR_FOPEN & 0xff,
            ERR_XML_PARSE & 0xff, QUERN_DOC_DIR);
    return 0;
}

int print_version(FILE* out) {
    fprintf(out, "guestrun %d.%d.%d (QUERN runtime %s)\n", GUESTRUN_VERSION_MAJOR, GUESTRUN_VERSION_MINOR,
            GUESTRUN_VERSION_RELEASE, QUERN_VERSION_STRING);
    return 0;
}
