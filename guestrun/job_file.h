// The job description "vbox_job.xml": how the task's virtual machine is
// built and run.
//
// The root element is <vbox_job>. Each child named in JOB_ELEMENTS sets the
// VBOX_VM field it points to (the last occurrence wins) or appends to a
// list (copy_to_shared, trickle_trigger_file, port_forward), keeping file
// order. JOB_ELEMENTS and PORT_FORWARD_ELEMENTS are the one list of what a
// job file may hold: the reader, guestrun --check and the test of the
// reference docs/job-file.md all take them from here.
//
// What the reader does not take is left out, and the rest of the file still
// counts:
//   - unknown elements and stray text;
//   - a value that is not of its element's kind (the element counts as
//     unknown);
//   - a file name that is empty, absolute, has a ".." component or holds a
//     control character;
//   - a time (job_duration, minimum_checkpoint_interval) that is not
//     finite or not 0 to MAX_TASK_SECONDS;
//   - a memory_size_mb that is not a whole number of MB VirtualBox takes;
//   - a port number outside 1 to 65535 (0 says "none" where it is allowed);
//   - a <port_forward> without its host or guest port, or with one refused;
//   - forwarding rules past port 65535, and those beyond MAX_PORT_FORWARDS.
// A hostile file therefore costs at most MAX_PORT_FORWARDS VBoxManage calls
// for its forwards, and no more memory than its size.
//
// Two ways to read a file. The run's logs each of these as it meets it.
// The check's (a JOB_FILE_REPORT given) logs nothing and records each, with
// the line it stands on, in the report instead; the values read are the
// same.
//
// Main thread only; read once during start-up.

#ifndef GUESTRUN_JOB_FILE_H
#define GUESTRUN_JOB_FILE_H

#include <string>
#include <vector>

#include "guestrun/vbox_vm.h"

// Logical name of the job description in the slot directory.
const char* const JOB_FILENAME = "vbox_job.xml";

// Forwarding rules a job file may ask for, over all its <port_forward>
// elements: each one is a VBoxManage call before the VM starts.
const size_t MAX_PORT_FORWARDS = 64;

// What an element holds, as the reader takes it.
enum class JOB_VALUE {
    TEXT,       // any text, kept as written (entities decoded)
    FILE_NAME,  // text naming a file beneath the slot: relative, without ".."
    NUMBER,     // a decimal number, such as 3600 or 0.5
    INTEGER,    // an integer: decimal, 0x hexadecimal or leading-zero octal
    PORT,       // an integer from 1 to 65535, or 0 for none
    FLAG,       // <name/>, or a number: 0 is false, any other true
    FORWARDS,   // the <port_forward> element with its own children
};

// The kind's name for people: "text", "file name", "number", "integer",
// "port", "flag", "element".
const char* job_value_name(JOB_VALUE kind);

// One child element: its name, what it holds and the member of RECORD it
// sets. The member is the one of the kind's type: `text` (TEXT, FILE_NAME),
// `names` (a FILE_NAME that repeats), `number`, `integer` (INTEGER, PORT),
// `flag`; FORWARDS has none (it appends to VBOX_VM::port_forwards).
template <typename RECORD>
struct JOB_ELEMENT {
    const char* name;
    JOB_VALUE kind;
    std::string RECORD::*text = nullptr;
    std::vector<std::string> RECORD::*names = nullptr;
    double RECORD::*number = nullptr;
    int RECORD::*integer = nullptr;
    bool RECORD::*flag = nullptr;

    constexpr JOB_ELEMENT(const char* n, JOB_VALUE k) : name(n), kind(k) {}
    constexpr JOB_ELEMENT(const char* n, JOB_VALUE k, std::string RECORD::*f) : name(n), kind(k), text(f) {}
    constexpr JOB_ELEMENT(const char* n, JOB_VALUE k, std::vector<std::string> RECORD::*f)
        : name(n), kind(k), names(f) {}
    constexpr JOB_ELEMENT(const char* n, JOB_VALUE k, double RECORD::*f) : name(n), kind(k), number(f) {}
    constexpr JOB_ELEMENT(const char* n, JOB_VALUE k, int RECORD::*f) : name(n), kind(k), integer(f) {}
    constexpr JOB_ELEMENT(const char* n, JOB_VALUE k, bool RECORD::*f) : name(n), kind(k), flag(f) {}

    // Another occurrence appends rather than replaces.
    constexpr bool repeats() const { return names != nullptr || kind == JOB_VALUE::FORWARDS; }
};

