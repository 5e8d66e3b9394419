// The stand-in against real VirtualBox: each case runs it as the release of
// a sample in tests/data/vbox-samples and compares its answer with the
// sample, whole where the stand-in can give the same values, else in the
// shape a reader of the output relies on (keys, columns, quoting, codes,
// exit status).
#include <dirent.h>
#include <sys/utsname.h>

#include <functional>
#include <set>
#include <thread>

#include "tests/standins/vboxmanage/vbm_fixture.h"

namespace {

// An empty `part` is found in any text, so a check built from a computed part means something only
// while that part is not empty.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The line feeds are dropped, and a text that ends in one gives no empty line after it: "a\n\nb\n"
// becomes "a", "", "b". A text with or without its final line feed therefore gives the same
// vector, and empty text gives an empty one, so callers that index the result rely on the text
// having enough lines.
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
        // The count is tested before it is lowered, so with n = 2 two lines are added and the
        // third ends the loop. A count above the number of lines simply gives them all.
        if (n-- == 0) break;
        out += l + "\n";
    }
    return out;
}

// Each line cut to its first `width` characters: the key column of the
// "Key:    value" outputs.
std::vector<std::string> key_column(const std::string& text, size_t width) {
    std::vector<std::string> out;
    // A line shorter than `width` is kept whole, since substr from 0 cuts at the end of the line
    // and does not throw.
    for (const std::string& l : lines_of(text)) out.push_back(l.substr(0, width));
    return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search goes on behind the text just put in, so a replacement that contains `from` is not
    // replaced again. `from` must not be empty: an empty text is found everywhere and the loop
    // would keep growing the string.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

std::string host_kernel() {
    struct utsname u;
    // The release is copied into the returned string before `u` goes out of scope. If uname fails
    // the result is empty, and the expected texts then hold no kernel name at all.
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
    // A value that is not a release must not stop the command: it is answered with a warning that
    // quotes it and then with the default release.
    release = "seven";
    VbmResult bad = vbm({"--version"});
    EXPECT_TRUE(has(bad.output, "VBoxManage: warning: VBOX_STANDIN_VERSION 'seven' is not a release")) << bad.output;
    // The version must be a line of its own, either behind the warning or at the very start, so
    // the check does not depend on which of the two comes first. The 14 characters are
    // "7.0.20r163906" and its line feed.
    EXPECT_TRUE(has(bad.output, "\n7.0.20r163906\n") || bad.output.compare(0, 14, "7.0.20r163906\n") == 0)
        << bad.output;
}

// The no-driver rule: Linux's kernel-module warning comes first, the
// release last, as version_5.2.6_vboxdrv_warning.txt shows (with this
// host's kernel in it).
TEST_F(VbmSampleTest, KernelModuleWarningBeforeTheVersion) {
    release = "5.2.6r120293";
    // A fault rule is one line: its name, then the command it applies to.
    set_faults("no-driver --version\n");
    VbmResult r = vbm({"--version"});
    EXPECT_EQ(r.status, 0);
    // The sample was recorded on another host, so its kernel name is exchanged for this one's and
    // everything else has to match byte for byte.
    EXPECT_EQ(r.output, replace_all(sample("version_5.2.6_vboxdrv_warning.txt"), "4.15.1-2-ARCH", host_kernel()));
    // The call record is divided by tabs. Looking for the word between two tabs keeps a command
    // argument that happens to contain it from passing the check.
    EXPECT_TRUE(has(last_call(), "\tinjected\t")) << last_call();
    // The earlier rule must no longer be in force here, otherwise the warning would appear again
    // and the plain version line would not match.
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
    // The one machine serves all the rows; the release changes around it, as it does for a user
    // who upgrades.
    bare_vm("vm");
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.release) + " " + k.option);
        release = k.release;
        VbmResult r = vbm(
            {"storagectl", "vm", "--name", "SATA Controller", "--add", "sata", "--hostiocache", "off", k.option, "1"});
        EXPECT_EQ(r.status, k.accepted ? 0 : 1) << r.output;
        // Result codes are printed as "(0x...". Neither an accepted command nor an unknown option
        // may show one, so this holds for every row.
        EXPECT_FALSE(has(r.output, "(0x")) << r.output;
        // Both sides are truth values, so the message has to be there when the option is refused
        // and absent when it is accepted.
        EXPECT_EQ(has(r.output, std::string("VBoxManage: error: Unknown option: ") + k.option + "\n"), !k.accepted);
        // The controller goes away again after each accepted row, because the next accepted row
        // adds one of the same name to the same machine.
        if (k.accepted) ok({"storagectl", "vm", "--name", "SATA Controller", "--remove"});
    }
    release = "4.3.0r89960";
    VbmResult r = vbm({"storagectl", "vm", "--name", "SATA Controller", "--add", "sata", "--sataportcount", "1"});
    EXPECT_EQ(r.output, sample("err_storagectl_sataportcount_4.3.0.txt"));
}

