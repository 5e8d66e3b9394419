// The simulated VM process; see vm_process.h.
#include "standins/vboxmanage/vm_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "guestrun/floppyio.h"
#include "lib/util.h"
#include "standins/vboxmanage/faults.h"
#include "standins/vboxmanage/version.h"

namespace vbox {

const char* const GUEST_SCRIPT_MAGIC = "#guestscript";

// Guest actions that take no argument, one argument word, or a text.
static const char* const GUEST_VERBS[] = {
    "log", "cpu", "net", "append", "create", "floppy", "oom", "crash", "poweroff",
};

// Longest stretch of wall time one tick may add to the guest clock: a
// process held up (stopped, starved) must not leap over guest work.
static const double MAX_TICK_ADVANCE = 0.5;

bool parse_guest_script(const std::string& text, std::vector<GUEST_ACTION>& actions,
                        std::vector<std::string>& problems) {
    actions.clear();
    if (!starts_with(text, GUEST_SCRIPT_MAGIC)) return false;
    int line_no = 0;
    for (std::string line : split(text, '\n')) {
        line_no++;
        if (line_no == 1) continue;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        char verb[32] = "";
        double at = 0;
        int consumed = 0;
        if (sscanf(line.c_str() + start, "at %lf %31s %n", &at, verb, &consumed) < 2 || at < 0) {
            problems.push_back(format("line %d: expected 'at <seconds> <action> ...'", line_no));
            continue;
        }
        bool known = false;
        for (const char* v : GUEST_VERBS) known = known || !strcmp(v, verb);
        if (!known) {
            problems.push_back(format("line %d: unknown action '%s'", line_no, verb));
            continue;
        }
        GUEST_ACTION a;
        a.at = at;
        a.verb = verb;
        a.line = line_no;
        a.arg = consumed > 0 ? line.substr(start + consumed) : std::string();
        actions.push_back(a);
    }
    std::stable_sort(actions.begin(), actions.end(),
                     [](const GUEST_ACTION& x, const GUEST_ACTION& y) { return x.at < y.at; });
    return true;
}

// ---- the process ----------------------------------------------------------

static volatile sig_atomic_t continued = 0;

static void on_sigcont(int) {
    continued = 1;
}

struct VM_RUN {
    std::string home;
    std::string uuid;
    REGISTRY reg;  // as loaded with the machine, for the service log
    std::vector<GUEST_ACTION> script;
    std::vector<std::string> script_problems;
    bool is_script = false;
    std::string floppy_path;  // image of the floppy drive
    FAULT_RULES faults;
    double last_tick = 0;
};

// What this process finds of its machine at a tick.
enum OWNERSHIP {
    OWN,      // the machine runs with this process
    STOPPED,  // a command stopped it (poweroff, savestate): the process ends
    GONE,     // unregistered, deleted, or handed to another process
};

static OWNERSHIP load_own(VM_RUN& run, MACHINE& m) {
    run.reg = load_registry(run.home);
    if (!load_registered(run.reg, run.uuid, m)) return GONE;
    if (m.pid == getpid()) return OWN;
    return m.pid == 0 && !state_has_process(m.state) ? STOPPED : GONE;
}

static void rotate_logs(const MACHINE& m) {
    make_dirs(m.log_dir());
    for (int i = 3; i >= 1; i--) {
        std::string from = i == 1 ? m.log_path() : format("%s.%d", m.log_path().c_str(), i - 1);
        rename(from.c_str(), format("%s.%d", m.log_path().c_str(), i).c_str());
    }
}

static std::string host_description() {
    struct utsname u;
    if (uname(&u) != 0) return "Linux";
    return format("%s %s %s", u.sysname, u.release, u.machine);
}

// The installed extension packs, as VBox.log lists them after the host
// (vboxlog_extpack_line_5.2.32.log).
static std::string extpack_lines(const FAULT_RULES& faults) {
    std::string out = "Installed Extension Packs:\n";
    if (faults.find("no-extpack")) return out + "  None installed!\n";
    const RELEASE& r = standin_release();
    std::string vrde = faults.find("no-vrde-module") ? "" : "VBoxVRDP";
    return out + "  " + extpack_name(r) + " (Version: " + r.base + " r" + r.revision + "; VRDE Module: " + vrde + ")\n";
}

// The start of a VM process's log: the release, the host, the process, the
// extension packs, and the VM's first states up to powering on (or, for a
// saved machine, loading its state).
static void write_log_header(const MACHINE& m, const VM_RUN& run, bool write_pid_line) {
    const RELEASE& r = standin_release();
    std::string h;
    h += format("VirtualBox VM %s r%s linux.amd64 (stand-in) release log\n", r.version.c_str(), r.revision.c_str());
    h += "Log opened " + precise_time(now_seconds()) + "\n";
    h += "Build Type: release\n";
    h += "OS Product: Linux\n";
    h += "OS Release: " + host_description() + "\n";
    h += format("Host RAM: %ldMB\n", sysconf(_SC_PHYS_PAGES) / 1024 * sysconf(_SC_PAGESIZE) / 1024);
    h += "Executable: VBoxHeadless\n";
    if (write_pid_line) h += format("Process ID: %d\n", static_cast<int>(getpid()));
    h += "Package type: LINUX_64BITS_GENERIC\n";
    h += extpack_lines(run.faults);
    h += std::string("Console: Machine state changed to '") + console_state(m.state) + "'\n";
    h += format("VM: machine name '%s', uuid {%s}\n", m.name.c_str(), m.uuid.c_str());
    h += format("CPUM: %s CPU(s), %s MB RAM\n", m.setting("cpus").c_str(), m.setting("memory").c_str());
    h += vm_state_lines({"CREATING", "CREATED", m.state == STATE_RESTORING ? "LOADING" : "POWERING_ON"});
    vm_log(m, h);
}

// The last lines of a VM process that ends with its machine off or saved.
static void write_log_end(const MACHINE& m) {
    vm_log(m, vm_state_lines({"OFF", "DESTROYING", "TERMINATED"}));
}

static void find_devices(VM_RUN& run, const MACHINE& m) {
    for (const ATTACHMENT& a : m.attachments) {
        if (a.type == "hdd") {
            std::string head;
            read_whole_file(a.path, head, 1 << 20);
            run.is_script = parse_guest_script(head, run.script, run.script_problems);
            break;
        }
    }
    for (const ATTACHMENT& a : m.attachments) {
        if (a.type == "fdd" && !a.path.empty()) {
            run.floppy_path = a.path;
            break;
        }
    }
}

// Host path of the guest's shared folder: the one named "shared", else the
// first; empty when there is none. Read at every action, since a transient
// folder may come and go while the machine runs.
static std::string shared_dir_of(const MACHINE& m) {
    std::string dir;
    for (const SHARED_FOLDER& f : m.sharedfolders) {
        if (dir.empty() || f.name == "shared") dir = f.hostpath;
    }
    return dir;
}

// A file name the guest may write in its shared folder: no way out of it.
static bool safe_shared_name(const std::string& name) {
    return !name.empty() && name[0] != '/' && name.find("..") == std::string::npos;
}

static void guest_log(const MACHINE& m, const std::string& text) {
    vm_log(m, "Guest Log: " + text + "\n");
}

// A guest script's own error is the guest's message: a guest log line, so
// that it reaches whoever reads the guest's messages.
static void script_problem(const MACHINE& m, const std::string& text) {
    guest_log(m, "guest script: " + text);
}

// Guest seconds a "floppy" action waits for the host's message by default.
static const double FLOPPY_WAIT_SECONDS = 30;

// A "floppy" action waits, as a guest polling its floppy would, until the
// host has raised its control byte or the action's wait is over. True while
// it must go on waiting at guest time `now`.
static bool floppy_pending(const VM_RUN& run, const GUEST_ACTION& a, double now) {
    if (a.verb != "floppy" || run.floppy_path.empty()) return false;
    size_t blank = a.arg.find(' ');
    double wait = blank == std::string::npos ? FLOPPY_WAIT_SECONDS : atof(a.arg.c_str() + blank + 1);
    if (now - a.at >= wait) return false;
    std::string image;
    if (!read_whole_file(run.floppy_path, image, FLOPPY_IMAGE_SIZE)) return false;
    return image.size() <= static_cast<size_t>(FLOPPY_CTRL_HOST_TO_GUEST) || image[FLOPPY_CTRL_HOST_TO_GUEST] != 1;
}

// append, create and floppy: a file in the shared folder, named by the
// action's first word; `text` is the rest of its words.
static void write_shared_file(const VM_RUN& run, const MACHINE& m, const GUEST_ACTION& a, const std::string& name,
                              const std::string& text) {
    std::string dir = shared_dir_of(m);
    if (dir.empty()) return script_problem(m, format("line %d: no shared folder", a.line));
    if (!safe_shared_name(name)) return script_problem(m, format("line %d: bad file name '%s'", a.line, name.c_str()));
    std::string path = dir + "/" + name;
    if (a.verb == "append") {
        append_file(path, unescape_text(text) + "\n");
    } else if (a.verb == "create") {
        write_file_atomic(path, unescape_text(text));
    } else if (run.floppy_path.empty() || !file_exists(run.floppy_path)) {
        script_problem(m, format("line %d: no floppy disk", a.line));
    } else {
        FloppyIO floppy(run.floppy_path.c_str(), F_NOCREATE | F_NO_RESET | F_GUEST_SIDE);
        std::string received;
        if (floppy.receive(&received) < 0) {
            script_problem(m, format("line %d: floppy read failed: %s", a.line, floppy.error_text.c_str()));
        } else {
            write_file_atomic(path, received);
        }
    }
}

// "crash gurumeditation" leaves the process in guru meditation until it is
// powered off; any other crash ends the process without a word in the state:
// the machine reads as aborted, as after a real crash of the VM process.
static void guest_crash(MACHINE& m, const std::string& how) {
    if (how == "gurumeditation") {
        vm_log(m,
               "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n"
               "!!\n!!         VCPU0: Guru Meditation -2701 (VERR_TRPM_DONT_PANIC)\n!!\n");
        move_state(m, EVENT_GUEST_PANIC);
        return;
    }
    vm_log(m, "VM process crashed (simulated)\n");
    _exit(1);
}

// Runs one guest action. Returns false when the process must end after
// saving (the guest powered off).
static bool perform(VM_RUN& run, MACHINE& m, const GUEST_ACTION& a) {
    std::string word = a.arg.substr(0, a.arg.find(' '));
    std::string rest = a.arg.find(' ') == std::string::npos ? "" : a.arg.substr(a.arg.find(' ') + 1);
    if (a.verb == "log") {
        guest_log(m, unescape_text(a.arg));
    } else if (a.verb == "cpu") {
        m.guest.cpu_percent = std::max(0, std::min(100, atoi(word.c_str())));
    } else if (a.verb == "net") {
        m.guest.tx_rate = std::max(0.0, atof(word.c_str()));
        m.guest.rx_rate = std::max(0.0, atof(rest.c_str()));
    } else if (a.verb == "append" || a.verb == "create" || a.verb == "floppy") {
        write_shared_file(run, m, a, word, rest);
    } else if (a.verb == "oom") {
        guest_log(m, "EXIT_OUT_OF_MEMORY");
    } else if (a.verb == "crash") {
        guest_crash(m, word);
    } else if (a.verb == "poweroff") {
        vm_log(m, "Guest requested power off\n");
        move_state(m, EVENT_GUEST_POWER_OFF);
        return false;
    }
    return true;
}

// Traffic allowed through the adapter, bytes per second: the cable must be
// connected, and the bandwidth group and adapter speed cap the guest's rate.
static double traffic_cap(const MACHINE& m) {
    if (m.setting("cableconnected1") != "on" || m.setting("nic1") == "none" || m.setting("nic1") == "null") {
        return 0;
    }
    double cap = 1e300;
    const BANDWIDTH_GROUP* group = nullptr;
    for (const BANDWIDTH_GROUP& g : m.bwgroups) {
        if (g.type == "network" && (g.name == m.setting("nicbandwidthgroup1") || !group)) group = &g;
    }
    if (group) cap = std::min(cap, group->bytes_per_second);
    double kbps = atof(m.setting("nicspeed1").c_str());
    if (kbps > 0) cap = std::min(cap, kbps * 1000 / 8);
    return cap;
}

// Guest time after which a fault rule strikes, or -1.
static double fault_time(const FAULT_RULES& faults, const char* kind) {
    const FAULT_RULE* r = faults.find(kind);
    return r ? atof(r->opt("at", "0").c_str()) : -1;
}

static bool crosses(double t, double before, double after) {
    return t >= 0 && (t > before || (before == 0 && t == 0)) && t <= after;
}

// One step of the work loop, under the state lock. Returns false when the
// process must end.
static bool tick(VM_RUN& run, MACHINE& m) {
    double now = dtime_monotonic();
    double dt = now - run.last_tick;
    run.last_tick = now;
    if (continued) {
        continued = 0;
        dt = 0;  // the time spent stopped is not guest time
    }
    dt = std::min(std::max(dt, 0.0), MAX_TICK_ADVANCE);

    MACHINE_STATE s = m.state;
    if (!state_has_process(s)) return false;
    if (state_accepts(s, EVENT_BOOTED) && now_seconds() - m.state_since >= VM_BOOT_SECONDS) {
        move_state(m, EVENT_BOOTED);
        return true;
    }
    if (!state_guest_runs(s)) return true;

    double before = m.guest.time;
    double after = before + dt;
    while (m.guest.script_pos < run.script.size() && run.script[m.guest.script_pos].at <= after) {
        const GUEST_ACTION& a = run.script[m.guest.script_pos];
        if (floppy_pending(run, a, after)) break;  // later actions wait behind it
        m.guest.time = std::max(m.guest.time, a.at);
        m.guest.script_pos++;
        if (!perform(run, m, a)) return false;
        if (m.state == STATE_GURUMEDITATION) return true;
    }
    double oom_at = fault_time(run.faults, "guest-oom");
    if (crosses(oom_at, before, after)) guest_log(m, "EXIT_OUT_OF_MEMORY");
    double crash_at = fault_time(run.faults, "guest-crash");
    if (crosses(crash_at, before, after)) {
        GUEST_ACTION crash;
        crash.verb = "crash";
        crash.arg = run.faults.find("guest-crash")->opt("state", "aborted");
        m.guest.time = crash_at;
        perform(run, m, crash);
        return true;
    }
    m.guest.time = after;

    double cap = traffic_cap(m);
    m.tx_bytes += std::min(m.guest.tx_rate, cap) * dt;
    m.rx_bytes += std::min(m.guest.rx_rate, cap) * dt;
    return true;
}

// Burns `share` of one CPU for one tick period, sleeping the rest.
static void spend_tick(double share) {
    double start = dtime_monotonic();
    double busy_until = start + VM_TICK_SECONDS * share;
    volatile unsigned long spin = 0;
    while (dtime_monotonic() < busy_until) spin = spin + 1;
    double left = start + VM_TICK_SECONDS - dtime_monotonic();
    if (left > 0) {
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(left);
        ts.tv_nsec = static_cast<long>((left - ts.tv_sec) * 1e9);
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
}

// Under the lock, before the first tick: the new log, then the power-up
// that fails (start-error), dies (restore-crash) or goes on. False when
// the process ends here.
static bool power_up(VM_RUN& run, MACHINE& m, const VM_START& how) {
    rotate_logs(m);
    write_log_header(m, run, how.pid_line);
    if (!how.start_error.empty()) {
        vm_log(m, format("VMSetError: Power up failed (%s)\n"
                         "Power up failed (vrc=%s, rc=NS_ERROR_FAILURE (0X80004005))\n",
                         how.start_error.c_str(), how.start_error.c_str()));
        MACHINE_STATE before = m.state;
        move_state(m, EVENT_START_FAILED);
        write_log_end(m);
        save_machine(m);
        svc_log_state_change(run.home, run.reg, m, before);
        return false;
    }
    if (how.crash_on_restore && m.state == STATE_RESTORING) {
        vm_log(m, "VM process crashed while loading the saved state (simulated)\n");
        _exit(1);
    }
    find_devices(run, m);
    for (const std::string& p : run.script_problems) script_problem(m, p);
    if (!run.is_script) guest_log(m, "no guest script on the boot disk; the guest idles");
    return true;
}

static void vm_main(const std::string& home, const std::string& uuid, const VM_START& how) {
    prctl(PR_SET_NAME, "VBoxHeadless", 0, 0, 0);
    struct sigaction sa = {};
    sa.sa_handler = on_sigcont;
    sigaction(SIGCONT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (chdir("/") != 0) {
        // Not fatal: the process only uses absolute paths.
    }

    VM_RUN run;
    run.home = home;
    run.uuid = uuid;
    run.faults.load(home);
    MACHINE m;
    {
        STATE_LOCK lock(home);
        if (load_own(run, m) != OWN || !power_up(run, m, how)) return;
    }

    run.last_tick = dtime_monotonic();
    for (;;) {
        int share = 0;
        {
            STATE_LOCK lock(home);
            OWNERSHIP own = load_own(run, m);
            if (own == STOPPED) write_log_end(m);
            if (own != OWN) return;
            MACHINE_STATE before = m.state;
            bool keep = tick(run, m);
            save_machine(m);
            svc_log_state_change(home, run.reg, m, before);
            if (!keep) {
                write_log_end(m);
                return;
            }
            if (state_guest_runs(m.state)) {
                int cap = atoi(m.setting("cpuexecutioncap").c_str());
                share = std::min(m.guest.cpu_percent, cap > 0 ? cap : 100);
            }
        }
        spend_tick(share / 100.0);
    }
}

int spawn_vm_process(const std::string& home, const std::string& uuid, const VM_START& how, int& go_fd) {
    int pid_pipe[2], go_pipe[2];
    if (pipe2(pid_pipe, O_CLOEXEC) != 0) return -1;
    if (pipe2(go_pipe, O_CLOEXEC) != 0) {
        close(pid_pipe[0]);
        close(pid_pipe[1]);
        return -1;
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        // Intermediate child: new session, fork the VM process, report its
        // pid and leave, so the VM process is reparented and never a zombie
        // of the short-lived VBoxManage.
        setsid();
        pid_t vm = fork();
        if (vm > 0) {
            int v = vm;
            if (write(pid_pipe[1], &v, sizeof v) != sizeof v) _exit(1);
            _exit(0);
        }
        if (vm < 0) _exit(1);
        // The VM process keeps none of the caller's descriptors: an inherited
        // output pipe would keep the caller's reader waiting for end of file.
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd < 3; fd++) dup2(null_fd, fd);
        long max_fd = sysconf(_SC_OPEN_MAX);
        if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
        for (int fd = 3; fd < max_fd; fd++) {
            if (fd != go_pipe[0]) close(fd);
        }
        char c;
        while (read(go_pipe[0], &c, 1) < 0 && errno == EINTR) {
        }
        close(go_pipe[0]);
        vm_main(home, uuid, how);
        _exit(0);
    }
    close(pid_pipe[1]);
    close(go_pipe[0]);
    int vm_pid = -1;
    if (read(pid_pipe[0], &vm_pid, sizeof vm_pid) != sizeof vm_pid) vm_pid = -1;
    close(pid_pipe[0]);
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (vm_pid <= 0) {
        close(go_pipe[1]);
        return -1;
    }
    go_fd = go_pipe[1];
    return vm_pid;
}

void release_vm_process(int go_fd) {
    if (go_fd >= 0) close(go_fd);
}

}  // namespace vbox