// The children of <vbox_job>.
inline constexpr JOB_ELEMENT<VBOX_VM> JOB_ELEMENTS[] = {
    {"vm_disk_controller_type", JOB_VALUE::TEXT, &VBOX_VM::vm_disk_controller_type},
    {"vm_disk_controller_model", JOB_VALUE::TEXT, &VBOX_VM::vm_disk_controller_model},
    {"os_name", JOB_VALUE::TEXT, &VBOX_VM::os_name},
    {"memory_size_mb", JOB_VALUE::TEXT, &VBOX_VM::memory_size_mb},
    {"job_duration", JOB_VALUE::NUMBER, &VBOX_VM::job_duration},
    {"minimum_checkpoint_interval", JOB_VALUE::NUMBER, &VBOX_VM::minimum_checkpoint_interval},
    {"fraction_done_filename", JOB_VALUE::FILE_NAME, &VBOX_VM::fraction_done_filename},
    {"enable_cern_dataformat", JOB_VALUE::FLAG, &VBOX_VM::enable_cern_dataformat},
    {"enable_network", JOB_VALUE::FLAG, &VBOX_VM::enable_network},
    {"enable_shared_directory", JOB_VALUE::FLAG, &VBOX_VM::enable_shared_directory},
    {"enable_floppyio", JOB_VALUE::FLAG, &VBOX_VM::enable_floppyio},
    {"enable_cache_disk", JOB_VALUE::FLAG, &VBOX_VM::enable_cache_disk},
    {"enable_isocontextualization", JOB_VALUE::FLAG, &VBOX_VM::enable_isocontextualization},
    {"enable_remotedesktop", JOB_VALUE::FLAG, &VBOX_VM::enable_remotedesktop},
    {"pf_guest_port", JOB_VALUE::PORT, &VBOX_VM::pf_guest_port},
    {"pf_host_port", JOB_VALUE::PORT, &VBOX_VM::pf_host_port},
    {"copy_to_shared", JOB_VALUE::FILE_NAME, &VBOX_VM::copy_to_shared},
    {"trickle_trigger_file", JOB_VALUE::FILE_NAME, &VBOX_VM::trickle_trigger_files},
    {"completion_trigger_file", JOB_VALUE::FILE_NAME, &VBOX_VM::completion_trigger_file},
    {"port_forward", JOB_VALUE::FORWARDS},
};

// One <port_forward> element as written, before it becomes rules: `nports`
// consecutive rules from host_port to guest_port (none for 0 or less).
struct PORT_FORWARD_ELEMENT {
    int host_port = 0;   // required
    int guest_port = 0;  // required
    int nports = 1;
    bool is_remote = false;  // listen on every host address, not the loopback one
};

// The children of <port_forward>.
inline constexpr JOB_ELEMENT<PORT_FORWARD_ELEMENT> PORT_FORWARD_ELEMENTS[] = {
    {"is_remote", JOB_VALUE::FLAG, &PORT_FORWARD_ELEMENT::is_remote},
    {"host_port", JOB_VALUE::PORT, &PORT_FORWARD_ELEMENT::host_port},
    {"guest_port", JOB_VALUE::PORT, &PORT_FORWARD_ELEMENT::guest_port},
    {"nports", JOB_VALUE::INTEGER, &PORT_FORWARD_ELEMENT::nports},
};

// One thing the reader did not take as written: where it stands and, for a
// person, what is wrong and what the run does about it.
struct JOB_FILE_PROBLEM {
    int line;          // from 1; 0 when it concerns the file as a whole
    std::string text;  // "unknown element <foo>; the run ignores it"
    std::string unknown_element = "";  // "foo" for an element the reader does not know
};

// An element of <vbox_job> the reader took, and the line it starts on.
struct JOB_FILE_ELEMENT {
    const char* name;  // JOB_ELEMENTS' name
    int line;
};

// What the check's reading found, in file order.
struct JOB_FILE_REPORT {
    std::vector<JOB_FILE_PROBLEM> problems;
    std::vector<JOB_FILE_ELEMENT> elements;
};

// The file the run reads: JOB_FILENAME after soft-link resolution.
std::string job_file_path();

// Reads the job description at `path` into `vm`. 0; ERR_FOPEN when the file
// cannot be opened; ERR_XML_PARSE when it is not a complete <vbox_job>
// document. Without a report every problem is logged; with one, every
// problem, these two included, is recorded there and nothing is logged.
int read_job_file(const std::string& path, VBOX_VM& vm, JOB_FILE_REPORT* report);

// The run's reading: the file at job_file_path(), problems logged.
int parse_job_file(VBOX_VM& vm);

#endif
