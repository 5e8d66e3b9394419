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

#include "lib/clock.h"
#include "lib/floppyio.h"
#include "standins/vboxmanage/faults.h"
#include "standins/vboxmanage/power_up_errors.h"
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
    bool had_guru = false;  // the guest reached guru meditation in this run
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

// The first line of a readable file, or `def`.
static std::string first_line_of(const char* path, const char* def) {
    std::string text;
    if (!read_whole_file(path, text, 4096) || text.empty()) return def;
    return text.substr(0, text.find('\n'));
}

// /proc/meminfo's value of `key`, megabytes.
static long long meminfo_mb(const char* key) {
    std::string text;
    read_whole_file("/proc/meminfo", text, 1 << 16);
    size_t pos = text.find(key);
    return pos == std::string::npos ? 0 : atoll(text.c_str() + pos + strlen(key)) / 1024;
}

// The installed extension packs, as VBox.log lists them after the host
// (vboxlog_extpack_line_5.2.32.log; the crypto module from 7.0 on, as
// vboxlog_start_7.0.18_solaris_extpack_mismatch.log names it). From 7.2.6
// on the pack names no VRDE module, as its listing shows.
static std::string extpack_lines(const FAULT_RULES& faults) {
    std::string out = "Installed Extension Packs:\n";
    if (faults.find("no-extpack")) return out + "  None installed!\n";
    const RELEASE& r = standin_release();
    std::string vrde = faults.find("no-vrde-module") || r.at_least(V7_2_6) ? "" : "VBoxVRDP";
    std::string crypto = r.at_least(V7_0) ? "; Crypto Module: VBoxPuelCrypto" : "";
    return out + "  " + extpack_name(r) + " (Version: " + r.base + " r" + r.revision + "; VRDE Module: " + vrde +
           crypto + ")\n";
}

// The start of a VM process's log, in the lines and order of
// vboxlog_start_5.2.32_linux.log, vboxlog_start_6.1.16_win.log and
// vboxlog_guru_triple_fault_7.2.12_linux_headless.log (firmware and secure
// boot from 6.1 on), with this host's values; then the VM's first states up
// to powering on (or, for a saved machine, loading its state).
static void write_log_header(const MACHINE& m, const VM_RUN& run, bool write_pid_line) {
    const RELEASE& r = standin_release();
    struct utsname u;
    if (uname(&u) != 0) memset(&u, 0, sizeof u);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    long long total = meminfo_mb("MemTotal:"), avail = meminfo_mb("MemAvailable:");
    std::string h;
    h += format("VirtualBox VM %s r%s linux.amd64 (%s %s) release log\n", r.version.c_str(), r.revision.c_str(),
                __DATE__, __TIME__);
    h += "Log opened " + precise_time(now_seconds()) + "\n";
    h += "Build Type: release\n";
    h += "OS Product: Linux\n";
    h += std::string("OS Release: ") + u.release + "\n";
    h += std::string("OS Version: ") + u.version + "\n";
    h += "DMI Product Name: " + first_line_of("/sys/class/dmi/id/product_name", "To be filled by O.E.M.") + "\n";
    h += "DMI Product Version: " + first_line_of("/sys/class/dmi/id/product_version", "To be filled by O.E.M.") +
         "\n";
    if (r.at_least(V6_1)) {
        h += std::string("Firmware type: ") + (dir_exists("/sys/firmware/efi") ? "UEFI" : "BIOS") + "\n";
        h += "Secure Boot: Disabled\n";
    }
    h += format("Host RAM: %lldMB (%.1fGB) total, %lldMB (%.1fGB) available\n", total, total / 1024.0, avail,
                avail / 1024.0);
    h += "Executable: " + dirname_of(exe) + "/VBoxHeadless\n";
    if (write_pid_line) h += format("Process ID: %d\n", static_cast<int>(getpid()));
    h += "Package type: LINUX_64BITS_GENERIC\n";
    h += extpack_lines(run.faults);
    h += std::string("Console: Machine state changed to '") + console_state(m.state) + "'\n";
    h += format("VM: machine name '%s', uuid {%s}\n", m.name.c_str(), m.uuid.c_str());
    h += format("CPUM: %s CPU(s), %s MB RAM\n", m.setting("cpus").c_str(), m.setting("memory").c_str());
    h += vm_state_lines({"CREATING", "CREATED", m.state == STATE_RESTORING ? "LOADING" : "POWERING_ON"});
    vm_log(m, h);
}

