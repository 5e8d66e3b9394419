// VBOX_VM: the calls of the tool. vbm_popen prefixes and retries a
// command, vbm_popen_raw runs one attempt through the runner (vbox_runner.h)
// with the supervisor's hook and reads VirtualBox's result from the answer,
// and the trace files record each call.

#include "guestrun/vbox_vm.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guestrun/guestrun_log.h"
#include "guestrun/vbox_output.h"
#include "guestrun/vbox_runner.h"
#include "lib/error_numbers.h"

bool (*vbm_abandon_calls)() = nullptr;

bool vbm_calls_abandoned() {
    return vbm_abandon_calls && vbm_abandon_calls();
}

namespace {

const char* const VBM_PREFIX = "VBoxManage -q ";
const char* const NOTE_SESSION_LOCKED_KEY = "Another VirtualBox management";
const char* const NOTE_SERVICE_KEY = "Unable to communicate with VirtualBox";
// Attempts after the first one; a command runs at most VBM_MAX_RETRIES + 1 times.
const int VBM_MAX_RETRIES = 5;
// The beginnings of the lines on which VBoxManage reports its own errors,
// as Linux and macOS builds and as Windows builds print them. Only these
// lines are read for a result: the rest of an answer can carry text the
// guest chose (the Guest Additions' version, the guest's properties).
const char* const ERROR_LINE_PREFIXES[] = {"VBoxManage: error:", "VBoxManage.exe: error:"};
// A VirtualBox result code on such a line: "code NAME (0x", eight
// hexadecimal digits, ")", as in "Details: code E_FAIL (0x80004005)" or
// "Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - ...".
const char* const RESULT_CODE_WORD = "ode ";
const char* const RESULT_CODE_OPEN = " (0x";
const size_t RESULT_CODE_DIGITS = 8;
const char* const RPC_SERVER_UNAVAILABLE_TEXT = "RPC_S_SERVER_UNAVAILABLE";

// VBoxManage's own error lines of `output`. Some posts join them into one
// line; a code after the prefix is still on an error line then.
std::vector<std::string> error_lines(const std::string& output) {
    std::vector<std::string> lines;
    for (const std::string& line : output_lines(output)) {
        for (const char* prefix : ERROR_LINE_PREFIXES) {
            if (line_starts_with(line, prefix)) {
                lines.push_back(line);
                break;
            }
        }
    }
    return lines;
}

// True when `line` at `pos` holds the name of a result code and
// RESULT_CODE_OPEN, eight hexadecimal digits and ")" after it, the code
// then in `code`. A name begins with a letter: the "exit code -1073741819
// (0xc0000005)" of a VM process that died is its exit status, no code.
bool result_code_at(const std::string& line, size_t pos, int& code) {
    size_t name_end = pos;
    if (name_end >= line.size() || !isalpha(static_cast<unsigned char>(line[name_end]))) return false;
    while (name_end < line.size() && (isalnum(static_cast<unsigned char>(line[name_end])) || line[name_end] == '_')) {
        ++name_end;
    }
    const size_t open_len = strlen(RESULT_CODE_OPEN);
    if (line.compare(name_end, open_len, RESULT_CODE_OPEN) != 0) return false;
    const size_t digits = name_end + open_len;
    if (line.size() < digits + RESULT_CODE_DIGITS + 1) return false;
    for (size_t i = digits; i < digits + RESULT_CODE_DIGITS; ++i) {
        if (!isxdigit(static_cast<unsigned char>(line[i]))) return false;
    }
    if (line[digits + RESULT_CODE_DIGITS] != ')') return false;
    // Codes are 32-bit; read unsigned and keep the bit pattern in an int.
    unsigned long value = strtoul(line.substr(digits, RESULT_CODE_DIGITS).c_str(), nullptr, 16);
    code = static_cast<int>(static_cast<unsigned int>(value));
    return true;
}

// The first result code named on VBoxManage's error lines of `output`
// ("code" or "Code", a name, the code in brackets). False when none is.
bool find_result_code(const std::string& output, int& code) {
    const size_t word_len = strlen(RESULT_CODE_WORD);
    for (const std::string& line : error_lines(output)) {
        for (size_t pos = line.find(RESULT_CODE_WORD); pos != std::string::npos;
             pos = line.find(RESULT_CODE_WORD, pos + 1)) {
            if (pos == 0 || (line[pos - 1] != 'c' && line[pos - 1] != 'C')) continue;
            if (result_code_at(line, pos + word_len, code)) return true;
        }
    }
    return false;
}

// True when an error line of `output` says the service crashed.
bool says_rpc_server_unavailable(const std::string& output) {
    for (const std::string& line : error_lines(output)) {
        if (line.find(RPC_SERVER_UNAVAILABLE_TEXT) != std::string::npos) return true;
    }
    return false;
}

// The result of a tool that ran to its end. Exit status 0 is success,
// whatever the answer says. Otherwise the result code its error lines name,
// VBM_RPC_SERVER_UNAVAILABLE when they say the service crashed (that
// overrides the code), else VBM_COMMAND_REFUSED.
int result_of(const std::string& output, int exit_status) {
    if (exit_status == 0) return 0;
    if (says_rpc_server_unavailable(output)) return VBM_RPC_SERVER_UNAVAILABLE;
    int code = 0;
    if (find_result_code(output, code)) return code;
    return VBM_COMMAND_REFUSED;
}

void append_record(const char* filename, const std::string& text) {
    FILE* f = fopen(filename, "ae");
    if (!f) return;  // trace files are a courtesy; missing ones are skipped
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

}  // namespace

int VBOX_VM::vbm_popen(std::string& command, std::string& output, const char* item, bool log_error, bool retry_failures,
                       unsigned timeout, bool log_trace) {
    command = VBM_PREFIX + command;
    double delay = 1.0;
    std::string notes;
    int retval = 0;
    for (int i = 0;; ++i) {
        int exit_status = 0;
        retval = vbm_popen_raw(command, output, timeout, exit_status);
        if (log_trace) vbm_trace(command, output, retval);
        if (retval == 0) {
            last_call_hit_deadline = false;
            return 0;
        }

        bool transient = false;
        if (retval == VBM_SESSION_LOCKED) {
            transient = true;
            if (notes.find(NOTE_SESSION_LOCKED_KEY) == std::string::npos) {
                notes += "Another VirtualBox management application has locked the session for\n";
                notes += "this VM. QUERN cannot properly monitor this VM\n";
                notes += "and so this job will be aborted.\n\n";
            }
        } else if (retval == VBM_SERVICE_UNREACHABLE) {
            transient = true;
            if (notes.find(NOTE_SERVICE_KEY) == std::string::npos) {
                notes += "Unable to communicate with VirtualBox.  VirtualBox may need to\n";
                notes += "be reinstalled.\n\n";
            }
        }
        // Backing off only pays for the two codes that mean "try later".
        if (transient && i > 0) delay *= 2;

        // A refused command says the same on every attempt; one that used
        // up its deadline would only multiply it; an abandoned one is not
        // wanted any more.
        bool retry = transient || (retry_failures && retval != VBM_COMMAND_REFUSED && retval != ERR_TIMEOUT &&
                                   retval != VBM_CALL_ABANDONED);
        if (retry && i < VBM_MAX_RETRIES) {
            if (wait_between_attempts(delay, vbm_abandon_calls)) continue;
            retval = VBM_CALL_ABANDONED;
        }
        break;
    }

    last_call_hit_deadline = retval == ERR_TIMEOUT;
    // An abandoned call did not fail: nobody wanted its answer any more.
    if (log_error && retval != VBM_CALL_ABANDONED) {
        if (!notes.empty()) output += "\nNotes:\n\n" + notes;
        log_vbm_failure(item, retval, command, output);
    }
    return retval;
}

void VBOX_VM::log_vbm_failure(const char* item, int retval, const std::string& command, const std::string& output) {
    log_msg("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s\n", item, retval, command.c_str(), output.c_str());
}

int VBOX_VM::vbm_popen_raw(const std::string& command, std::string& output, unsigned timeout, int& exit_status) {
    launch_vboxsvc();
    output.clear();
    exit_status = 0;
    // Nothing is started for an answer nobody waits for.
    if (vbm_calls_abandoned()) return VBM_CALL_ABANDONED;
    // A command we had to end stays ended as it was, whatever it printed.
    int retval = run_shell_capture(command + " 2>&1", output, timeout, exit_status, vbm_abandon_calls);
    if (retval == 0) retval = result_of(output, exit_status);
    return retval;
}

void VBOX_VM::vbm_trace(const std::string& command, const std::string& output, int retval) {
    vbm_replay(command);
    char prefix[GUESTRUN_MSG_PREFIX_LEN];
    guestrun_msg_prefix(prefix, sizeof(prefix));
    char code[32];
    snprintf(code, sizeof(code), "%d", retval);
    std::string record =
        std::string(prefix) + "\nCommand: " + command + "\nExit Code: " + code + "\nOutput:\n" + output + "\n";
    append_record(VBOX_TRACE_FILENAME, record);
}

void VBOX_VM::vbm_replay(const std::string& command) {
    append_record(VBOX_REPLAY_FILENAME, command + "\n");
}

int VBOX_VM::launch_vboxsvc() {
    return ERR_EXEC;
}
