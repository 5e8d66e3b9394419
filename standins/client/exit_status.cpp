// Decoding exit statuses: the system's own, then the value logged for
// quern_finish, then the byte alone.
#include "standins/client/exit_status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/exit_status.h"

namespace {

// Turns an exit status into a sentence for a person. A process keeps only one byte of the value it
// ended with, so explain_exit_status first tries a full value, such as finish_value_in_log
// extracts from log text, then the statuses with a fixed meaning, and last the known codes that
// share the byte. explain_failed_command words the case where the failing VirtualBox command is
// already known. The tables are constant, and nothing is remembered between calls.
struct STATUS_MEANING {
    int status;
    const char* meaning;
};

// Statuses the system gives on purpose; 0 is told apart by the markers.
const STATUS_MEANING system_statuses[] = {
    {EXIT_FATAL_SIGNAL, "the application caught a fatal signal (its crash report is in stderr.txt)"},
    {EXIT_ABORTED, "the task was aborted"},
    {EXIT_JOB_DURATION_USED, "the job's duration was used up before this start"},
    {EXIT_GUEST_OUT_OF_MEMORY, "the guest ran out of memory"},
};

// The codes are unsigned because they lie above INT_MAX; a logged value is negative and has to be
// cast to unsigned before it can match one.
struct VBOX_RESULT {
    unsigned code;
    const char* name;
};

// Result codes VBoxManage reports, with the names it prints for them.
const VBOX_RESULT vbox_results[] = {
    {0x80004001u, "E_NOTIMPL"},
    {0x80004002u, "E_NOINTERFACE"},
    {0x80004003u, "E_POINTER"},
    {0x80004004u, "E_ABORT"},
    {0x80004005u, "NS_ERROR_FAILURE"},
    {0x8000FFFFu, "E_UNEXPECTED"},
    {0x80070005u, "E_ACCESSDENIED"},
    {0x8007000Eu, "E_OUTOFMEMORY"},
    {0x80070057u, "E_INVALIDARG"},
    {0x80080005u, "CO_E_SERVER_EXEC_FAILURE"},
    {0x800706BAu, "RPC_S_SERVER_UNAVAILABLE"},
    {0x80BB0001u, "VBOX_E_OBJECT_NOT_FOUND"},
    {0x80BB0002u, "VBOX_E_INVALID_VM_STATE"},
    {0x80BB0003u, "VBOX_E_VM_ERROR"},
    {0x80BB0004u, "VBOX_E_FILE_ERROR"},
    {0x80BB0005u, "VBOX_E_IPRT_ERROR"},
    {0x80BB0006u, "VBOX_E_PDM_ERROR"},
    {0x80BB0007u, "VBOX_E_INVALID_OBJECT_STATE"},
    {0x80BB0008u, "VBOX_E_HOST_ERROR"},
    {0x80BB0009u, "VBOX_E_NOT_SUPPORTED"},
    {0x80BB000Au, "VBOX_E_XML_ERROR"},
    {0x80BB000Bu, "VBOX_E_INVALID_SESSION_STATE"},
    {0x80BB000Cu, "VBOX_E_OBJECT_IN_USE"},
    {0x80BB000Du, "VBOX_E_PASSWORD_INCORRECT"},
    {0x80BB000Eu, "VBOX_E_MAXIMUM_REACHED"},
    {0x80BB000Fu, "VBOX_E_GSTCTL_GUEST_ERROR"},
    {0x80BB0010u, "VBOX_E_TIMEOUT"},
};

struct FINISH_ERROR {
    int code;
    const char* name;
    const char* when;
};

// The error codes guestrun ends a task with through quern_finish, and when.
// Its other failures end in a temporary exit, or with a VirtualBox code.
const FINISH_ERROR guestrun_finish_errors[] = {
    {ERR_FOPEN, "ERR_FOPEN",
     "vbox_job.xml is missing or unreadable, VBoxManage could not be run, --register_only was given, or a "
     "temporary-exit marker could not be written"},
    {ERR_XML_PARSE, "ERR_XML_PARSE", "vbox_job.xml is not a valid job file"},
    {ERR_EXEC, "ERR_EXEC",
     "the VirtualBox service crashed while restoring the snapshot, or hardware acceleration is disabled"},
    {ERR_TIMEOUT, "ERR_TIMEOUT", "a VBoxManage command took too long, or the started VM never showed its process id"},
    {ERR_FWRITE, "ERR_FWRITE", "the floppy image could not be created"},
};

// VirtualBox codes and the system's error codes are both negative as ints;
// error codes stay far above this bound.
constexpr long long LOWEST_ERROR_CODE = -65536;

// What is left of a value once it has become an exit status: -108 gives 148 and 300 gives 44.
// Going through unsigned makes the mask independent of how negative numbers are stored.
int low_byte(long long value) {
    return static_cast<int>(static_cast<unsigned long long>(value) & 0xffu);
}

std::string hex_code(unsigned code) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08X", code);
    return buf;
}

const char* system_meaning(int status) {
    for (const STATUS_MEANING& s : system_statuses) {
        if (s.status == status) return s.meaning;
    }
    return nullptr;
}

const FINISH_ERROR* guestrun_error(int code) {
    for (const FINISH_ERROR& e : guestrun_finish_errors) {
        if (e.code == code) return &e;
    }
    return nullptr;
}

