// The stand-in against real VirtualBox: each case runs it as the release of
// a sample in tests/data/vbox-samples and compares its answer with the
// sample, whole where the stand-in can give the same values, else in the
// shape a reader of the output relies on (keys, columns, quoting, codes,
// exit status).
#include <sys/utsname.h>

#include "tests/standins/vboxmanage/vbm_fixture.h"

namespace {

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The first `n` lines, each with its line feed.
std::string first_lines(const std::string& text, size_t n) {
    std::string out;
    for (const std::string& l : lines_of(text)) {
        if (n-- == 0) break;
        out += l + "\n";
    }
    return out;
}

// Each line cut to its first `width` characters: the key column of the
// "Key:    value" outputs.
std::vector<std::string> key_column(const std::string& text, size_t width) {
    std::vector<std::string> out;
    for (const std::string& l : lines_of(text)) out.push_back(l.substr(0, width));
    return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

std::string host_kernel() {
    struct utsname u;
    return uname(&u) == 0 ? u.release : "";
}

class VbmSampleTest : public VbmTest {
public:
    // A registered machine without hardware.
    void bare_vm(const std::string& vm) const {
        ok({"createvm", "--name", vm, "--basefolder", slot, "--ostype", "Linux26_64", "--register"});
    }
};

// --version prints the configured release as it is, for every sample.
TEST_F(VbmSampleTest, VersionIsTheConfiguredRelease) {
    for (const char* file :
         {"version_4.1.24r82872.txt", "version_4.3.28r100309.txt", "version_6.1.10_Ubuntur138449.txt",
          "version_6.1.16r140961.txt", "version_6.1.8r137981.txt", "version_7.0.6_Ubuntur155176.txt"}) {
        SCOPED_TRACE(file);
        std::string text = sample(file);
        release = text.substr(0, text.size() - 1);
        VbmResult r = vbm({"--version"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, text);
    }
    release = "seven";
    VbmResult bad = vbm({"--version"});
    EXPECT_TRUE(has(bad.output, "VBoxManage: warning: VBOX_STANDIN_VERSION 'seven' is not a release")) << bad.output;
    EXPECT_TRUE(has(bad.output, "\n7.0.20r163906\n") || bad.output.compare(0, 14, "7.0.20r163906\n") == 0)
        << bad.output;
}

// The no-driver rule: Linux's kernel-module warning comes first, the
// release last, as version_5.2.6_vboxdrv_warning.txt shows (with this
// host's kernel in it).
TEST_F(VbmSampleTest, KernelModuleWarningBeforeTheVersion) {
    release = "5.2.6r120293";
    set_faults("no-driver --version\n");
    VbmResult r = vbm({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, replace_all(sample("version_5.2.6_vboxdrv_warning.txt"), "4.15.1-2-ARCH", host_kernel()));
    EXPECT_TRUE(has(last_call(), "\tinjected\t")) << last_call();
    set_faults("no-driver showvminfo\n");
    EXPECT_EQ(vbm({"--version"}).output, "5.2.6r120293\n") << "the rule names another command";
}

// 4.3.0 renamed --sataportcount to --portcount: the old name is an unknown
// option, answered with the logo, the usage and no result code, exit status
// 1 (err_storagectl_sataportcount_4.3.0.txt); before 4.3.0 it is the only
// name.
TEST_F(VbmSampleTest, SataPortCountOptionByRelease) {
    struct Case {
        const char* release;
        const char* option;
        bool accepted;
    };
    const Case cases[] = {
        {"4.2.36r118407", "--sataportcount", true},  {"4.2.36r118407", "--portcount", false},
        {"4.3.0r89960", "--sataportcount", false},   {"4.3.0r89960", "--portcount", true},
        {"7.0.20r163906", "--sataportcount", false}, {"7.0.20r163906", "--portcount", true},
    };
    bare_vm("vm");
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.release) + " " + k.option);
        release = k.release;
        VbmResult r = vbm(
            {"storagectl", "vm", "--name", "SATA Controller", "--add", "sata", "--hostiocache", "off", k.option, "1"});
        EXPECT_EQ(r.status, k.accepted ? 0 : 1) << r.output;
        EXPECT_FALSE(has(r.output, "(0x")) << r.output;
        EXPECT_EQ(has(r.output, std::string("VBoxManage: error: Unknown option: ") + k.option + "\n"), !k.accepted);
        if (k.accepted) ok({"storagectl", "vm", "--name", "SATA Controller", "--remove"});
    }
    release = "4.3.0r89960";
    VbmResult r = vbm({"storagectl", "vm", "--name", "SATA Controller", "--add", "sata", "--sataportcount", "1"});
    EXPECT_EQ(r.output, sample("err_storagectl_sataportcount_4.3.0.txt"));
}

// A missing controller is VBoxManage's own complaint: one line, no code.
TEST_F(VbmSampleTest, MissingControllerHasNoResultCode) {
    bare_vm("vm");
    write_file(slot + "/disk.vdi", "disk");
    VbmResult r = vbm({"storageattach", "vm", "--storagectl", "SATA Controller", "--port", "0", "--device", "0",
                       "--type", "hdd", "--medium", slot + "/disk.vdi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "VBoxManage: error: Could not find a controller named 'SATA Controller'\n");
    EXPECT_TRUE(has(last_call(), "\terror\t0x00000000\t")) << last_call();
}

// A second rule of an existing name is refused, whether it comes through
// modifyvm or, on a running machine, controlvm (err_natpf_same_name_4.x.txt;
// its Context line is left out).
TEST_F(VbmSampleTest, SecondNatRuleOfAName) {
    release = "4.3.40r117779";
    make_vm("vm", "idle");
    std::string expected = first_lines(sample("err_natpf_same_name_4.x.txt"), 2);
    ok({"modifyvm", "vm", "--natpf1", "guestrun,tcp,127.0.0.1,5000,,22"});
    VbmResult stopped = vbm({"modifyvm", "vm", "--natpf1", "guestrun,tcp,127.0.0.1,5001,,80"});
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.output, expected);

    start("vm");
    VbmResult running = vbm({"controlvm", "vm", "natpf1", "guestrun,tcp,127.0.0.1,5002,,80"});
    EXPECT_EQ(running.output, expected);
    ok({"controlvm", "vm", "natpf1", "guestrun1,tcp,127.0.0.1,5002,,80"});
    ok({"controlvm", "vm", "natpf1", "delete", "guestrun"});
    std::string out = ok({"showvminfo", "vm", "--machinereadable"});
    EXPECT_TRUE(has(out, "Forwarding(0)=\"guestrun1,tcp,127.0.0.1,5002,,80\"\n")) << out;
    EXPECT_FALSE(has(out, "Forwarding(1)")) << out;
}

// modifyvm needs the machine's write lock, which a running machine's VM
// process holds (err_locked_4.2_modifyvm.txt, 4.2's component name without
// "Wrap"); a running machine is changed through controlvm.
TEST_F(VbmSampleTest, ModifyvmOfARunningMachineIsLocked) {
    release = "4.2.18r88780";
    const std::string vm = "packer-centos-6_4-64-hdp";
    make_vm(vm, "idle");
    start(vm);
    std::string before = read_file(slot + "/" + vm + "/" + vm + ".vbox");
    for (const char* option : {"--cableconnected1", "--description", "--memory"}) {
        SCOPED_TRACE(option);
        VbmResult r = vbm({"modifyvm", vm, option, std::string(option) == "--memory" ? "512" : "on"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, first_lines(sample("err_locked_4.2_modifyvm.txt"), 2));
    }
    ok({"controlvm", vm, "setlinkstate1", "on"});
    EXPECT_EQ(info(vm, "cableconnected1"), "on");
    ok({"controlvm", vm, "poweroff"});
    ok({"modifyvm", vm, "--cableconnected1", "off"});
    EXPECT_EQ(info(vm, "cableconnected1"), "off");
    EXPECT_FALSE(before.empty());
}

// showhdinfo lines in the samples' keys and column: an attached disk names
// its machine, a running machine's disk is locked for writing, an image
// nobody registered answers with its own UUID and no holder. 5.x has no
// Property line.
TEST_F(VbmSampleTest, ShowhdinfoInTheShapeOfTheSamples) {
    release = "6.1.16r140961";
    make_vm("vm", "idle");
    std::string disk = slot + "/vm.vdi";
    std::string attached = ok({"showhdinfo", disk});
    EXPECT_EQ(key_column(attached, 16), key_column(sample("showhdinfo_6.x_win_property.txt"), 16)) << attached;
    EXPECT_TRUE(has(attached, "In use by VMs:  vm (UUID: " + info("vm", "UUID") + ")\n")) << attached;

    start("vm");
    std::string locked = ok({"showhdinfo", disk});
    EXPECT_EQ(key_column(locked, 16), key_column(sample("showhdinfo_6.x_linux_locked_write.txt"), 16)) << locked;
    EXPECT_TRUE(has(locked, "State:          locked write\n")) << locked;
    ok({"controlvm", "vm", "poweroff"});

    write_file(slot + "/free.vdi", "an image nobody registered");
    std::vector<std::string> keys = key_column(sample("showhdinfo_6.x_win_property.txt"), 16);
    keys.pop_back();  // "In use by VMs:"
    std::string free = ok({"showhdinfo", slot + "/free.vdi"});
    EXPECT_EQ(key_column(free, 16), keys) << free;
    EXPECT_EQ(ok({"showhdinfo", slot + "/free.vdi"}), free) << "the image's UUID stays while the file does";
    EXPECT_TRUE(has(calls(), "\tok\t0x00000000\t-q showhdinfo " + slot + "/free.vdi\n"));

    release = "5.2.32r132073";
    EXPECT_EQ(key_column(ok({"showhdinfo", disk}), 16), key_column(sample("showhdinfo_5.x_macos_in_use.txt"), 16));
}

// list extpacks: the 7.2.4 answer whole; 7.1 named the pack "Oracle
// VirtualBox Extension Pack", earlier releases "Oracle VM ..."; before 7.0
// in the columns and trailing blanks of list_extpacks_6.1.8_vnc_only.txt.
TEST_F(VbmSampleTest, ExtensionPackByRelease) {
    release = "7.2.4r170995";
    EXPECT_EQ(ok({"list", "extpacks"}), sample("list_extpacks_7.2.4.txt"));

    const struct {
        const char* release;
        const char* name;
    } names[] = {
        {"7.1.0r164728", "Pack no. 0:   Oracle VirtualBox Extension Pack\n"},
        {"7.0.20r163906", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"},
        {"5.2.32r132073", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"},
    };
    for (const auto& k : names) {
        release = k.release;
        EXPECT_TRUE(has(ok({"list", "extpacks"}), k.name)) << k.release;
    }

    release = "6.1.8r137981";
    std::string packs = ok({"list", "extpacks"});
    std::string vnc = sample("list_extpacks_6.1.8_vnc_only.txt");
    EXPECT_EQ(key_column(packs, 14), key_column(vnc, 14)) << packs;
    for (const char* line : {"Extension Packs: 1\n", "Version:      6.1.8\n", "Revision:     137981\n",
                             "Edition:      \n", "Usable:       true \n", "Why unusable: \n"}) {
        EXPECT_TRUE(has(vnc, line)) << line;
        EXPECT_TRUE(has(packs, line)) << line << packs;
    }

    // The pack of 7.2.6 names no VRDE module, its server being in the base
    // package; the line is empty as 7.2.4's empty values are, without
    // blanks. The rule empties it in any release.
    release = "7.2.6r172322";
    EXPECT_TRUE(has(ok({"list", "extpacks"}), "\nVRDE Module:\nCrypto Module:"));
    release = "7.2.4r170995";
    set_faults("no-vrde-module\n");
    EXPECT_TRUE(has(ok({"list", "extpacks"}), "\nVRDE Module:\nCrypto Module:"));
}

// VBox.log names the installed pack as vboxlog_extpack_line_5.2.32.log
// does, and writes the VM's state changes in the release's form: with a
// full stop before 5.0 (vboxlog_guestlog_4.3.20_bios.log), without from then
// on, ending in TERMINATED (vboxlog_poweroff_6.1.16_ubuntu.log).
TEST_F(VbmSampleTest, MachineLogLinesOfTheRelease) {
    release = "5.2.32r132073";
    make_vm("vm", "idle");
    start("vm");
    std::string expected = replace_all(lines_of(sample("vboxlog_extpack_line_5.2.32.log"))[1].substr(16),
                                       "5.2.26 r128414", "5.2.32 r132073");
    EXPECT_TRUE(has(vm_log("vm"), " Installed Extension Packs:\n")) << vm_log("vm");
    EXPECT_TRUE(has(vm_log("vm"), " " + expected + "\n")) << expected << "\n" << vm_log("vm");
    ok({"controlvm", "vm", "poweroff"});

    struct Case {
        const char* release;
        const char* sample;
        const char* line;  // a line of the sample, without its time stamp
    };
    const Case cases[] = {
        {"4.3.20r96996", "vboxlog_guestlog_4.3.20_bios.log", "Changing the VM state from 'CREATED' to 'POWERING_ON'."},
        {"6.1.16r140961", "vboxlog_poweroff_6.1.16_ubuntu.log",
         "Changing the VM state from 'DESTROYING' to 'TERMINATED'"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.release);
        release = k.release;
        ASSERT_TRUE(has(sample(k.sample), std::string(" ") + k.line + "\n"));
        start("vm");
        ok({"controlvm", "vm", "poweroff"});
        EXPECT_TRUE(eventually([&] { return has(vm_log("vm"), std::string(" ") + k.line + "\n"); })) << vm_log("vm");
    }
}

// A VM process that dies while it starts: "exit code 1 (0x1)" before the
// real code, as err_startvm_exitcode_0x1_win.txt (VBoxManage.exe and E_FAIL
// there, the Windows names).
TEST_F(VbmSampleTest, StartThatDiesNamesExitCodeOneBeforeTheCode) {
    make_vm("vm", "idle");
    start("vm");
    ok({"controlvm", "vm", "savestate"});
    set_faults("restore-crash\n");
    VbmResult r = vbm({"startvm", "vm", "--type", "headless"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> got = lines_of(r.output);
    std::vector<std::string> real = lines_of(sample("err_startvm_exitcode_0x1_win.txt"));
    ASSERT_GE(got.size(), 3u) << r.output;
    EXPECT_TRUE(has(got[1],
                    "has terminated unexpectedly during startup with exit code 1 (0x1).  More details may "
                    "be available in '"))
        << r.output;
    EXPECT_EQ(got[2], replace_all(replace_all(real[1], "VBoxManage.exe", "VBoxManage"), "E_FAIL", "NS_ERROR_FAILURE"));
}

// showvminfo --machinereadable: the keys the stand-in shares with the
// samples are quoted as there, the times in their form, the storage
// controller lines in their order, and 6.1's stray line where 6.1 has it.
TEST_F(VbmSampleTest, MachineReadableInfoInTheShapeOfTheSamples) {
    // key -> whether its value is quoted; keys in quotes keep them.
    auto quoting = [](const std::string& text) {
        std::map<std::string, bool> out;
        for (const std::string& l : lines_of(text)) {
            size_t eq = l[0] == '"' ? l.find("\"=") + 1 : l.find('=');
            if (eq == std::string::npos || eq == 0) continue;
            out[l.substr(0, eq)] = eq + 1 < l.size() && l[eq + 1] == '"';
        }
        return out;
    };
    auto controller_keys = [](const std::string& text) {
        std::vector<std::string> out;
        for (const std::string& l : lines_of(text)) {
            if (l.compare(0, 17, "storagecontroller") == 0 && l.compare(l.find('=') - 1, 1, "0") == 0) {
                out.push_back(l.substr(0, l.find('=')));
            }
        }
        return out;
    };
    make_vm("vm", "idle");
    ok({"modifyvm", "vm", "--vrde", "on", "--vrdeport", "5983", "--usb", "off", "--usbehci", "off"});
    ok({"modifyvm", "vm", "--natpf1", "ssh,tcp,127.0.0.1,2201,,22"});
    start("vm");
    struct Case {
        const char* sample;
        const char* release;
        bool stopped;
    };
    const Case cases[] = {
        {"showvminfo_mr_5.0_running_macos.txt", "5.0.40r115130", false},
        {"showvminfo_mr_6.1_poweroff_linux.txt", "6.1.16r140961", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sample);
        release = k.release;
        if (k.stopped) ok({"controlvm", "vm", "poweroff"});
        std::string ours = ok({"showvminfo", "vm", "--machinereadable"});
        std::string real = sample(k.sample);
        std::map<std::string, bool> a = quoting(ours), b = quoting(real);
        int shared = 0;
        for (const auto& kv : a) {
            if (!b.count(kv.first)) continue;
            shared++;
            EXPECT_EQ(kv.second, b[kv.first]) << kv.first;
        }
        EXPECT_GE(shared, 25) << ours;
        EXPECT_EQ(controller_keys(ours), controller_keys(real)) << ours;
        const std::string change_time = "VMStateChangeTime=\"####-##-##T##:##:##.#########\"";
        EXPECT_TRUE(has_line_of_shape(real, change_time));
        EXPECT_TRUE(has_line_of_shape(ours, change_time)) << ours;
        EXPECT_EQ(has(ours, "\nEncryption:     disabled\ngroups="), has(real, "\nEncryption:     disabled\ngroups="));
    }
    release = "7.0.20r163906";
    for (const std::string& l : lines_of(ok({"showvminfo", "vm", "--machinereadable"}))) {
        EXPECT_TRUE(has(l, "=")) << "7.0 prints only key=value lines: " << l;
    }
}

// list hostinfo: the lines of hostinfo_7.2.20_win11.txt in their order
// (the 12-CPU answer of the same release has more lines between them),
// and its time form, with this host's values.
TEST_F(VbmSampleTest, HostInfoInTheShapeOfTheSample) {
    release = "7.2.20r175154";
    std::string ours = ok({"list", "hostinfo"});
    std::vector<std::string> a = lines_of(ours), b = lines_of(sample("hostinfo_7.2.20_win11.txt"));
    ASSERT_GE(a.size(), b.size()) << ours;
    size_t at = 0;
    for (size_t i = 0; i < b.size(); i++) {
        std::string key = b[i].substr(0, b[i].find(':') + 1);
        while (at < a.size() && a[at].substr(0, a[at].find(':') + 1) != key) at++;
        EXPECT_LT(at, a.size()) << "line " << i << " '" << key << "' missing or out of order:\n" << ours;
    }
    const std::string host_time = "Host time: ####-##-##T##:##:##.#########Z";
    EXPECT_TRUE(fits_shape(b[2], host_time));
    EXPECT_TRUE(fits_shape(a[2], host_time)) << a[2];
}

// snapshot list: the samples' lines with names and UUIDs of our own; a
// machine without snapshots exits 1 with the sample's text.
TEST_F(VbmSampleTest, SnapshotListInTheShapeOfTheSamples) {
    // Each "Name: <name> (UUID: <36 characters>)" becomes "Name: N (UUID: U)".
    auto shape = [](std::string text) {
        for (size_t at = text.find("Name: "); at != std::string::npos; at = text.find("Name: ", at + 1)) {
            size_t uuid = text.find(" (UUID: ", at);
            size_t end = uuid == std::string::npos ? uuid : text.find(')', uuid);
            if (end == std::string::npos || end - uuid != 8 + 36 || text.find('\n', at) < end) continue;
            text.replace(at, end + 1 - at, "Name: N (UUID: U)");
        }
        return text;
    };
    bare_vm("vm");
    VbmResult none = vbm({"snapshot", "vm", "list"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.output, sample("snapshot_list_none.txt"));

    ok({"snapshot", "vm", "take", "CLEAN"});
    EXPECT_EQ(shape(ok({"snapshot", "vm", "list"})), shape(sample("snapshot_list_one_current.txt")));
    ok({"snapshot", "vm", "take", "quern_1200"});
    ok({"snapshot", "vm", "take", "quern_1800"});
    EXPECT_EQ(shape(ok({"snapshot", "vm", "list"})), shape(sample("derived/snapshot_list_chain3.txt")));
}

// debugvm statistics of 6.1 name the adapter's counters as 6.1 does, with
// a description on request.
TEST_F(VbmSampleTest, StatisticsCounterNamesOfTheRelease) {
    // Each counter value c="<digits>" becomes c="N".
    auto shape = [](std::string text) {
        for (size_t at = text.find("c=\""); at != std::string::npos; at = text.find("c=\"", at + 1)) {
            size_t end = text.find('"', at + 3);
            if (end == std::string::npos || end == at + 3) continue;
            std::string value = text.substr(at + 3, end - at - 3);
            if (value.find_first_not_of("0123456789") != std::string::npos) continue;
            text.replace(at, end + 1 - at, "c=\"N\"");
        }
        return text;
    };
    release = "6.1.16r140961";
    make_vm("vm", "idle");
    start("vm");
    const std::string pattern = "/Devices/*/ReceiveBytes";
    EXPECT_EQ(shape(ok({"debugvm", "vm", "statistics", "--pattern", pattern})),
              shape(sample("derived/debugvm_stats_receive_6.1_e1000.xml")));
    EXPECT_EQ(shape(ok({"debugvm", "vm", "statistics", "--pattern", pattern, "--descriptions"})),
              shape(sample("derived/debugvm_stats_with_desc.xml")));
}

}  // namespace
