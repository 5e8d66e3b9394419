// VBoxManage stand-in: a stateful replacement for VirtualBox's management
// tool, for tests and for trying a job without VirtualBox. See README.md.
//
// One invocation: read the fault rules, let the rules that answer for every
// command have their say, run the subcommand, print its output and append
// one line to the calls log.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/invocation.h"
#include "standins/vboxmanage/store.h"
#include "standins/vboxmanage/version.h"

using namespace vbox;

// Longest hang a fault rule may ask for, seconds.
static const double MAX_HANG_SECONDS = 3600;

// Arguments as received, one blank between them; an argument that is empty
// or holds a blank, a quote, a backslash or a control character is written
// in double quotes with \" \\ \n \t escapes.
static std::string quote_args(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) {
        if (!out.empty()) out += ' ';
        bool plain = !a.empty();
        for (unsigned char ch : a) plain = plain && ch > ' ' && ch != '"' && ch != '\\' && ch != 0x7f;
        if (plain) {
            out += a;
            continue;
        }
        out += '"';
        for (char ch : a) {
            if (ch == '"' || ch == '\\')
                out += std::string("\\") + ch;
            else if (ch == '\n')
                out += "\\n";
            else if (ch == '\t')
                out += "\\t";
            else
                out += ch;
        }
        out += '"';
    }
    return out;
}

// One line: time, status (ok, error, rejected, injected, hanging), result
// code, arguments; separated by tabs.
static void record_call(const std::string& home, const char* status, unsigned rc,
                        const std::vector<std::string>& args) {
    make_dirs(home);
    append_file(home + "/VBoxManage.calls",
                iso_time(now_seconds()) + "\t" + status + "\t" + format("0x%08x", rc) + "\t" + quote_args(args) + "\n");
}

static const char* status_of(const INVOCATION& c) {
    if (c.rejected) return "rejected";
    if (c.injected) return "injected";
    return c.rc != 0 || c.exit_status != 0 ? "error" : "ok";
}

// An "open-files" rule: one line in VBoxManage.fds with the arguments and
// every descriptor this invocation was given beyond standard input, output
// and error, as NUMBER=TARGET. Read before the stand-in opens anything of
// its own (the rules file is closed again by then), so whatever is listed
// was inherited from the caller.
static void record_open_files(const std::string& home, const std::vector<std::string>& args) {
    std::string listed;
    DIR* dir = opendir("/proc/self/fd");
    if (dir) {
        while (struct dirent* e = readdir(dir)) {
            int fd = atoi(e->d_name);
            if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd <= STDERR_FILENO || fd == dirfd(dir)) continue;
            char target[4096];
            ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
            target[n > 0 ? n : 0] = '\0';
            listed += format(" %d=%s", fd, target);
        }
        closedir(dir);
    }
    make_dirs(home);
    append_file(home + "/VBoxManage.fds", quote_args(args) + "\t" + (listed.empty() ? "" : listed.substr(1)) + "\n");
}

// The text of a result code on a "Code" line: E_FAIL's of
// err_e_fail_lockmachine_win.txt for every code but the service's.
static const char* code_description(unsigned code) {
    return code == CO_E_SERVER_EXEC_FAILURE ? "Server execution failed" : "Unspecified error";
}

// A "fail" rule's answer. With code=, in the form the rule names:
// - form=details (default): the error line and the Details line;
// - form=code: the error line (only with text=) and the "Code NAME (0x...)
//   - ... (extended info not available)" line of
//   err_e_fail_lockmachine_win.txt;
// - form=progress: an operation that fails in its progress object, as
//   err_snapshot_delete_e_fail_4.3_win.txt: "0%...", "Progress state:
//   NAME", the error line and the Code line.
// With only text=, the text as the error line: VBoxManage's own complaint,
// whose code is the one the text names, else none. The rules read only
// codes of the right form (faults.h).
static void answer_fail(INVOCATION& c, const FAULT_RULE& r) {
    std::string text = r.opt("text");
    std::string form = r.opt("form", "details");
    std::string line = text.empty() ? "Injected failure of '" + c.command + "'" : text;
    unsigned code = 0;
    if (!parse_result_code(r.opt("code"), code)) {
        c.err += "VBoxManage: error: " + line + "\n";
        size_t p = text.find("(0x");
        c.rc = p == std::string::npos ? 0 : static_cast<unsigned>(strtoul(text.c_str() + p + 1, nullptr, 16));
        return;
    }
    if (form == "details") {
        report_error(c, code, line, "Standin", "IFault");
        return;
    }
    std::string code_line = format("VBoxManage: error: Code %s (0x%08x) - %s (extended info not available)\n",
                                   code_name(code), code, code_description(code));
    if (form == "progress") {
        c.out += std::string("0%...\nProgress state: ") + code_name(code) + "\n";
        c.err += "VBoxManage: error: " + line + "\n" + code_line;
    } else {
        c.err += (text.empty() ? "" : "VBoxManage: error: " + text + "\n") + code_line;
    }
    c.rc = code;
}

