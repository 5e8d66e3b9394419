// list: machines, media, the host and the extension packs.
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/store.h"
#include "standins/vboxmanage/version.h"

namespace vbox {

// Answers one list word by appending text to c.out, without changing the registry. cmd_list picks
// the word and hands it to one printer: the host and extension pack answers need no registry and
// come first, while machines and media are printed from a registry loaded for this call. Fault
// rules in c.faults can alter the host and pack answers, and each rule that takes effect sets
// c.injected. The two /proc readers supply host values and fall back to fixed text when a key is
// not found.
static std::string meminfo_mb(const char* key) {
    std::string text;
    read_whole_file("/proc/meminfo", text, 1 << 16);
    size_t pos = text.find(key);
    if (pos == std::string::npos) return "0";
    // atoll skips the blanks after the key and stops at the unit. The kernel counts in kB, so
    // 16384000 kB gives 16000, rounded down.
    return format("%lld", atoll(text.c_str() + pos + strlen(key)) / 1024);
}

static std::string cpu_model() {
    std::string text;
    read_whole_file("/proc/cpuinfo", text, 1 << 16);
    size_t pos = text.find("model name");
    if (pos == std::string::npos) return "unknown";
    size_t colon = text.find(':', pos);
    size_t end = text.find('\n', pos);
    // A colon beyond the line end belongs to a later line and must not be used. If the text has no
    // final newline, end is npos and the test still holds.
    if (colon == std::string::npos || colon > end) return "unknown";
    // Skips the colon and the blank after it. With end at npos the length is huge, and substr cuts
    // it at the end of the text.
    return text.substr(colon + 2, end - colon - 2);
}

// In the lines and order of hostinfo_7.2.20_win11_12cpu.txt, followed by
// the operating system lines of hostinfo_7.2.20_win11.txt (whose other
// lines come in the same order), with this host's values. The three
// processor feature lines after nested paging are printed from 7.0 on.
// The no-hwvirt rule answers as a host without VT-x or AMD-V.
static void list_hostinfo(INVOCATION& c) {
    const FAULT_RULE* r = c.faults.find("hostinfo");
    if (r && r->target == "empty") {
        c.injected = true;
        return;
    }
    std::string& o = c.out;
    if (r && r->target == "no-driver") {
        c.injected = true;
        o += kernel_module_warning();
    }
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    struct utsname u;
    uname(&u);
    bool hwvirt = c.faults.find("no-hwvirt") == nullptr;
    if (!hwvirt) c.injected = true;
    const char* virt = hwvirt ? "yes" : "no";
    o += "Host Information:\n\n";
    o += "Host time: " + precise_time(now_seconds()) + "\n";
    o += format("Processor online count: %ld\n", cpus);
    o += format("Processor count: %ld\n", sysconf(_SC_NPROCESSORS_CONF));
    o += format("Processor online core count: %ld\n", cpus);
    o += format("Processor core count: %ld\n", cpus);
    o += std::string("Processor supports HW virtualization: ") + virt + "\n";
    o += "Processor supports PAE: yes\n";
    o += "Processor supports long mode: yes\n";
    o += std::string("Processor supports nested paging: ") + virt + "\n";
    if (standin_release().at_least(V7_0)) {
        o += std::string("Processor supports unrestricted guest: ") + virt + "\n";
        o += "Processor supports nested HW virtualization: no\n";
        o += "Processor supports virt. vmsave/vmload: no\n";
    }
    std::string model = cpu_model();
    for (long i = 0; i < cpus; i++) {
        o += format("Processor#%ld speed: unknown\n", i);
        o += format("Processor#%ld description: %s\n", i, model.c_str());
    }
    o += "Memory size: " + meminfo_mb("MemTotal:") + " MByte\n";
    o += "Memory available: " + meminfo_mb("MemAvailable:") + " MByte\n";
    o += std::string("Operating system: ") + u.sysname + "\n";
    o += std::string("Operating system version: ") + u.release + "\n";
}

// The Oracle extension pack of the configured release: from 7.2 on as
// list_extpacks_7.2.4.txt (values in column 17, a crypto module line, no
// trailing blanks); 7.0 and 7.1 as list_extpacks_7.1.12_crypto.txt (the
// same columns, blanks after the empty values); before as
// list_extpacks_6.0.4_oracle.txt (column 15, blanks after empty values and
// after "true"). From 7.2.6 on, and under the no-vrde-module rule, the
// "VRDE Module:" line is empty, as 7.2.6's pack answers: its remote desktop
// server came into the base package.
static void list_extpacks(INVOCATION& c) {
    if (c.faults.find("no-extpack")) {
        c.injected = true;
        c.out += "Extension Packs: 0\n";
        return;
    }
    const RELEASE& r = standin_release();
    std::string vrde = r.at_least(V7_2_6) ? "" : "VBoxVRDP";
    if (c.faults.find("no-vrde-module")) {
        c.injected = true;
        vrde.clear();
    }
    std::string& o = c.out;
    o += "Extension Packs: 1\n";
    o += "Pack no. 0:   " + extpack_name(r) + "\n";
    if (r.at_least(V7_0)) {
        // 7.2 prints an empty value without the blanks before it.
        bool trim = r.at_least(V7_2);
        auto line = [&](const std::string& key, const std::string& value) {
            std::string head = key;
            head.resize(16, ' ');
            o += (value.empty() && trim ? key : head + value) + "\n";
        };
        line("Version:", r.base);
        line("Revision:", r.revision);
        line("Edition:", "");
        line("Description:", trim ? "Oracle Cloud Infrastructure integration, VirtualBox RDP, PXE ROM, Disk "
                                    "Encryption, full VM encryption."
                                  : "Oracle Cloud Infrastructure integration, Host Webcam, VirtualBox RDP, PXE ROM, "
                                    "Disk Encryption, NVMe, full VM encryption.");
        line("VRDE Module:", vrde);
        line("Crypto Module:", "VBoxPuelCrypto");
        line("Usable:", "true");
        line("Why unusable:", "");
    } else {
        o += "Version:      " + r.base + "\n";
        o += "Revision:     " + r.revision + "\n";
        o += "Edition:      \n";
        o += "Description:  USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, PXE ROM, Disk "
             "Encryption, NVMe.\n";
        o += "VRDE Module:  " + vrde + "\n";
        o += "Usable:       true \n";
        o += "Why unusable: \n";
    }
}

// vms, or with `running_only` runningvms: those with a live VM process.
static void list_machines(INVOCATION& c, const REGISTRY& reg, bool running_only) {
    for (const REGISTERED_MACHINE& rm : reg.machines) {
        MACHINE m;
        bool ok = load_machine(rm.cfg, m);
        // A machine whose settings cannot be loaded has no state to judge, so runningvms leaves it
        // out; vms still lists it, as <inaccessible> with its registry UUID.
        if (running_only && (!ok || !state_has_process(effective_state(m)))) continue;
        c.out += "\"" + (ok ? rm.name : std::string("<inaccessible>")) + "\" {" + rm.uuid + "}\n";
    }
}

// The registered media of one kind (disk, dvd, floppy).
static void list_media(INVOCATION& c, const REGISTRY& reg, const char* kind) {
    for (const REGISTERED_MEDIUM& med : reg.media) {
        if (med.type != kind) continue;
        c.out += "UUID:           " + med.uuid + "\n";
        // The state is worked out at each listing from whether the file exists, so a deleted image
        // shows as inaccessible while it is still registered.
        c.out += std::string("State:          ") + (file_exists(med.path) ? "created" : "inaccessible") + "\n";
        c.out += "Location:       " + med.path + "\n";
        if (!med.owner.empty()) c.out += "In use by VMs:  (UUID: " + med.owner + ")\n";
        c.out += "\n";
    }
}

std::string syntax_list() {
    return syntax_text("list", {"[--long|-l] vms|runningvms|hostinfo|extpacks|", "hdds|dvds|floppies"});
}

void cmd_list(INVOCATION& c) {
    std::string what;
    for (const std::string& w : c.args) {
        if (w == "--long" || w == "-l") continue;
        // Only one word may be named, so "vms hdds" is refused at hdds. The long flags were
        // skipped above and may stand before or after it.
        if (!what.empty() || w[0] == '-') {
            bad_word(c, w, false);
            return;
        }
        what = w;
    }
    if (what.empty()) {
        report_syntax(c, "Not enough parameters");
        return;
    }
    if (what == "hostinfo") return list_hostinfo(c);
    if (what == "extpacks") return list_extpacks(c);
    REGISTRY reg = load_registry(c.home);
    if (what == "vms" || what == "runningvms") return list_machines(c, reg, what == "runningvms");
    // Turns the plural list word into the kind stored in the registry, such as hdds into disk;
    // nullptr marks a word that list does not know.
    const char* kind = what == "hdds" ? "disk" : what == "dvds" ? "dvd" : what == "floppies" ? "floppy" : nullptr;
    if (!kind) {
        bad_word(c, what, false);
        return;
    }
    list_media(c, reg, kind);
}

}  // namespace vbox