// "error code -108 (ERR_FOPEN, fopen() failed: when...)" or, for a code
// guestrun never finishes with, its text alone.
std::string describe_error_code(int code) {
    std::string s = "error code " + std::to_string(code);
    const FINISH_ERROR* e = guestrun_error(code);
    std::string text = quernerror(code);
    // A text starting with "Error " is taken as the generic one for a code without an entry, so
    // rewording the error table can change this test. It matters only for codes outside
    // guestrun_finish_errors.
    bool known = text.compare(0, 6, "Error ") != 0;
    if (e) return s + " " + e->name + " (" + text + "): " + e->when;
    return known ? s + " (" + text + ")" : s + ", which has no text in the error table";
}

std::string describe_vbox_code(unsigned code) {
    const char* name = vbox_result_name(code);
    return "VirtualBox result code " + hex_code(code) + (name ? std::string(" ") + name : std::string());
}

// The value is known: it says exactly what the status is.
std::string explain_logged_value(int status, long long value) {
    std::string head = "exit status " + std::to_string(status) + ": ";
    std::string logged = " (stderr.txt: called quern_finish(" + std::to_string(value) + "))";
    // Equality means the value fitted in the byte (0 to 255), so nothing was lost and the log need
    // not be quoted as evidence.
    if (value == status) {
        const char* meaning = system_meaning(status);
        if (meaning) return head + meaning;
        if (status == 0) return "exit status 0";
        return head + "the application's own status, given to quern_finish";
    }
    // The caller has matched the low byte, so a positive value that differs from the status is
    // above 255, for example 300 seen as status 44.
    if (value > 0) return head + "low byte of " + std::to_string(value) + ", the application's own status" + logged;
    if (value > LOWEST_ERROR_CODE) return head + describe_error_code(static_cast<int>(value)) + logged;
    // The conversion wraps modulo 2^32 and so restores the code: -2135228415 becomes 0x80BB0001,
    // whose low byte is status 1.
    unsigned code = static_cast<unsigned>(value);
    return head + "low byte of " + describe_vbox_code(code) + logged;
}

// Only the byte is known.
std::string explain_byte(int status) {
    std::string head = "exit status " + std::to_string(status) + ": ";
    std::vector<std::string> vbox;
    for (const VBOX_RESULT& r : vbox_results) {
        // Several codes can share a byte, so all matches are collected: status 1 fits both
        // 0x80004001 and 0x80BB0001.
        if (low_byte(r.code) == status) vbox.push_back(hex_code(r.code) + " " + r.name);
    }
    // Of the negative codes, only those from -256 to -1 can be recovered from the byte by
    // subtracting 256: status 148 gives -108. Lower codes with the same byte are not considered.
    const FINISH_ERROR* error = guestrun_error(status - 256);
    if (!vbox.empty()) {
        std::string list;
        for (size_t i = 0; i < vbox.size(); i++) list += (i ? ", " : "") + vbox[i];
        std::string s = "low byte of a VirtualBox result code, e.g. " + list;
        if (error) s += "; or " + describe_error_code(error->code);
        return head + s;
    }
    if (error) return head + describe_error_code(error->code);
    char example[32];
    snprintf(example, sizeof example, "0x8xxxxx%02X", static_cast<unsigned>(status) & 0xffu);
    return head + "not a status guestrun gives of its own; perhaps the low byte of a VirtualBox result code " +
           example + " (the log below may name it)";
}

}  // namespace

// Unlike explain_exit_status, this does not compare the value with the status; both are reported
// as given. An empty telling_line is left out together with its colon.
std::string explain_failed_command(int status, long long finish_value, const std::string& command,
                                   const std::string& telling_line) {
    std::string code;
    // Small negative values are error codes; whatever else arrives, zero and positive values
    // included, is worded as a VirtualBox code.
    if (finish_value > LOWEST_ERROR_CODE && finish_value < 0) {
        const FINISH_ERROR* e = guestrun_error(static_cast<int>(finish_value));
        code = "error code " + std::to_string(finish_value) + (e ? std::string(" ") + e->name : std::string());
    } else {
        code = describe_vbox_code(static_cast<unsigned>(finish_value));
    }
    return "exit status " + std::to_string(status) + ": the VirtualBox command '" + command + "' failed" +
           (telling_line.empty() ? std::string() : ": " + telling_line) + " (" + code +
           "; stderr.txt: called quern_finish(" + std::to_string(finish_value) + "))";
}

const char* vbox_result_name(unsigned code) {
    for (const VBOX_RESULT& r : vbox_results) {
        if (r.code == code) return r.name;
    }
    return nullptr;
}

// The last well-formed call in the text wins, so a log that holds several runs yields the latest.
// When there is none, the result is false and value is left untouched.
bool finish_value_in_log(const std::string& log_text, long long& value) {
    static const char mark[] = "called quern_finish(";
    bool found = false;
    for (size_t at = log_text.find(mark); at != std::string::npos; at = log_text.find(mark, at + 1)) {
        const char* digits = log_text.c_str() + at + sizeof mark - 1;
        char* end = nullptr;
        long long v = strtoll(digits, &end, 10);
        // The closing parenthesis must follow directly, so a number cut off at the end of the text
        // is skipped instead of being taken for a shorter one.
        if (end == digits || *end != ')') continue;
        value = v;
        found = true;
    }
    return found;
}

std::string explain_exit_status(int status, const long long* finish_value) {
    // A null pointer means no value was logged. One whose low byte differs is ignored, as it
    // cannot have produced this status. This test has to come before the system meanings: with -62
    // logged, status 194 is explained as error code -62 and not as an abort.
    if (finish_value && low_byte(*finish_value) == status) return explain_logged_value(status, *finish_value);
    const char* meaning = system_meaning(status);
    if (meaning) return "exit status " + std::to_string(status) + ": " + meaning;
    if (status == 0) return "exit status 0";
    return explain_byte(status);
}