// A "hang" rule: the call is recorded as hanging, then waits before the
// command runs.
static void hang(INVOCATION& c, const FAULT_RULE& r, const std::vector<std::string>& all_args) {
    double s = atof(r.opt("seconds", "60").c_str());
    // A negative or non-numeric value would make nanosleep fail
    // at once, and the loop below would never end.
    if (!(s >= 0)) s = 0;
    if (s > MAX_HANG_SECONDS) s = MAX_HANG_SECONDS;
    record_call(c.home, "hanging", 0, all_args);
    struct timespec ts = {static_cast<time_t>(s), static_cast<long>((s - static_cast<time_t>(s)) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The registered machine a command line addresses, by its name; empty when
// it addresses none (list, createvm) or one that is not registered.
static std::string addressed_machine(const INVOCATION& c) {
    std::string key = machine_of(c.command, c.args);
    if (key.empty()) return "";
    REGISTRY reg = load_registry(c.home);
    REGISTERED_MACHINE* rm = reg.find_machine(key);
    return rm ? rm->name : "";
}

// A session-locked rule applies only to a command that addresses a
// registered machine: only a machine has a session to be locked.
static bool session_locked(INVOCATION& c, const std::string& verb, std::string& machine) {
    if (!c.faults.find("session-locked")) return false;
    machine = addressed_machine(c);
    return !machine.empty() && c.faults.fire(c.home, "session-locked", c.command, verb);
}

// Answers of fault rules that stand in for the whole command. True when
// the command must not run.
static bool apply_global_faults(INVOCATION& c, const std::vector<std::string>& all_args) {
    std::string verb = verb_of(c.command, c.args);
    std::string machine;
    if (c.faults.fire(c.home, "rpc-unavailable", c.command, verb)) {
        c.err +=
            "VBoxManage: error: Failed to create the VirtualBox object!\n"
            "VBoxManage: error: Code RPC_S_SERVER_UNAVAILABLE - The RPC server is unavailable "
            "(extended info not available)\n";
        c.rc = RPC_S_SERVER_UNAVAILABLE;
    } else if (c.faults.fire(c.home, "service-unreachable", c.command, verb)) {
        c.err += format(
            "VBoxManage: error: Failed to create the VirtualBox object!\n"
            "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x%08x) - Server "
            "execution failed (extended info not available)\n"
            "VBoxManage: error: Most likely, the VirtualBox COM server is not running "
            "or failed to start.\n",
            CO_E_SERVER_EXEC_FAILURE);
        c.rc = CO_E_SERVER_EXEC_FAILURE;
    } else if (session_locked(c, verb, machine)) {
        report_session_locked(c, machine);
    } else if (const FAULT_RULE* r = c.faults.fire(c.home, "fail", c.command, verb)) {
        answer_fail(c, *r);
    } else {
        if (const FAULT_RULE* h = c.faults.fire(c.home, "hang", c.command, verb)) hang(c, *h, all_args);
        if (c.faults.fire(c.home, "no-driver", c.command, verb)) {
            c.out += kernel_module_warning();
            c.injected = true;
            c.no_driver = true;
        }
        return false;
    }
    c.injected = true;
    c.exit_status = 1;
    return true;
}

int main(int argc, char** argv) {
    std::vector<std::string> all_args(argv + 1, argv + argc);
    INVOCATION c;
    c.home = user_home();
    size_t i = 0;
    while (i < all_args.size() && (all_args[i] == "-q" || all_args[i] == "--nologo" || all_args[i] == "-nologo")) {
        c.quiet = true;
        i++;
    }
    if (i < all_args.size()) {
        c.command = all_args[i];
        c.args.assign(all_args.begin() + i + 1, all_args.end());
    }

    c.faults.load(c.home);
    for (const std::string& p : c.faults.problems) {
        fprintf(stderr, "VBoxManage: warning: fault rules: %s\n", p.c_str());
    }
    std::string release_problem;
    standin_release(&release_problem);
    if (!release_problem.empty()) fprintf(stderr, "VBoxManage: warning: %s\n", release_problem.c_str());
    if (c.faults.fire(c.home, "open-files", c.command, verb_of(c.command, c.args))) record_open_files(c.home, all_args);
    if (c.command.empty() || c.command == "--help" || c.command == "-h") {
        c.command = "help";
        c.args.clear();
    }
    if (!apply_global_faults(c, all_args)) run_command(c);

    fputs(c.out.c_str(), stdout);
    fflush(stdout);
    fputs(c.err.c_str(), stderr);
    record_call(c.home, status_of(c), c.rc, all_args);
    return c.exit_status;
}