// Counters of the statistics dump that are not the adapter's: the groups
// of vboxlog_host_memory_low_4.2_win_full_tail.log, each with the counters
// VirtualBox keeps per unit.
static const char* const STAT_GROUPS[] = {
    "/CPUM/CPU0",       "/EM/CPU0",         "/GMM",          "/HM/CPU0/Exit", "/HM/CPU0/Switch", "/IEM/CPU0",
    "/IOM/Port",        "/MM/HyperHeap",    "/PDM/Queue",    "/PGM/CPU0/R3",  "/PGM/CPU0/RZ",    "/PGM/Pool",
    "/REM",             "/SELM",            "/TM/CPU0",      "/TRPM/CPU0",    "/VMM/RZRet",      "/Devices/IDE0",
    "/Devices/VMMDev",  "/Devices/ahci0",   "/Devices/8237A", "/PATM",        "/CSAM",           "/VUSB/0",
};
static const char* const STAT_COUNTERS[] = {
    "Calls",   "Count",   "Entries", "Exits",   "Failed",  "Flushes", "Hits",    "Misses",
    "Pages",   "Queued",  "Resets",  "Returns", "Skipped", "Syncs",   "Ticks",   "Time",
    "Traps",   "Updates", "Waits",   "Writes",  "Reads",   "Lost",    "Halts",   "Polls",
};

// The statistics VirtualBox dumps into VBox.log when a VM that failed is
// destroyed: tens of KB of counters in name order, the adapter's traffic
// among them ("/Devices/e1000#0/..." from 6.1 on, as
// vboxlog_stats_dump_6.1_e1000.log names them, "/Devices/E1k0/..." before),
// between the two star lines of the 4.2 log.
static std::string statistics_dump(const MACHINE& m) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::string adapter = standin_release().at_least(V6_1) ? "/Devices/e1000#0/" : "/Devices/E1k0/";
    lines.push_back({adapter + "ReceiveBytes", format("%11.0f bytes", m.rx_bytes)});
    lines.push_back({adapter + "TransmitBytes", format("%11.0f bytes", m.tx_bytes)});
    unsigned seed = 1;
    for (const char* g : STAT_GROUPS) {
        for (const char* k : STAT_COUNTERS) {
            seed = seed * 1103515245u + 12345u;
            lines.push_back({std::string(g) + "/" + k, format("%11u times", (seed >> 16) % 100000)});
        }
    }
    std::sort(lines.begin(), lines.end());
    std::string out = "************************* Statistics *************************\n";
    for (const auto& l : lines) out += format("%-30s%s\n", l.first.c_str(), l.second.c_str());
    return out + "********************* End of statistics **********************\n";
}

// The last lines of a VM process that ends with its machine off or saved;
// after a guru meditation the statistics come between its last two states,
// as vboxlog_host_memory_low_4.2_win_full_tail.log ends. Then the console
// names the machine's new state (vboxlog_poweroff_6.1.16_ubuntu.log),
// unless a failed power-up has named it already.
static void write_log_end(const MACHINE& m, const VM_RUN& run, bool console_line = true) {
    vm_log(m, vm_state_lines({"OFF", "DESTROYING"}));
    if (run.had_guru) vm_log(m, statistics_dump(m));
    vm_log(m, vm_state_lines({"DESTROYING", "TERMINATED"}));
    if (console_line) vm_log(m, std::string("Console: Machine state changed to '") + console_state(m.state) + "'\n");
}