// A missing controller is VBoxManage's own complaint: one line, no code.
TEST_F(VbmSampleTest, MissingControllerHasNoResultCode) {
    bare_vm("vm");
    // The medium is there, so the controller's name is the only thing wrong with the command that
    // follows.
    write_file(slot + "/disk.vdi", "disk");
    VbmResult r = vbm({"storageattach", "vm", "--storagectl", "SATA Controller", "--port", "0", "--device", "0",
                       "--type", "hdd", "--medium", slot + "/disk.vdi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "VBoxManage: error: Could not find a controller named 'SATA Controller'\n");
    // The record says "error" but its code field is zero: the failure came with an exit status and
    // a message, not with a result code.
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
    // Both ports differ from the first rule's, 5001 and 80 against 5000 and 22, so the name is all
    // that the two rules share.
    VbmResult stopped = vbm({"modifyvm", "vm", "--natpf1", "guestrun,tcp,127.0.0.1,5001,,80"});
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.output, expected);

    start("vm");
    VbmResult running = vbm({"controlvm", "vm", "natpf1", "guestrun,tcp,127.0.0.1,5002,,80"});
    EXPECT_EQ(running.output, expected);
    // The port refused a moment ago is accepted under a new name, which shows that the name was
    // the obstacle and that the refused rule left nothing behind.
    ok({"controlvm", "vm", "natpf1", "guestrun1,tcp,127.0.0.1,5002,,80"});
    ok({"controlvm", "vm", "natpf1", "delete", "guestrun"});
    std::string out = ok({"showvminfo", "vm", "--machinereadable"});
    // Removing "guestrun" closes the gap: the remaining rule is listed as number 0, and there must
    // be no number 1. Anything left over from the refused calls would appear here.
    EXPECT_TRUE(has(out, "Forwarding(0)=\"guestrun1,tcp,127.0.0.1,5002,,80\"\n")) << out;
    EXPECT_FALSE(has(out, "Forwarding(1)")) << out;
}

// modifyvm needs the machine's write lock, which a running machine's VM
// process holds (err_locked_4.2_modifyvm.txt, 4.2's component name without
// "Wrap"); a running machine is changed through controlvm.
TEST_F(VbmSampleTest, ModifyvmOfARunningMachineIsLocked) {
    release = "4.2.18r88780";
    // The sample's own machine name, so that the message can be compared without changing a word
    // of it.
    const std::string vm = "packer-centos-6_4-64-hdp";
    make_vm(vm, "idle");
    start(vm);
    std::string before = read_file(slot + "/" + vm + "/" + vm + ".vbox");
    for (const char* option : {"--cableconnected1", "--description", "--memory"}) {
        SCOPED_TRACE(option);
        // Each option gets a value it could accept, a number for --memory and "on" for the others,
        // so the lock is the only reason for a refusal.
        VbmResult r = vbm({"modifyvm", vm, option, std::string(option) == "--memory" ? "512" : "on"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, first_lines(sample("err_locked_4.2_modifyvm.txt"), 2));
    }
    // The same property that modifyvm could not reach is set through controlvm while the machine
    // runs, and read back to show that it took effect.
    ok({"controlvm", vm, "setlinkstate1", "on"});
    EXPECT_EQ(info(vm, "cableconnected1"), "on");
    ok({"controlvm", vm, "poweroff"});
    // Once the machine is off the lock is gone. The value is the opposite of the one set above, so
    // the reading that follows can come only from this call.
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
    // Sixteen characters are the key with its padding: "State:" and ten blanks. Values such as
    // paths and UUIDs lie behind that column, so they do not take part, but a missing, added or
    // misplaced line does.
    EXPECT_EQ(key_column(attached, 16), key_column(sample("showhdinfo_6.x_win_property.txt"), 16)) << attached;
    // The UUID is the machine's own, so it is asked for and not written into the test.
    EXPECT_TRUE(has(attached, "In use by VMs:  vm (UUID: " + info("vm", "UUID") + ")\n")) << attached;

    start("vm");
    std::string locked = ok({"showhdinfo", disk});
    // The expected keys come from another sample than above, because starting the machine changes
    // what is printed about its disk.
    EXPECT_EQ(key_column(locked, 16), key_column(sample("showhdinfo_6.x_linux_locked_write.txt"), 16)) << locked;
    EXPECT_TRUE(has(locked, "State:          locked write\n")) << locked;
    ok({"controlvm", "vm", "poweroff"});

    write_file(slot + "/free.vdi", "an image nobody registered");
    std::vector<std::string> keys = key_column(sample("showhdinfo_6.x_win_property.txt"), 16);
    // The last key goes, because no machine uses this image. If the sample ever ended in another
    // line, the comparison below would fail.
    keys.pop_back();  // "In use by VMs:"
    std::string free = ok({"showhdinfo", slot + "/free.vdi"});
    EXPECT_EQ(key_column(free, 16), keys) << free;
    // The image is registered nowhere, so its UUID has to come out the same on every call. A new
    // random one each time would make two answers to the same question differ.
    EXPECT_EQ(ok({"showhdinfo", slot + "/free.vdi"}), free) << "the image's UUID stays while the file does";
    // An unregistered image is still a success, with "ok" and a zero code in the record. The "-q"
    // belongs to the recorded arguments.
    EXPECT_TRUE(has(calls(), "\tok\t0x00000000\t-q showhdinfo " + slot + "/free.vdi\n"));

    release = "5.2.32r132073";
    // The same disk is asked about again under a 5.x release, so only the release can account for
    // the difference in keys.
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
    // The sample describes another extension pack, so its values cannot be compared as a whole.
    // The first 14 characters are the key and its padding, "Pack no. 0:" and three blanks.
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
    // The line feed directly behind the colon is the point: one blank after it would fail the
    // check, as would a value.
    EXPECT_TRUE(has(ok({"list", "extpacks"}), "\nVRDE Module:\nCrypto Module:"));
    release = "7.2.4r170995";
    // This is the release whose whole answer was compared at the start of the test without the
    // rule, so the empty line can come only from the rule.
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
    // The second line of the sample is the pack's. Its first 16 characters are the time stamp with
    // its blank, "00:00:03.551653 ", and the sample's pack version is exchanged for the one that
    // belongs to the release under test.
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
        // The log is read repeatedly until the line is there, because the VM process may still be
        // writing its last lines when controlvm has returned.
        EXPECT_TRUE(eventually([&] { return has(vm_log("vm"), std::string(" ") + k.line + "\n"); })) << vm_log("vm");
    }
}

// A VM process that dies while it starts: "exit code 1 (0x1)" before the
// real code, as err_startvm_exitcode_0x1_win.txt (VBoxManage.exe and E_FAIL
// there, the Windows names).
TEST_F(VbmSampleTest, StartThatDiesNamesExitCodeOneBeforeTheCode) {
    make_vm("vm", "idle");
    start("vm");
    // The machine needs a saved state first: the rule below strikes when a state is restored, so a
    // start from power off would not be touched by it.
    ok({"controlvm", "vm", "savestate"});
    set_faults("restore-crash\n");
    VbmResult r = vbm({"startvm", "vm", "--type", "headless"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> got = lines_of(r.output);
    std::vector<std::string> real = lines_of(sample("err_startvm_exitcode_0x1_win.txt"));
    // The lines are indexed below, so a shorter answer has to end the test here.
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
            // A key in quotes may itself hold an equals sign, so the end of such a key is the
            // quote followed by '='. If there is none, find gives npos and adding 1 turns it into
            // 0, which the next line skips together with lines that have no '='.
            size_t eq = l[0] == '"' ? l.find("\"=") + 1 : l.find('=');
            if (eq == std::string::npos || eq == 0) continue;
            // For name="vm" the '=' is at 4 and a quote follows, so the key maps to true;
            // memory=512 maps to false. A value that is missing altogether counts as unquoted, and
            // of two equal keys the later one stays.
            out[l.substr(0, eq)] = eq + 1 < l.size() && l[eq + 1] == '"';
        }
        return out;
    };
    auto controller_keys = [](const std::string& text) {
        std::vector<std::string> out;
        for (const std::string& l : lines_of(text)) {
            // The prefix is 17 characters long, and the character before '=' has to be 0. This
            // picks the lines of the first controller, so a sample with more controllers than our
            // machine can still be compared.
            if (l.compare(0, 17, "storagecontroller") == 0 && l.compare(l.find('=') - 1, 1, "0") == 0) {
                out.push_back(l.substr(0, l.find('=')));
            }
        }
        return out;
    };
    make_vm("vm", "idle");
    // The settings are made before the start, since modifyvm is refused once the VM process holds
    // the machine's lock.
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
    // The order of the rows matters: the first needs the machine running and the second powers it
    // off. It stays off for the check after the loop.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sample);
        release = k.release;
        if (k.stopped) ok({"controlvm", "vm", "poweroff"});
        std::string ours = ok({"showvminfo", "vm", "--machinereadable"});
        std::string real = sample(k.sample);
        std::map<std::string, bool> a = quoting(ours), b = quoting(real);
        int shared = 0;
        for (const auto& kv : a) {
            // A key that only our answer has says nothing about the sample's form, so it is passed
            // over and not counted.
            if (!b.count(kv.first)) continue;
            shared++;
            EXPECT_EQ(kv.second, b[kv.first]) << kv.first;
        }
        // The lower limit keeps the loop above from passing on nothing, should the two outputs
        // stop having keys in common.
        EXPECT_GE(shared, 25) << ours;
        EXPECT_EQ(controller_keys(ours), controller_keys(real)) << ours;
        const std::string change_time = "VMStateChangeTime=\"####-##-##T##:##:##.#########\"";
        // The form is tried on the sample first, which proves that it describes real output before
        // ours is held to it.
        EXPECT_TRUE(has_line_of_shape(real, change_time));
        EXPECT_TRUE(has_line_of_shape(ours, change_time)) << ours;
        // The sample decides whether the stray line belongs there: both outputs must have it, or
        // neither. The neighbouring "groups=" is part of the text, so its place is checked too.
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
    // Our answer may have more lines than the sample but not fewer, which also makes the fixed
    // index used further down valid.
    ASSERT_GE(a.size(), b.size()) << ours;
    size_t at = 0;
    for (size_t i = 0; i < b.size(); i++) {
        // The key is the text up to and including the first colon, so "Host time: ..." gives "Host
        // time:". A line without a colon gives the empty key, since npos + 1 is 0, and is met by
        // another such line.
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
            // The eight characters are " (UUID: " and the 36 are the UUID. An entry of another
            // length, without a closing bracket, or whose line ends before the bracket is left as
            // it is, and will then show as a difference.
            if (end == std::string::npos || end - uuid != 8 + 36 || text.find('\n', at) < end) continue;
            // The replacement starts with "Name: " itself. The search goes on one character behind
            // its start, so it is not found a second time.
            text.replace(at, end + 1 - at, "Name: N (UUID: U)");
        }
        return text;
    };
    bare_vm("vm");
    VbmResult none = vbm({"snapshot", "vm", "list"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.output, sample("snapshot_list_none.txt"));

    ok({"snapshot", "vm", "take", "CLEAN"});
    // With names and UUIDs made equal, what remains to compare is the indentation, the mark of the
    // current snapshot and the line ends.
    EXPECT_EQ(shape(ok({"snapshot", "vm", "list"})), shape(sample("snapshot_list_one_current.txt")));
    ok({"snapshot", "vm", "take", "quern_1200"});
    ok({"snapshot", "vm", "take", "quern_1800"});
    // The first snapshot is called CLEAN here and has another name in the sample, which does not
    // matter once the names are masked. Three snapshots taken one after the other must appear as a
    // chain, each inside the one before.
    EXPECT_EQ(shape(ok({"snapshot", "vm", "list"})), shape(sample("derived/snapshot_list_chain3.txt")));
}

// debugvm statistics of 6.1 name the adapter's counters as 6.1 does, with
// a description on request.
TEST_F(VbmSampleTest, StatisticsCounterNamesOfTheRelease) {
    // Each counter value c="<digits>" becomes c="N".
    auto shape = [](std::string text) {
        for (size_t at = text.find("c=\""); at != std::string::npos; at = text.find("c=\"", at + 1)) {
            size_t end = text.find('"', at + 3);
            // The 3 is the length of c=" in front of the value. An empty value or one without a
            // closing quote is not masked, so it cannot pass for a number.
            if (end == std::string::npos || end == at + 3) continue;
            std::string value = text.substr(at + 3, end - at - 3);
            // Only a value made of digits alone is masked; a sign, a point or a word stays visible
            // and makes the comparison fail.
            if (value.find_first_not_of("0123456789") != std::string::npos) continue;
            text.replace(at, end + 1 - at, "c=\"N\"");
        }
        return text;
    };
    release = "6.1.16r140961";
    make_vm("vm", "idle");
    start("vm");
    const std::string pattern = "/Devices/*/ReceiveBytes";
    // Just the counter values are masked, so names, units, order and the XML around them must be
    // the sample's.
    EXPECT_EQ(shape(ok({"debugvm", "vm", "statistics", "--pattern", pattern})),
              shape(sample("derived/debugvm_stats_receive_6.1_e1000.xml")));
    EXPECT_EQ(shape(ok({"debugvm", "vm", "statistics", "--pattern", pattern, "--descriptions"})),
              shape(sample("derived/debugvm_stats_with_desc.xml")));
}

// ---- the sample table --------------------------------------------------------
//
// One row (or more) for every file of tests/data/vbox-samples: the release
// and fault rules it is answered under, what the stand-in is made to do,
// and the part of the sample its answer must show.

// A log line without its time stamp ("00:00:03.551653 "; the first line of
// vboxlog_guru_4.3_osx.log lost its leading 0).
std::string without_stamp(const std::string& line) {
    // The numbers are the stamp's width with its blank: 16 characters, or 15 where the hour has
    // one digit. A line in neither form is returned unchanged, so text that was cut already can be
    // passed again.
    if (fits_shape(line, "##:##:##.###### *")) return line.substr(16);
    if (fits_shape(line, "#:##:##.###### *")) return line.substr(15);
    return line;
}

// What two lines of a header must share: the text before the first ": "
// (else before the first " (", else all), each run of digits as one '#'.
std::string line_key(const std::string& line) {
    std::string l = without_stamp(line);
    size_t end = l.find(": ");
    // The colon is preferred even if a bracket comes earlier in the line. With neither of them
    // `end` stays npos and substr takes the whole line.
    if (end == std::string::npos) end = l.find(" (");
    std::string key;
    for (char ch : l.substr(0, end)) {
        bool digit = isdigit(static_cast<unsigned char>(ch));
        // A digit adds '#' unless the key already ends in one, so "CPU 12" becomes "CPU #". A '#'
        // in the text itself swallows the number behind it: "Processor#0" and "Processor#11" both
        // become "Processor#". That makes keys equal for hosts with different counts.
        if (!digit || key.empty() || key.back() != '#') key += digit ? '#' : ch;
    }
    return key;
}

// The answers of VirtualBox on Windows in the names of Linux's, as the
// stand-in gives them.
std::string as_linux(std::string s) {
    s = replace_all(s, "VBoxManage.exe", "VBoxManage");
    s = replace_all(s, "E_INVALIDARG", "NS_ERROR_INVALID_ARG");
    s = replace_all(s, "callee IUnknown", "callee nsISupports");
    // E_FAIL is exchanged only behind the words it follows in messages, not wherever the letters
    // occur. A message that introduces it in another way needs a line of its own here.
    s = replace_all(s, "(E_FAIL", "(NS_ERROR_FAILURE");
    s = replace_all(s, "code E_FAIL", "code NS_ERROR_FAILURE");
    s = replace_all(s, "Code E_FAIL", "Code NS_ERROR_FAILURE");
    s = replace_all(s, "state: E_FAIL", "state: NS_ERROR_FAILURE");
    return replace_all(s, "aRC=E_FAIL", "aRC=NS_ERROR_FAILURE");
}

// The sample without its "Context:" lines, which the stand-in leaves out.
std::string without_context(const std::string& s) {
    std::string out;
    for (const std::string& l : lines_of(s)) {
        // Both forms are dropped, the one with the program's prefix and the bare one. Each line
        // kept gets a line feed, also the last one of a sample that had none.
        if (!has(l, "error: Context: ") && l.compare(0, 9, "Context: ") != 0) out += l + "\n";
    }
    return out;
}

// The lines of `s` that hold one of `parts`, in their order.
std::string lines_with(const std::string& s, std::initializer_list<const char*> parts) {
    std::string out;
    for (const std::string& l : lines_of(s)) {
        for (const char* p : parts) {
            if (has(l, p)) {
                out += l + "\n";
                // A line that holds several of the parts is added once. The result follows the
                // order of the text, whatever the order of `parts`.
                break;
            }
        }
    }
    return out;
}

// How the answer is held to the picked part of the sample.
enum Compare {
    WHOLE,          // byte for byte
    IN_ORDER,       // each picked line, time stamp cut, is within a later line of the answer
    KEYS_IN_ORDER,  // each picked line's key (line_key) is a later line's key of the answer
};

// Snapshot UUIDs and counter values are the stand-in's own: both sides
// show them as U and N.
std::string mask_uuids(std::string s) {
    for (size_t at = s.find("(UUID: "); at != std::string::npos; at = s.find("(UUID: ", at + 1)) {
        // The 7 is the length of "(UUID: ", and the bracket has to stand exactly 36 characters
        // behind it. The replacement leaves "(UUID: U)". Unlike the shape function of the snapshot
        // list test, this keeps the names, so rows that use it must create the snapshots under the
        // sample's names.
        if (s.size() >= at + 7 + 36 && s[at + 7 + 36] == ')') s.replace(at + 7, 36, "U");
    }
    return s;
}
std::string mask_counters(std::string s) {
    for (size_t at = s.find("c=\""); at != std::string::npos; at = s.find("c=\"", at + 1)) {
        size_t end = s.find('"', at + 3);
        // A value has to be closed, not empty and all digits to be masked. The quotes stay, so
        // c="1234" becomes c="N" on both sides.
        if (end != std::string::npos && end > at + 3 &&
            s.substr(at + 3, end - at - 3).find_first_not_of("0123456789") == std::string::npos) {
            s.replace(at + 3, end - at - 3, "N");
        }
    }
    return s;
}

// Whether each line of `want` is found, in order, in a line of `got`:
// `key` reduces both to what must match, `within` allows a part of a line.
bool lines_in_order(const std::string& got, const std::string& want, bool keys, std::string& missing) {
    std::vector<std::string> g = lines_of(got);
    // The position in the answer never goes back. Each wanted line takes the first match behind
    // the previous one, so lines in the wrong order fail just as absent ones do. Where nothing is
    // wanted the result is true.
    size_t at = 0;
    std::set<std::string> seen;
    for (const std::string& w : lines_of(want)) {
        std::string needle = keys ? line_key(w) : without_stamp(w);
        // With keys, a key that was already looked for is skipped. A sample from a host with many
        // processors therefore asks for one such line, and an answer from a smaller host still
        // fits.
        if (keys && !seen.insert(needle).second) continue;  // Processor#N lines repeat
        while (at < g.size() &&
               !(keys ? line_key(g[at]) == needle : without_stamp(g[at]).find(needle) != std::string::npos)) {
            at++;
        }
        if (at == g.size()) {
            // The reduced text is reported, not the original line, because that is what was
            // searched for.
            missing = needle;
            return false;
        }
        // One line of the answer serves one wanted line. Two equal wanted lines need two lines in
        // the answer.
        at++;
    }
    return true;
}

// Adds to the fixture the scenarios from which the rows build their answers. The rows are
// functions outside the class that get the running test by reference, so what they call has to be
// public.
class VbmSampleTableTest : public VbmSampleTest {
public:
    // A fresh user home and slot for the next row; the machines of the last
    // one are powered off first.
    void next_row(int n) {
        // The machines are listed while `home` is still the last row's; after the switch below
        // they could no longer be found and their processes would stay.
        for (const std::string& line : lines_of(vbm({"list", "runningvms"}).output)) {
            // Each line starts with the name in quotes. For "vm" the closing quote is at 3, and
            // the two characters from 1 on are the name. A line without a second quote is passed
            // over.
            size_t q = line.find('"', 1);
            if (line.size() > 1 && q != std::string::npos) vbm({"controlvm", line.substr(1, q - 1), "poweroff"});
        }
        // The row's number makes both directories its own, so rows can all call their machine "vm"
        // without seeing one another's settings, disks or logs.
        home = root + "/home" + std::to_string(n);
        slot = root + "/slot" + std::to_string(n);
        mkdir(home.c_str(), 0755);
        mkdir(slot.c_str(), 0755);
        // The rows that add a shared folder need a host path that exists.
        mkdir((slot + "/shared").c_str(), 0755);
    }

    // Runs `first` in a thread of its own, waits until the machine `vm` is
    // in `state`, then answers `args`; the thread is awaited.
    VbmResult while_in_state(const std::vector<std::string>& first, const std::string& vm, const std::string& state,
                             const std::vector<std::string>& args) {
        // The answer of `first` is thrown away; it is run for the state it brings the machine
        // into. The row has to choose a fault rule that makes this state last, or it may be over
        // before it is seen.
        std::thread t([&] { vbm(first); });
        bool reached = wait_state(vm, state);
        // If the state never comes, `args` is not run. The status -1 and the text "never ..." then
        // make the row fail with its reason in the output.
        VbmResult r = reached ? vbm(args) : VbmResult{-1, "never " + state};
        // The thread uses `first` and this object by reference and must be joined before either
        // goes, also when the state was missed. That is why the result is kept in `r` and not
        // returned above.
        t.join();
        return r;
    }

    // A log has no exit status; -1 fills its place, and the rows that answer with a log expect -1,
    // which turns the status check off.
    VbmResult log_of(const std::string& vm) const { return {-1, vm_log(vm)}; }

    // A machine whose guest runs `script` until it is powered off, and its
    // log. A script that logs, or crashes, is waited for.
    VbmResult log_after_poweroff(const std::string& vm, const std::string& script) {
        make_vm(vm, script);
        start(vm);
        // Guest output takes time to reach the log. Without the wait the power off could come
        // first and the line would be missing. The blanks around "log" pick the script's command;
        // "idle" has none, so such a machine is powered off at once.
        if (has(script, " log ")) eventually([&] { return has(vm_log(vm), "Guest Log: "); });
        if (has(script, "crash gurumeditation")) wait_state(vm, "gurumeditation");
        vbm({"controlvm", vm, "poweroff"});
        return log_of(vm);
    }
    // A machine whose start fails, and its log.
    VbmResult log_of_failed_start(const std::string& vm) {
        make_vm(vm, "idle");
        // The failure is expected and what the command says about it is not looked at here: the
        // log is the answer.
        vbm({"startvm", vm, "--type", "headless"});
        return log_of(vm);
    }
    // showhdinfo of a machine's disk, while its VM process runs or not.
    VbmResult disk_info(bool running) {
        make_vm("vm", "idle");
        if (running) start("vm");
        // The path is where the machine's disk is expected, the machine's name in the slot, so it
        // has to follow the name given to make_vm.
        return vbm({"showhdinfo", slot + "/vm.vdi"});
    }
    // The machine readable information of a machine in `state`.
    VbmResult state_info(const std::string& state);
};

// Takes the machine along one route: off, started, running, paused, saved, and last a restore that
// crashes. Each return leaves the route at the state asked for, so the order of the tests matters
// and a new state belongs where the route has already brought the machine to its starting point.
// Lasting states are asked about directly, passing ones through while_in_state.
VbmResult VbmSampleTableTest::state_info(const std::string& state) {
    const std::string vm = "xtec-1";
    // The crash has to be part of the guest's script from the start. At 0.2 seconds it comes soon
    // after the machine runs.
    make_vm(vm, state == "gurumeditation" ? "#guestscript\nat 0.2 crash gurumeditation\n" : "idle");
    std::vector<std::string> info_args = {"showvminfo", vm, "--machinereadable"};
    // The transient states last long enough to be seen.
    if (state == "stopping") set_faults("slow-poweroff seconds=1\n");
    if (state == "saving") set_faults("keep-saving\n");
    // The search for "snapshot" covers four states at once: livesnapshotting, onlinesnapshotting,
    // deletingsnapshotlive and deletingsnapshotlivepaused. The rule is set before the machine
    // starts, so its first start is slowed as well.
    if (state == "starting" || state == "restoring" || has(state, "snapshot")) {
        set_faults("slow-transient seconds=1\n");
    }
    if (state == "poweroff") return vbm(info_args);
    // This must come before start(vm): the state is to be caught during startvm itself, and
    // afterwards it has passed.
    if (state == "starting") return while_in_state({"startvm", vm}, vm, state, info_args);
    start(vm);
    if (state == "running") return vbm(info_args);
    if (state == "gurumeditation") {
        wait_state(vm, state);
        return vbm(info_args);
    }
    if (state == "stopping") return while_in_state({"controlvm", vm, "poweroff"}, vm, state, info_args);
    if (state == "livesnapshotting") {
        return while_in_state({"snapshot", vm, "take", "s", "--live"}, vm, state, info_args);
    }
    if (state == "aborted") {
        // SIGKILL cannot be caught, so the process gets no chance to record its end. That the
        // machine is "aborted" has to be found out from the missing process, which is waited for.
        kill(log_pid(vm), SIGKILL);
        wait_state(vm, state);
        return vbm(info_args);
    }
    if (state == "saving") return while_in_state({"controlvm", vm, "savestate"}, vm, state, info_args);
    if (state == "deletingsnapshotlive") {
        // With --live the machine goes on running after the snapshot, so the deletion begins from
        // the running state and becomes the live one. Further down the snapshot is taken while
        // paused, and the deletion is the paused one.
        ok({"snapshot", vm, "take", "old", "--live"});
        return while_in_state({"snapshot", vm, "delete", "old"}, vm, state, info_args);
    }
    // The states from here on are reached from a paused machine.
    ok({"controlvm", vm, "pause"});
    if (state == "paused") return vbm(info_args);
    if (state == "onlinesnapshotting") return while_in_state({"snapshot", vm, "take", "s"}, vm, state, info_args);
    if (state == "deletingsnapshotlivepaused") {
        ok({"snapshot", vm, "take", "old"});
        return while_in_state({"snapshot", vm, "delete", "old"}, vm, state, info_args);
    }
    ok({"controlvm", vm, "savestate"});
    if (state == "saved") return vbm(info_args);
    if (state == "restoring") return while_in_state({"startvm", vm}, vm, state, info_args);
    // What is left is aborted-saved. The machine has its saved state by now, so this start is a
    // restore, and the rule makes the process die in the middle of it.
    set_faults("restore-crash\n");
    vbm({"startvm", vm});
    return vbm(info_args);  // aborted-saved, or aborted before 7.0
}

// A row is applied in this order: `answer` runs, `pick` cuts the sample down, SLOT in the result
// becomes the row's directory, `norm` goes over both sides, and `compare` decides. So `pick` may
// put in the word SLOT for a path, and `norm` sees real paths.
struct SampleRow {
    std::string sample;
    const char* release;  // as --version prints it; "" for the stand-in's own
    const char* rules;    // fault rules in force
    // Called when the row's turn comes, with the release, the rules and fresh directories already
    // in place.
    std::function<VbmResult(VbmSampleTableTest&)> answer;
    Compare compare;
    std::function<std::string(const std::string&)> pick;  // the part of the sample shown; nullptr: all
    int status;                                           // exit status of the answer, or -1
    // The default lets a row end at its status; only rows whose answers hold UUIDs or counters
    // name a function here.
    std::function<std::string(std::string)> norm = nullptr;  // applied to both sides before comparing
};

// A row for each state the stand-in enters: its VMState line (and, with a
// saved state, VMStateFile) as the derived 6.1 file of that state prints it.
SampleRow state_row(const char* state) {
    std::string want = state;
    // The aborted-saved row runs as 7.0, although its file is named for 6.1: a 6.1 release shows
    // that state as plain "aborted". The rules are empty because state_info sets the ones it
    // needs.
    return {std::string("derived/showvminfo_mr_6.1_state_") + state + ".txt",
            want == "aborted-saved" ? "7.0.20r163906" : "6.1.16r140961",
            "",
            [want](VbmSampleTableTest& t) { return t.state_info(want); },
            IN_ORDER,
            [](const std::string& s) {
                // The quote belongs to the searched text, so "VMState=" does not also catch
                // VMStateChangeTime or VMStateFile.
                std::string out = lines_with(s, {"VMState=\"", "VMStateFile=\""});
                // the file's name is the machine's own
                size_t at = out.find("VMStateFile=\"");
                // The 13 characters are VMStateFile=" up to and with the opening quote. All behind
                // them is cut, which is right as long as this line follows the VMState line.
                // IN_ORDER then needs a line of the answer that contains this beginning.
                return at == std::string::npos ? out : out.substr(0, at + 13) + "\n";
            },
            0};
}

std::string kernel_of(const std::string& s, const char* sample_kernel) {
    return replace_all(s, sample_kernel, host_kernel());
}

// Building the table runs nothing: the answers are kept as functions. One test runs them, another
// reads just the sample names. The functions outlive this call, so they capture local values by
// copy.
std::vector<SampleRow> sample_rows() {
    using T = VbmSampleTableTest;
    // A name from the sample, used for a machine that is never started.
    const char* const not_running = "xUbuntu_14.04-owncloud-8.2.0-4.1-201511161821-DEBUG";
    auto extpacks = [](VbmSampleTableTest& t) { return t.vbm({"list", "extpacks"}); };
    auto hostinfo = [](VbmSampleTableTest& t) { return t.vbm({"list", "hostinfo"}); };
    std::vector<SampleRow> rows = {
        {"err_closemedium_still_attached_linux_joined.txt", "6.1.16r140961", "",
         [](T& t) {
             t.make_vm("vm", "idle");
             return t.vbm({"closemedium", "disk", t.slot + "/vm.vdi"});
         },
         WHOLE,
         [](const std::string& s) {
             // The sample's lines were joined into one. They are separated before the Context line
             // is dropped; in the other order the single line would contain "error: Context: " and
             // vanish as a whole.
             std::string split = replace_all(s, " VBoxManage: error: ", "\nVBoxManage: error: ");
             return without_context(replace_all(split, "/media/alanjui/LAB1-HD2/VMs/Virtual-Box/Win7/Win7.vdi",
                                                "SLOT/vm.vdi"));
         },
         1},
        {"err_controlvm_acpipowerbutton_paused_5.0.txt", "5.0.40r115130", "",
         [](T& t) {
             // Pausing is what makes the button fail; a running machine would take it.
             t.make_vm("vm", "idle");
             t.start("vm");
             t.ok({"controlvm", "vm", "pause"});
             return t.vbm({"controlvm", "vm", "acpipowerbutton"});
         },
         WHOLE, without_context, 1},
        {"err_controlvm_not_running_5.x.txt", "5.2.32r132073", "",
         [not_running](T& t) {
             t.bare_vm(not_running);
             return t.vbm({"controlvm", not_running, "poweroff"});
         },
         WHOLE, nullptr, 1},
        {"err_e_fail_lockmachine_win.txt", "5.1.38r122592", "fail modifyvm code=0x80004005 form=code\n",
         [](T& t) {
             t.bare_vm("vm");
             return t.vbm({"modifyvm", "vm", "--memory", "512"});
         },
         WHOLE, [](const std::string& s) { return without_context(as_linux(s)); }, 1},
        {"err_file_not_found_4.3.txt", "4.3.28r100309", "",
         [](T& t) {
             t.bare_vm("vm");
             t.ok({"storagectl", "vm", "--name", "IDE", "--add", "ide"});
             // The controller exists but the file was never written to the slot, so the missing
             // medium is the error that is reached.
             return t.vbm({"storageattach", "vm", "--storagectl", "IDE", "--port", "0", "--device", "0", "--type",
                           "hdd", "--medium", t.slot + "/coreos_production_stable.vdi"});
         },
         WHOLE,
         [](const std::string& s) { return without_context(replace_all(s, "/home/as", "SLOT")); }, 1},
        {"err_locked_4.2_modifyvm.txt", "4.2.18r88780", "",
         [](T& t) {
             t.make_vm("packer-centos-6_4-64-hdp", "idle");
             t.start("packer-centos-6_4-64-hdp");
             return t.vbm({"modifyvm", "packer-centos-6_4-64-hdp", "--memory", "512"});
         },
         WHOLE, without_context, 1},
        {"err_locked_5.2.10_storagectl_floppy.txt", "5.2.10r122088", "slow-poweroff seconds=2\n",
         [](T& t) {
             const std::string vm = "metasploitable3-win2k8";
             t.make_vm(vm, "idle", true);
             t.start(vm);
             // The command is given while the machine is still stopping and its lock is held. The
             // row's rule stretches the power off to two seconds to leave time for it.
             return t.while_in_state({"controlvm", vm, "poweroff"}, vm, "stopping",
                                     {"storagectl", vm, "--name", "Floppy Controller", "--remove"});
         },
         WHOLE, without_context, 1},
        {"err_natpf_same_name_4.x.txt", "4.3.40r117779", "",
         [](T& t) {
             t.bare_vm("vm");
             t.ok({"modifyvm", "vm", "--natpf1", "ssh,tcp,,2222,,22"});
             return t.vbm({"modifyvm", "vm", "--natpf1", "ssh,tcp,,2223,,22"});
         },
         WHOLE, without_context, 1},
        {"err_natpf_same_name_5.2.12_win.txt", "5.2.12r122591", "",
         [](T& t) {
             t.bare_vm("vm");
             t.ok({"modifyvm", "vm", "--natpf1", "ssh,tcp,,2222,,22"});
             // Only the host port differs from the first rule; the name is the same, and that is
             // what is refused.
             return t.vbm({"modifyvm", "vm", "--natpf1", "ssh,tcp,,2223,,22"});
         },
         WHOLE, [](const std::string& s) { return without_context(as_linux(s)); }, 1},
        {"err_notfound_4.1_showvminfo.txt", "4.1.24r82872", "",
         [](T& t) { return t.vbm({"showvminfo", "IE7"}); }, WHOLE, without_context, 1},
        {"err_notfound_5.x_showvminfo.txt", "5.2.32r132073", "",
         [](T& t) { return t.vbm({"showvminfo", "windows7"}); }, WHOLE, without_context, 1},
        {"err_readlog_6.1.6.txt", "6.1.6r137129", "",
         [](T& t) {
             t.bare_vm("macOSMojave");
             // The machine has never run, so there is no log number 0 to print.
             return t.vbm({"showvminfo", "macOSMojave", "--log", "0"});
         },
         WHOLE,
         [](const std::string& s) { return without_context(replace_all(s, "/home/mono/VirtualBox VMs", "SLOT")); },
         1},
        {"err_service_unreachable_4.2.12_win.txt", "4.2.12r84980", "service-unreachable\n",
         [](T& t) { return t.vbm({"list", "vms"}); }, WHOLE, as_linux, 1},
        {"err_sharedfolder_exists_4.3.16_win.txt", "4.3.16r95972", "",
         [](T& t) {
             t.bare_vm("vm");
             t.ok({"sharedfolder", "add", "vm", "--name", "c/Users", "--hostpath", t.slot + "/shared"});
             return t.vbm({"sharedfolder", "add", "vm", "--name", "c/Users", "--hostpath", t.slot + "/shared"});
         },
         WHOLE, [](const std::string& s) { return without_context(as_linux(s)); }, 1},
        {"err_sharedfolder_not_absolute_5.1_macos.txt", "5.1.38r122592", "",
         [](T& t) {
             t.bare_vm("vm");
             // The tilde has to arrive as it is written: such a path does not begin at the root
             // and is refused as not absolute.
             return t.vbm({"sharedfolder", "add", "vm", "--name", "vms", "--hostpath", "~/VirtualBox VMs"});
         },
         WHOLE, without_context, 1},
        {"err_snapshot_delete_e_fail_4.3_win.txt", "4.3.12r93733",
         "fail snapshot/delete code=0x80004005 form=progress text=Snapshot operation failed\n",
         [](T& t) {
             t.bare_vm("vm");
             t.ok({"snapshot", "vm", "take", "one"});
             return t.vbm({"snapshot", "vm", "delete", "one"});
         },
         WHOLE, [](const std::string& s) { return without_context(as_linux(s)); }, 1},
        {"err_snapshot_take_stopping_4.2.6.txt", "4.2.6r82870", "slow-poweroff seconds=2\n",
         [](T& t) {
             t.make_vm("vm", "idle");
             t.start("vm");
             // The snapshot is asked for while the power off is under way, a state in which none
             // can be taken.
             return t.while_in_state({"controlvm", "vm", "poweroff"}, "vm", "stopping",
                                     {"snapshot", "vm", "take", "late"});
         },
         WHOLE, without_context, 1},
        {"err_startvm_exitcode_0x1_win.txt", "5.1.38r122592", "start-crash\n",
         [](T& t) {
             t.make_vm("packer-virtualbox-iso-1487439296", "idle");
             return t.vbm({"startvm", "packer-virtualbox-iso-1487439296", "--type", "headless"});
         },
         IN_ORDER,
         [](const std::string& s) {
             // The sample names another log file at a Windows path. Both are exchanged for the log
             // in our slot, and only then are the Windows error names turned into Linux's.
             return as_linux(replace_all(
                 s, "C:\\Users\\\\VirtualBox VMs\\packer-virtualbox-iso-1487439296\\Logs\\VBoxHardening.log",
                 "SLOT/packer-virtualbox-iso-1487439296/Logs/VBox.log"));
         },
         1},
        {"err_startvm_hardening_0xc0000005_6.0.6_win.txt", "6.0.6r130049", "start-crash exit=0xc0000005\n",
         [](T& t) {
             t.make_vm("vm_develop_default_1556762270506_79052", "idle");
             return t.vbm({"startvm", "vm_develop_default_1556762270506_79052", "--type", "headless"});
         },
         IN_ORDER,
         [](const std::string& s) {
             // The sample breaks this sentence over two lines. It is joined again, because a
             // wanted line must be found within one line of the answer.
             std::string joined = replace_all(s, "More details\nmay", "More details may");
             return as_linux(replace_all(
                 joined,
                 "C:\\Users\\(username)\\VirtualBox VMs\\vm_develop_default_1556762270506_79052\\Logs\\VBoxHardening.log",
                 "SLOT/vm_develop_default_1556762270506_79052/Logs/VBox.log"));
         },
         1},
        {"err_startvm_locked_7.x_win.txt", "7.0.20r163906", "",
         [](T& t) {
             const std::string vm = "BashScripts_scriptbox_1711194524335_50351";
             t.make_vm(vm, "idle");
             t.start(vm);
             // The second start meets the lock that the process of the first one holds.
             return t.vbm({"startvm", vm, "--type", "headless"});
         },
         WHOLE, [](const std::string& s) { return without_context(as_linux(s)); }, 1},
        {"err_startvm_nem_partition_6.1.24_win11.txt", "6.1.24r145767",
         "start-error name=VERR_NEM_VM_CREATE_FAILED form=partition\n",
         [](T& t) {
             t.make_vm("vm", "idle");
             return t.vbm({"startvm", "vm", "--type", "headless"});
         },
         IN_ORDER, as_linux, 1},
        {"err_startvm_svm_disabled.txt", "", "start-error name=VERR_SVM_DISABLED\n",
         [](T& t) {
             t.make_vm("vm", "idle");
             return t.vbm({"startvm", "vm", "--type", "headless"});
         },
         IN_ORDER, nullptr, 1},
        {"err_storageattach_file_not_found_5.0.txt", "5.0.40r115130", "",
         [](T& t) {
             t.bare_vm("vm");
             t.ok({"storagectl", "vm", "--name", "SATA", "--add", "sata"});
             return t.vbm({"storageattach", "vm", "--storagectl", "SATA", "--port", "1", "--device", "0", "--type",
                           "hdd", "--medium", t.slot + "/sdb.vdi"});
         },
         IN_ORDER,
         [](const std::string& s) {
             // Only the directory is exchanged; the file keeps the sample's name, which is why the
             // row asks for sdb.vdi.
             return replace_all(s, "/vol_01/apps_data_01/packer-templates/output-virtualbox-iso", "SLOT");
         },
         1},
        {"err_storagectl_sataportcount_4.3.0.txt", "4.3.0r89960", "",
         [](T& t) {
             t.bare_vm("vm");
             return t.vbm({"storagectl", "vm", "--name", "SATA", "--add", "sata", "--sataportcount", "1"});
         },
         WHOLE, nullptr, 1},
        {"hostinfo_7.2.20_win11.txt", "7.2.20r175154", "", hostinfo,
         KEYS_IN_ORDER, nullptr, 0},
        {"hostinfo_7.2.20_win11_12cpu.txt", "7.2.20r175154", "", hostinfo,
         KEYS_IN_ORDER, nullptr, 0},
        {"list_extpacks_6.0.4_oracle.txt", "6.0.4r128413", "", extpacks,
         WHOLE, nullptr, 0},
        {"list_extpacks_6.1.8_vnc_only.txt", "6.1.8r137981", "", extpacks,
         KEYS_IN_ORDER, nullptr, 0},
        {"list_extpacks_7.1.12_crypto.txt", "7.1.12r169651", "", extpacks,
         WHOLE, nullptr, 0},
        {"list_extpacks_7.2.4.txt", "7.2.4r170995", "", extpacks, WHOLE,
         nullptr, 0},
        {"showhdinfo_5.x_macos_in_use.txt", "5.2.32r132073", "",
         [](T& t) { return t.disk_info(false); },
         KEYS_IN_ORDER, nullptr, 0},
        {"showhdinfo_6.x_linux_locked_write.txt", "6.1.16r140961", "",
         [](T& t) { return t.disk_info(true); },
         KEYS_IN_ORDER, nullptr, 0},
        {"showhdinfo_6.x_linux_locked_write.txt", "6.1.16r140961", "",
         [](T& t) { return t.disk_info(true); },
         IN_ORDER, [](const std::string& s) { return lines_with(s, {"State:", "Type:", "Storage format:"}); }, 0},
        {"showhdinfo_6.x_win_property.txt", "6.1.16r140961", "",
         [](T& t) { return t.disk_info(false); },
         KEYS_IN_ORDER, nullptr, 0},
        {"showvminfo_mr_5.0_running_macos.txt", "5.0.40r115130", "",
         [](T& t) {
             // The pick below includes the line with the machine's name, so the name must be the
             // sample's.
             t.make_vm("urfve6cb85a2_default_1458910687825_39001", "idle");
             t.start("urfve6cb85a2_default_1458910687825_39001");
             return t.vbm({"showvminfo", "urfve6cb85a2_default_1458910687825_39001", "--machinereadable"});
         },
         IN_ORDER, [](const std::string& s) { return lines_with(s, {"name=\"", "VMState=\"", "SessionName="}); },
         0},
        {"showvminfo_mr_6.1_poweroff_linux.txt", "6.1.16r140961", "",
         [](T& t) {
             t.make_vm("xtec-1", "idle");
             return t.vbm({"showvminfo", "xtec-1", "--machinereadable"});
         },
         IN_ORDER, [](const std::string& s) { return first_lines(s, 3) + lines_with(s, {"VMState=\""}); }, 0},
        {"showvminfo_mr_6.1_poweroff_multiline_description.txt", "6.1.16r140961", "",
         [](T& t) {
             t.make_vm("manjaro-gnome-x64-full-clean", "idle");
             // The line feed inside the value is what is tested: the description's value runs over
             // two lines of the output, with the opening quote on the first and the closing one on
             // the second.
             t.ok({"modifyvm", "manjaro-gnome-x64-full-clean", "--description", "name1=value1\nname2=value2"});
             return t.vbm({"showvminfo", "manjaro-gnome-x64-full-clean", "--machinereadable"});
         },
         IN_ORDER,
         [](const std::string& s) {
             // The two parts pick both halves of the description, and IN_ORDER then asks for the
             // second behind the first.
             return first_lines(s, 3) + lines_with(s, {"description=\"", "name2=value2\""});
         },
         0},
        {"snapshot_list_3level_current_root_4.3_win.txt", "4.3.12r93733", "",
         [](T& t) {
             t.bare_vm("vm");
             // The names stay visible under mask_uuids, so these are the sample's own, in the
             // order of their depth.
             for (const char* name : {"clean", "afterCentosInstall", "20140828"}) t.ok({"snapshot", "vm", "take", name});
             // Going back to the first snapshot moves the mark of the current one to the root
             // while the two below it remain.
             t.ok({"snapshot", "vm", "restore", "clean"});
             return t.vbm({"snapshot", "vm", "list"});
         },
         WHOLE, nullptr, 0, mask_uuids},
        {"snapshot_list_none.txt", "", "",
         [](T& t) {
             t.bare_vm("vm");
             return t.vbm({"snapshot", "vm", "list"});
         },
         WHOLE, nullptr, 1},
        {"snapshot_list_one_current.txt", "", "",
         [](T& t) {
             t.bare_vm("vm");
             t.ok({"snapshot", "vm", "take", "CLEAN"});
             return t.vbm({"snapshot", "vm", "list"});
         },
         WHOLE, nullptr, 0, mask_uuids},
        {"derived/snapshot_list_chain3.txt", "", "",
         [](T& t) {
             t.bare_vm("vm");
             for (const char* name : {"quern_600", "quern_1200", "quern_1800"}) t.ok({"snapshot", "vm", "take", name});
             return t.vbm({"snapshot", "vm", "list"});
         },
         WHOLE, nullptr, 0, mask_uuids},
        {"vboxlog_extpack_line_5.2.32.log", "5.2.32r132073", "",
         [](T& t) { return t.log_after_poweroff("vm", "idle"); }, IN_ORDER,
         [](const std::string& s) { return replace_all(s, "5.2.26 r128414", "5.2.32 r132073"); }, -1},
        {"vboxlog_guestlog_4.3.20_bios.log", "4.3.20r96996", "",
         [](T& t) { return t.log_after_poweroff("vm", "#guestscript\nat 0 log BIOS: VirtualBox 4.3.20\n"); },
         IN_ORDER, [](const std::string& s) { return lines_with(s, {"Changing the VM state", "Guest Log: BIOS: V"}); },
         -1},
        {"vboxlog_guru_4.3_osx.log", "4.3.28r100309", "",
         [](T& t) { return t.log_after_poweroff("vm", "#guestscript\nat 0.1 crash gurumeditation\n"); }, IN_ORDER,
         [](const std::string& s) { return lines_of(s)[2] + "\n!!\n" + lines_of(s)[4] + "\n!!\n"; }, -1},
        {"vboxlog_guru_triple_fault_7.2.12_linux_headless.log", "7.2.12r174389", "no-extpack\n",
         [](T& t) { return t.log_after_poweroff("vm", "idle"); }, KEYS_IN_ORDER,
         [](const std::string& s) { return first_lines(s, 17); }, -1},
        {"vboxlog_guru_triple_fault_7.2.12_linux_headless.log", "7.2.12r174389", "no-extpack\n",
         [](T& t) {
             // The guest writes its line at once and crashes a little later, so the log holds both
             // the guest's line and the change of state. The row before compares the header of the
             // same sample with a guest that does neither.
             return t.log_after_poweroff("vm",
                                         "#guestscript\nat 0 log BIOS: VirtualBox 7.2.12\nat 0.2 crash gurumeditation\n");
         },
         IN_ORDER,
         [](const std::string& s) {
             return lines_with(s, {"Changing the VM state", "Console: Machine state changed", "starting event loop",
                                   "Guest Log: BIOS: VirtualBox"});
         },
         -1},
        {"vboxlog_host_memory_low_4.2_win_at_guru.log", "4.2.36r118407", "host-memory-low at=0.2\n",
         [](T& t) {
             t.make_vm("vm", "idle");
             t.start("vm");
             t.wait_state("vm", "gurumeditation");
             // The log is read while the machine is still in this state, since the sample stops
             // there too. The row after this one powers the machine off to get the rest.
             return t.log_of("vm");
         },
         IN_ORDER,
         [](const std::string& s) {
             std::string out;
             std::vector<std::string> l = lines_of(s);
             for (size_t i = 7; i < l.size(); i++) {
                 if (!has(l[i], "AssertLogRel")) out += l[i] + "\n";
             }
             return out;
         },
         -1},
        {"vboxlog_host_memory_low_4.2_win_full_tail.log", "4.2.36r118407", "host-memory-low at=0.2\n",
         [](T& t) {
             t.make_vm("vm", "idle");
             t.start("vm");
             t.wait_state("vm", "gurumeditation");
             t.ok({"controlvm", "vm", "poweroff"});
             // Read once and kept, so the distance checked below and the comparison afterwards are
             // about the same text.
             std::string log = t.vm_log("vm");
             // As in the sample, the failure is tens of KB before the end.
             EXPECT_GT(log.size() - log.find("Failed to procure handy pages"), 32u * 1024) << log.size();
             return VbmResult{-1, log};
         },
         IN_ORDER,
         [](const std::string& s) {
             return lines_with(s, {"Raising runtime error 'HostMemoryLow'", "Console::powerDown()",
                                   "Changing the VM state", "Guest state at power off", "PDMR3PowerOff",
                                   "*** Statistics ***", "End of statistics"});
         },
         -1},
        {"vboxlog_nem_vm_create_failed_6.0_win.log", "6.0.24r139119", "start-error name=VERR_NEM_VM_CREATE_FAILED\n",
         [](T& t) { return t.log_of_failed_start("vm"); }, IN_ORDER, as_linux, -1},
        {"vboxlog_no_vmx_6.1.10.log", "6.1.10_Ubuntur138449", "no-hwvirt\n",
         [](T& t) { return t.log_of_failed_start("vm"); }, IN_ORDER,
         [](const std::string& s) {
             // Only the first three lines are asked for; what follows them in the sample is not
             // compared.
             std::vector<std::string> l = lines_of(s);
             return l[0] + "\n" + l[1] + "\n" + l[2] + "\n";
         },
         -1},
        {"vboxlog_poweroff_6.1.16_ubuntu.log", "6.1.16r140961", "",
         [](T& t) { return t.log_after_poweroff("vm", "idle"); }, IN_ORDER,
         [](const std::string& s) { return lines_with(s, {"Changing the VM state", "Console: Machine state"}); }, -1},
        {"vboxlog_powerup_failed_vmx_all_disabled.log", "", "start-error name=VERR_VMX_MSR_ALL_VMX_DISABLED\n",
         [](T& t) { return t.log_of_failed_start("vm"); }, IN_ORDER, nullptr, -1},
        {"vboxlog_powerup_failed_vmx_root_mode.log", "", "start-error name=VERR_VMX_IN_VMX_ROOT_MODE\n",
         [](T& t) { return t.log_of_failed_start("vm"); }, IN_ORDER, nullptr, -1},
        {"vboxlog_start_5.2.32_linux.log", "5.2.32r132073", "",
         [](T& t) { return t.log_after_poweroff("vm", "idle"); }, KEYS_IN_ORDER,
         [](const std::string& s) { return first_lines(s, 15); }, -1},
        {"vboxlog_start_6.0.0_linux_gui.log", "6.0.0r127566", "",
         [](T& t) { return t.log_after_poweroff("vm", "idle"); }, KEYS_IN_ORDER,
         [](const std::string& s) { return first_lines(s, 15); }, -1},
        {"vboxlog_start_6.1.16_win.log", "6.1.16r140961", "no-extpack\n",
         [](T& t) { return t.log_after_poweroff("vm", "idle"); }, KEYS_IN_ORDER,
         [](const std::string& s) {
             // a Windows host's: its product and service pack lines are left out
             std::string out;
             // The platform's name stands inside the key, so it has to be exchanged before the
             // keys are compared. The lines are counted before the service pack lines are dropped,
             // so fewer than 17 may remain.
             for (const std::string& l : lines_of(first_lines(s, 17))) {
                 if (!has(l, "OS Service Pack")) out += replace_all(l, "win.amd64", "linux.amd64") + "\n";
             }
             return out;
         },
         -1},
        {"vboxlog_start_7.0.18_solaris_extpack_mismatch.log", "7.0.18r162988", "",
         [](T& t) { return t.log_after_poweroff("vm", "idle"); }, KEYS_IN_ORDER,
         [](const std::string& s) { return replace_all(first_lines(s, 15), "solaris.amd64", "linux.amd64"); }, -1},
        {"vboxlog_start_7.0.18_solaris_extpack_mismatch.log", "7.0.18r162988", "",
         [](T& t) { return t.log_after_poweroff("vm", "idle"); }, IN_ORDER,
         [](const std::string& s) {
             // The wanted line is written out by hand, because the sample's own shows a pack of
             // another version. The sample is still asked for the Crypto Module field: if that is
             // gone, the words "sample changed" enter the wanted line and the row fails.
             return std::string("  Oracle VM VirtualBox Extension Pack (Version: 7.0.18 r162988; VRDE Module: VBoxVRDP; ") +
                    (has(s, "; Crypto Module: ") ? "Crypto Module: " : "sample changed") + "\n";
         },
         -1},
        {"vboxlog_stats_dump_6.1_e1000.log", "6.1.16r140961", "host-memory-low at=0.2\n",
         [](T& t) {
             t.make_vm("vm", "idle");
             t.start("vm");
             t.wait_state("vm", "gurumeditation");
             // The counters are looked for in the log after power off.
             t.ok({"controlvm", "vm", "poweroff"});
             return t.log_of("vm");
         },
         IN_ORDER,
         [](const std::string& s) {
             std::string out;
             for (const std::string& l :
                  lines_of(lines_with(s, {"/Devices/e1000#0/ReceiveBytes", "/Devices/e1000#0/TransmitBytes"}))) {
                 // The stamp goes first, then everything from the first blank on. What remains is
                 // the counter's name, since its value is our own.
                 std::string name = without_stamp(l);
                 out += name.substr(0, name.find(' ')) + "\n";
             }
             return out;
         },
         -1},
        {"vboxlog_svm_in_use_gui_7.x.txt", "", "start-error name=VERR_SVM_IN_USE\n",
         [](T& t) {
             t.make_vm("vm", "idle");
             // No --type is given here.
             return t.vbm({"startvm", "vm"});
         },
         IN_ORDER,
         [](const std::string& s) { return "VBoxManage: error: " + s.substr(0, s.size() - 2) + "\n"; }, 1},
        {"vboxlog_unresolved_error_7.2.2_memory.txt", "7.2.2r170484", "start-error name=VERR_UNRESOLVED_ERROR\n",
         [](T& t) {
             t.make_vm("vm", "idle");
             return t.vbm({"startvm", "vm"});
         },
         IN_ORDER,
         [](const std::string& s) {
             std::vector<std::string> l = lines_of(s);
             return "VBoxManage: error: " + l[0].substr(0, l[0].size() - 1) + "\n" +
                    as_linux("code " + l[2] + ", component " + l[4]) + "\n";
         },
         1},
        {"derived/debugvm_stats_empty.xml", "6.1.16r140961", "",
         [](T& t) {
             t.make_vm("vm", "idle");
             t.start("vm");
             // A pattern that fits no counter is not an error: the answer is the empty document of
             // the sample, with exit status 0.
             return t.vbm({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/NoSuchCounter"});
         },
         WHOLE, nullptr, 0},
        {"derived/debugvm_stats_receive_6.1_e1000.xml", "6.1.16r140961", "",
         [](T& t) {
             t.make_vm("vm", "idle");
             t.start("vm");
             return t.vbm({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
         },
         WHOLE, nullptr, 0, mask_counters},
        {"derived/debugvm_stats_with_desc.xml", "6.1.16r140961", "",
         [](T& t) {
             t.make_vm("vm", "idle");
             t.start("vm");
             return t.vbm({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/ReceiveBytes", "--descriptions"});
         },
         WHOLE, nullptr, 0, mask_counters},
    };
    for (const char* version : {"4.1.24r82872", "4.3.28r100309", "6.1.10_Ubuntur138449", "6.1.16r140961",
                                "6.1.8r137981", "7.0.12r159484", "7.0.6_Ubuntur155176", "7.1.16r172425",
                                "7.2.4r170995"}) {
        // One sample carries its platform in the file name, so the name cannot be made from the
        // release alone.
        std::string file = std::string("version_") + version + (std::string(version) == "7.2.4r170995" ? "_macos" : "") +
                           ".txt";
        rows.push_back({file, version, "", [](T& t) { return t.vbm({"--version"}); }, WHOLE, nullptr, 0});
    }
    const struct {
        const char* file;
        const char* release;
        const char* kernel;
    } warnings[] = {
        {"version_5.2.6_vboxdrv_warning.txt", "5.2.6r120293", "4.15.1-2-ARCH"},
        {"version_7.0.14_vboxdrv_warning.txt", "7.0.14r161095", "6.1.0-1036-oem"},
        {"version_7.1.6_wsl2_vboxdrv_warning.txt", "7.1.6r167084", "5.15.167.4-microsoft-standard-WSL2"},
    };
    for (const auto& w : warnings) {
        // Copied, and captured by value below, since the function runs long after this loop has
        // ended.
        std::string kernel = w.kernel;
        rows.push_back({w.file, w.release, "no-driver --version\n", [](T& t) { return t.vbm({"--version"}); }, WHOLE,
                        [kernel](const std::string& s) { return kernel_of(s, kernel.c_str()); }, 0});
    }
    // Every state needs a way through state_info; a name it does not know would fall through to
    // its last case and be tested as aborted-saved.
    for (const char* state : {"poweroff", "starting", "running", "paused", "saving", "saved", "restoring", "stopping",
                              "livesnapshotting", "onlinesnapshotting", "deletingsnapshotlive",
                              "deletingsnapshotlivepaused", "gurumeditation", "aborted", "aborted-saved"}) {
        rows.push_back(state_row(state));
    }
    return rows;
}

// The samples whose machine state the stand-in never enters: a machine
// without a VM process takes and deletes its snapshots at once, and none
// is ever teleported (in or out, paused or not).
const char* const STATES_NEVER_ENTERED[] = {
    "derived/showvminfo_mr_6.1_state_deletingsnapshot.txt",
    "derived/showvminfo_mr_6.1_state_snapshotting.txt",
    "derived/showvminfo_mr_6.1_state_teleporting.txt",
    "derived/showvminfo_mr_6.1_state_teleportingin.txt",
    "derived/showvminfo_mr_6.1_state_teleportingpausedvm.txt",
};

// Each row: the stand-in, as the sample's release under the row's rules,
// answers what the sample shows.
TEST_F(VbmSampleTableTest, EachSampleIsAnsweredAsItShows) {
    std::vector<SampleRow> rows = sample_rows();
    int n = 0;
    for (const SampleRow& row : rows) {
        SCOPED_TRACE(row.sample + " as " + (*row.release ? row.release : "the default release"));
        // The new directories come before the new release and rules, so that the last row's
        // machines are powered off without the rules of this one.
        next_row(n++);
        release = row.release;
        set_faults(row.rules);
        // The answer comes before the expectation is built. It runs on the very directories that
        // SLOT will stand for.
        VbmResult r = row.answer(*this);
        std::string want = sample(row.sample);
        // An empty sample would make every comparison meaningless, so the whole test stops here
        // and the trace names the row.
        ASSERT_FALSE(want.empty()) << "no such sample";
        if (row.pick) want = row.pick(want);
        // After the pick, because it is the picks that write SLOT into the text; the directory
        // itself is known only now.
        want = replace_all(want, "SLOT", slot);
        if (row.status >= 0) {
            EXPECT_EQ(r.status, row.status) << r.output;
        }
        if (row.norm) {
            // Masking one side alone would make equal texts differ, so both go through the same
            // function.
            want = row.norm(want);
            r.output = row.norm(r.output);
        }
        std::string missing;
        if (row.compare == WHOLE) {
            EXPECT_EQ(r.output, want);
        } else {
            EXPECT_TRUE(lines_in_order(r.output, want, row.compare == KEYS_IN_ORDER, missing))
                << "missing or out of order: '" << missing << "'\nwanted:\n" << want << "\nanswer:\n" << r.output;
        }
        // The rules are taken back before next_row powers off what this row left running, so that
        // a slowed or failing command does not spoil the clean-up.
        set_faults("");
    }
}

// The table keeps up with the collection: every sample file has a row, or
// is a state the stand-in never enters.
TEST_F(VbmSampleTableTest, EverySampleHasARow) {
    // A set, because several rows may use the same sample.
    std::set<std::string> covered;
    for (const SampleRow& row : sample_rows()) covered.insert(row.sample);
    for (const char* never : STATES_NEVER_ENTERED) covered.insert(never);
    std::string dir = std::string(QUERN_TEST_DATA_DIR) + "/vbox-samples";
    // The names in the table carry "derived/" in front, so the same prefix serves to open the
    // directory and to build the name that is looked up.
    for (const char* sub : {"", "derived/"}) {
        DIR* d = opendir((dir + "/" + sub).c_str());
        ASSERT_NE(d, nullptr) << dir << "/" << sub;
        while (struct dirent* e = readdir(d)) {
            // Copied, since the entry may be overwritten by the next readdir.
            std::string name = e->d_name;
            // Passes over "." and "..", hidden files, the list of sources, and the directory that
            // the second round reads by itself.
            if (name[0] == '.' || name == "SOURCES.md" || name == "derived") continue;
            // This looks from the files to the table. The other direction, a row whose file is
            // gone, is caught by the test above when it finds the sample empty.
            EXPECT_TRUE(covered.count(sub + name)) << sub + name << " has no row";
        }
        closedir(d);
    }
}

}  // namespace