// The guest's registers as a VM that failed is powered off, in the frame
// of vboxlog_host_memory_low_4.2_win_full_tail.log.
static std::string guest_state_at_power_off() {
    return "****************** Guest state at power off ******************\n"
           "Guest CPUM (VCPU 0) state: \n"
           "rax=0000000000000000 rbx=0000000000000000 rcx=0000000000000000 rdx=0000000000000000\n"
           "rip=0000000000000000 rsp=0000000000000000 rbp=0000000000000000 iopl=0      nv up di pl zr na po nc\n"
           "************** End of Guest state at power off ***************\n";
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

// From 7.2 on the device names itself before each guest line, as
// vboxlog_guru_triple_fault_7.2.12_linux_headless.log shows; earlier
// releases write them as vboxlog_guestlog_4.3.20_bios.log does.
static void guest_log(const MACHINE& m, const std::string& text) {
    vm_log(m, std::string(standin_release().at_least(V7_2) ? "VMMDev: " : "") + "Guest Log: " + text + "\n");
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
// The guru meditation of a triple fault: the state change, then the
// banner of vboxlog_guru_4.3_osx.log.
static void guest_crash(VM_RUN& run, MACHINE& m, const std::string& how) {
    if (how == "gurumeditation") {
        move_state(m, EVENT_GUEST_PANIC);
        run.had_guru = true;
        vm_log(m,
               "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n"
               "!!\n!!                 Guru Meditation 1155 (VINF_EM_TRIPLE_FAULT)\n!!\n");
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
        guest_crash(run, m, word);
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

// The host runs out of memory for the guest: the page allocator's lines
// and the runtime error of vboxlog_host_memory_low_4.2_win_at_guru.log
// (rc VERR_NO_MEMORY, or the one the rule names), then guru meditation,
// without a banner, as there.
static void host_memory_low(VM_RUN& run, MACHINE& m, const std::string& rc) {
    std::string pages;
    for (int i = 0; i < 2; i++) {
        pages += format(
            "PGM: Failed to procure handy pages; rc=%s rcAlloc=VINF_SUCCESS rcSeed=VINF_SUCCESS cHandyPages=0x%x\n"
            "     cAllPages=0xc1048 cPrivatePages=0x%x cSharedPages=0x0 cZeroPages=0x%x\n"
            "GMM: Statistics:\n"
            "     Allocated pages: 4f36c\n"
            "     Maximum   pages: c009e\n"
            "     Ballooned pages: 0\n",
            rc.c_str(), 8 - i, 0x50368 + i, 0x70cba - i);
    }
    vm_log(m, pages +
                  "VM: Raising runtime error 'HostMemoryLow' (fFlags=0x2)\n"
                  "Console: VM runtime error: fatal=false, errorID=HostMemoryLow message=\"Unable to allocate and "
                  "lock memory. The virtual machine will be paused. Please close applications to free up memory or "
                  "close the VM\"\n");
    move_state(m, EVENT_GUEST_PANIC);
    run.had_guru = true;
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
    if (s == STATE_GURUMEDITATION) run.had_guru = true;
    if (state_accepts(s, EVENT_BOOTED) && now_seconds() - m.state_since >= transient_seconds(run.faults, VM_BOOT_SECONDS)) {
        move_state(m, EVENT_BOOTED);
        if (m.state == STATE_RUNNING) vm_log(m, "VBoxHeadless: starting event loop\n");
        return true;
    }
    if (s == STATE_STOPPING) {
        // The power-off the command asked for ends here, once the machine
        // has been stopping as long as the command said.
        if (now_seconds() - m.state_since < m.stopping_seconds) return true;
        if (run.had_guru) vm_log(m, guest_state_at_power_off());
        vm_log(m, "PDMR3PowerOff: 1 262 703 ns run time\n");
        move_state(m, EVENT_POWERED_OFF);
        return false;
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
    double low_at = fault_time(run.faults, "host-memory-low");
    if (crosses(low_at, before, after)) {
        m.guest.time = low_at;
        host_memory_low(run, m, run.faults.find("host-memory-low")->opt("rc", "VERR_NO_MEMORY"));
        return true;
    }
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
        // In the order of vboxlog_no_vmx_6.1.10.log and
        // vboxlog_nem_vm_create_failed_6.0_win.log.
        vm_log(m, power_up_failure_log(how.start_error, how.start_form, standin_release().number));
        MACHINE_STATE before = m.state;
        move_state(m, EVENT_START_FAILED);
        vm_log(m, power_up_failed_line(how.start_error));
        write_log_end(m, run, false);
        save_machine(m);
        svc_log_state_change(run.home, run.reg, m, before);
        return false;
    }
    if (how.crash_on_restore && m.state == STATE_RESTORING) {
        vm_log(m, "VM process crashed while loading the saved state (simulated)\n");
        _exit(1);
    }
    if (how.crash_on_start) {
        vm_log(m, "VM process crashed while powering up (simulated)\n");
        _exit(1);
    }
    if (how.vrde_unavailable && m.setting("vrde") == "on") {
        vm_log(m, "VRDE: VirtualBox Remote Desktop Extension is not available.\n");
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
            if (own == STOPPED) write_log_end(m, run);
            if (own != OWN) return;
            MACHINE_STATE before = m.state;
            bool keep = tick(run, m);
            save_machine(m);
            svc_log_state_change(home, run.reg, m, before);
            if (!keep) {
                write_log_end(m, run);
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
