// The stand-in's subcommands: effects on machines and media, the answers
// the application looks for, rejected forms, bad state on disk, and
// concurrent invocations.
#include "tests/standins/vboxmanage/vbm_fixture.h"

#include <algorithm>
#include <functional>

namespace {

using Args = std::vector<std::string>;

// Plain substring search, so an empty part matches anything. Callers put tabs, quotes or a final
// newline into the part to pin it to a whole field or line: name="vm" followed by a newline cannot
// match inside name="vm2".
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(VbmTest, VersionAndUnknownCommand) {
    // The whole output is compared, not searched, so no spelling of the flag may print anything
    // besides the version line.
    for (const char* flag : {"--version", "-V", "-v"}) {
        VbmResult v = vbm({flag});
        EXPECT_EQ(v.status, 0) << flag;
        EXPECT_EQ(v.output, "7.0.20r163906\n") << flag;
    }

    // A usage error: the usage, the complaint, no result code, status 2.
    VbmResult bad = vbm({"frobnicate", "vm"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(has(bad.output, "VBoxManage: error: Invalid command 'frobnicate'\n")) << bad.output;
    EXPECT_TRUE(has(bad.output, "Usage:\n")) << bad.output;
    EXPECT_FALSE(has(bad.output, "(0x")) << bad.output;
    // The part covers several tab-separated fields of a log line: the outcome, the result code and
    // the arguments. A usage error has no result code and is logged with zero. The -q is not in
    // the argument list above; vbm() puts it in front.
    EXPECT_TRUE(has(calls(), "\trejected\t0x00000000\t-q frobnicate vm\n")) << calls();
}

TEST_F(VbmTest, CallsLogRecordsArgumentsAsReceived) {
    vbm({"showvminfo", "no vm", "--machinereadable"});
    // Neither call needs to succeed, because the log must show the arguments of a failed call too.
    // These ones try the quoting: an empty argument, and one with a quote inside.
    vbm({"storageattach", "x", "--setuuid", "", "--medium", "a\"b"});
    std::string log = calls();
    EXPECT_TRUE(has(log, "\terror\t0x80bb0001\t-q showvminfo \"no vm\" --machinereadable\n")) << log;
    // An argument that is empty, or has a space or a quote in it, is logged in double quotes with
    // inner quotes escaped by a backslash, so a"b becomes "a\"b". Plain words stay bare. Without
    // this an empty argument would vanish from the line.
    EXPECT_TRUE(has(log, "-q storageattach x --setuuid \"\" --medium \"a\\\"b\"\n")) << log;
}

TEST_F(VbmTest, CreateRegistersMachineInItsFolder) {
    std::string out = ok({"createvm", "--name", "vm", "--basefolder", slot, "--ostype", "Linux26", "--register"});
    EXPECT_TRUE(has(out, "Virtual machine 'vm' is created and registered."));
    EXPECT_TRUE(exists(slot + "/vm/vm.vbox"));
    std::string info_out = ok({"showvminfo", "vm", "--machinereadable"});
    EXPECT_TRUE(has(info_out, "name=\"vm\"\n"));
    EXPECT_TRUE(has(info_out, "VMState=\"poweroff\"\n"));

    // The same name in the same folder a second time must be refused with a result code, as this
    // is a failure of the operation and not of the argument form.
    VbmResult again = vbm({"createvm", "--name", "vm", "--basefolder", slot, "--ostype", "Linux26", "--register"});
    EXPECT_TRUE(has(again.output, "(0x80bb0004)")) << again.output;

    // An error answer carries both the symbolic name and the hexadecimal code. Both are checked
    // here for the unknown machine; later tests look for just one of the two.
    VbmResult unknown = vbm({"showvminfo", "other", "--machinereadable"});
    EXPECT_TRUE(has(unknown.output, "VBOX_E_OBJECT_NOT_FOUND")) << unknown.output;
    EXPECT_TRUE(has(unknown.output, "(0x80bb0001)"));
}

// Wrong argument forms are usage errors: the subcommand's usage and
// "VBoxManage: error: ..." with no result code, exit status 2 (storagectl
// 1, as err_storagectl_sataportcount_4.3.0.txt ends), recorded as rejected,
// and nothing changes.
TEST_F(VbmTest, WrongArgumentFormsAreRejected) {
    // The machine has to exist, or the cases naming it could fail for want of a machine instead of
    // for their wrong form. Its settings file also serves as the witness that nothing was changed.
    make_vm("vm", "idle disk");
    const Args cases[] = {
        {"createvm", "--basefolder", "/tmp"},
        {"modifyvm", "vm", "--cpus", "two"},
        {"modifyvm", "vm", "--acpi", "yes"},
        {"modifyvm", "vm", "--no-such-option", "1"},
        {"modifyvm", "vm", "--natpf1", "guestrun,tcp,127.0.0.1,notaport,,80"},
        {"modifyvm", "vm", "--memory"},
        {"storagectl", "vm", "--name", "X", "--add", "floppyish"},
        {"storagectl", "vm", "--name", "X", "--add", "sata", "--sataportcount", "1"},
        {"storagectl", "vm", "--name"},
        {"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0", "--type",
         "disk", "--medium", "x"},
        {"bandwidthctl", "vm", "add", "g", "--type", "network", "--limit", "lots"},
        {"bandwidthctl", "vm", "resize", "g"},
        {"snapshot", "vm", "clone"},
        {"controlvm", "vm", "explode"},
        {"controlvm", "vm", "cpuexecutioncap", "0"},
        {"startvm", "vm", "--type", "fullscreen"},
        {"list", "everything"},
        {"debugvm", "vm", "dumpcore"},
    };
    std::string before = read_file(slot + "/vm/vm.vbox");
    for (const Args& a : cases) {
        // Names the failing case by its subcommand and third word. The size check is needed for
        // the list case, which has only two words; a[2] would read past its end.
        SCOPED_TRACE(a[0] + " " + (a.size() > 2 ? a[2] : ""));
        std::string log_before = calls();
        // Length and line count of the log are taken before each call, so that the checks below
        // can look at what this one call appended.
        size_t lines_before = std::count(log_before.begin(), log_before.end(), '\n');
        VbmResult r = vbm(a);
        EXPECT_EQ(r.status, a[0] == "storagectl" ? 1 : 2) << r.output;
        EXPECT_FALSE(has(r.output, "(0x")) << r.output;
        // The usage must be the one of the subcommand that was called. The newline before the
        // complaint in the next check makes it start a line of its own.
        EXPECT_TRUE(has(r.output, "Usage:\n\nVBoxManage " + a[0])) << r.output;
        EXPECT_TRUE(has(r.output, "\nVBoxManage: error: ")) << r.output;
        std::string log = calls();
        EXPECT_EQ(static_cast<size_t>(std::count(log.begin(), log.end(), '\n')), lines_before + 1);
        // Searches only the text added since log_before. In the whole log the rejected line of an
        // earlier case would satisfy the check.
        EXPECT_TRUE(has(log.substr(log_before.size()), "\trejected\t")) << log.substr(log_before.size());
    }
    // One comparison after the loop covers all cases: if any of them had altered the settings, the
    // file would no longer match byte for byte.
    EXPECT_EQ(read_file(slot + "/vm/vm.vbox"), before);
}

// A forward rule with too few fields in a hand-edited settings file is
// dropped on reading; a new rule used to index its fields past the end.
TEST_F(VbmTest, ShortForwardRuleInTheSettingsFileIsDropped) {
    make_vm("vm", "idle");
    ok({"modifyvm", "vm", "--natpf1", "a,tcp,,5000,,80"});
    std::string cfg = read_file(slot + "/vm/vm.vbox");
    size_t at = cfg.find("natpf=a,tcp,,5000,,80\n");
    // Must stop the test here: with npos as position, the replace below would throw
    // std::out_of_range.
    ASSERT_NE(at, std::string::npos) << cfg;
    // The search above includes the newline to match a whole line, but the replaced length leaves
    // it out, so the line end stays and the next setting is not joined to the short rule.
    write_file(slot + "/vm/vm.vbox", cfg.replace(at, std::string("natpf=a,tcp,,5000,,80").size(), "natpf=short"));
    // Adding a rule makes the tool read the damaged one and compare or store the new rule beside
    // it.
    ok({"modifyvm", "vm", "--natpf1", "b,tcp,,5001,,80"});
    std::string out = ok({"showvminfo", "vm", "--machinereadable"});
    // Index 0 shows that the dropped rule does not use up a number: the new rule is the first in
    // the list, not the second.
    EXPECT_TRUE(has(out, "Forwarding(0)=\"b,tcp,,5001,,80\"\n")) << out;
    EXPECT_FALSE(has(out, "short")) << out;
}

TEST_F(VbmTest, ConfigurationShowsInMachineReadableInfo) {
    // The floppy controller, the shared folder and the vm_net group checked below come from
    // make_vm with true as its last argument; the test itself adds only the forwards and the
    // remote display settings.
    make_vm("vm", "idle disk", true);
    ok({"modifyvm", "vm", "--natpf1", "guestrun,tcp,127.0.0.1,5000,,80"});
    ok({"modifyvm", "vm", "--natpf1", "guestrun1,tcp,,5001,,22"});
    ok({"modifyvm", "vm", "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary", "default", "--vrdeauthtype",
        "null", "--vrdeport", "5900", "--vrdeaddress", "127.0.0.1"});
    VbmResult dup = vbm({"modifyvm", "vm", "--natpf1", "other,tcp,127.0.0.1,5000,,81"});
    EXPECT_NE(dup.status, 0) << "two rules on one host port";

    std::string out = ok({"showvminfo", "vm", "--machinereadable"});
    EXPECT_TRUE(has(out, "Forwarding(0)=\"guestrun,tcp,127.0.0.1,5000,,80\"\n"));
    EXPECT_TRUE(has(out, "Forwarding(1)=\"guestrun1,tcp,,5001,,22\"\n"));
    EXPECT_TRUE(has(out, "storagecontrollername1=\"Floppy Controller\"\n"));
    EXPECT_TRUE(has(out, "\"Hard Disk Controller-0-0\"=\"" + slot + "/vm.vdi\"\n"));
    // A slot without a medium is still printed, with "none" as its value. Port 1, device 1 is such
    // a slot here, as make_vm put the disk at port 0, device 0.
    EXPECT_TRUE(has(out, "\"Hard Disk Controller-1-1\"=\"none\"\n")) << "every slot of the controller";
    EXPECT_TRUE(has(out, "SharedFolderPathMachineMapping1=\"" + slot + "/shared\"\n"));
    // The port given with --vrdeport appears under vrdeports, while vrdeport reads -1. A reader
    // that took the first key for the configured port would get the wrong value.
    EXPECT_TRUE(has(out, "vrdeport=-1\nvrdeports=\"5900\"\n"));
    EXPECT_TRUE(has(out, "BandwidthGroup0=\"vm_net,network,1024G\"\n"));

    // The limit is shown with the unit it was given in: 512K comes back as 512K and is not
    // converted to the unit of the earlier 1024G.
    ok({"bandwidthctl", "vm", "set", "vm_net", "--limit", "512K"});
    EXPECT_TRUE(has(ok({"showvminfo", "vm", "--machinereadable"}), "BandwidthGroup0=\"vm_net,network,512K\"\n"));
    ok({"bandwidthctl", "vm", "remove", "vm_net"});
    // Removing is not idempotent: the second removal of the same group is an error, so a caller
    // has to expect that answer when it repeats a cleanup.
    VbmResult gone = vbm({"bandwidthctl", "vm", "remove", "vm_net"});
    EXPECT_TRUE(has(gone.output, "VBOX_E_OBJECT_NOT_FOUND")) << gone.output;
}

TEST_F(VbmTest, DiskRegistrationFollowsAttachAndClose) {
    std::string disk = slot + "/vm.vdi";
    VbmResult missing = vbm({"showhdinfo", disk});
    EXPECT_TRUE(has(missing.output, "VBOX_E_FILE_ERROR")) << missing.output;
    write_file(disk, "x");
    // An image that exists is opened for the answer; nobody holds it.
    std::string unknown = ok({"showhdinfo", disk});
    EXPECT_TRUE(has(unknown, "Location:       " + disk + "\n")) << unknown;
    EXPECT_FALSE(has(unknown, "In use by VMs")) << unknown;

    make_vm("vm", "idle disk");
    std::string uuid = info("vm", "UUID");
    std::string hd = ok({"showhdinfo", disk});
    // The holder is shown by the UUID of the machine in parentheses. Other checks rely on this
    // form: when "(UUID: " is absent from the output, no machine holds the disk.
    EXPECT_TRUE(has(hd, "(UUID: " + uuid + ")")) << hd;

    VbmResult in_use = vbm({"closemedium", "disk", disk});
    EXPECT_TRUE(has(in_use.output, "(0x80bb000c)")) << in_use.output;
    // A second machine cannot take a disk that another one holds.
    ok({"createvm", "--name", "vm2", "--basefolder", slot, "--ostype", "Linux26", "--register"});
    // With a port count of 1 the only valid port is 0. The next call uses it, so that its refusal
    // is due to the disk being held; the one after uses port 1 and must fail on the range.
    ok({"storagectl", "vm2", "--name", "SATA", "--add", "sata", "--controller", "IntelAHCI", "--portcount", "1"});
    VbmResult taken = vbm({"storageattach", "vm2", "--storagectl", "SATA", "--port", "0", "--device", "0", "--type",
                           "hdd", "--medium", disk});
    EXPECT_TRUE(has(taken.output, "(0x80bb000c)")) << taken.output;
    // Both conditions fail here, since the disk is still held by vm as well. The answer names the
    // port, so the range is what gets reported.
    VbmResult port = vbm({"storageattach", "vm2", "--storagectl", "SATA", "--port", "1", "--device", "0", "--type",
                          "hdd", "--medium", disk});
    EXPECT_TRUE(has(port.output, "out of range")) << port.output;

    // Removing the controller detaches its disk. This must come before closemedium, which refused
    // the same disk above while vm still held it.
    ok({"storagectl", "vm", "--name", "Hard Disk Controller", "--remove"});
    EXPECT_FALSE(has(ok({"showhdinfo", disk}), "(UUID: "));
    ok({"closemedium", "disk", disk, "--delete"});
    EXPECT_FALSE(exists(disk));
    EXPECT_TRUE(has(vbm({"showhdinfo", disk}).output, "VBOX_E_FILE_ERROR"));
    EXPECT_TRUE(has(vbm({"closemedium", "floppy", slot + "/none.img"}).output, "VBOX_E_FILE_ERROR"));
}

TEST_F(VbmTest, UnregisterDeleteRemovesMachineAndAttachedDisks) {
    make_vm("vm", "idle disk", true);
    // Gives the machine a snapshot, so that the deletion is tried on one that has more than its
    // plain settings.
    ok({"snapshot", "vm", "take", "s1"});
    ok({"unregistervm", "vm", "--delete"});
    EXPECT_FALSE(exists(slot + "/vm"));
    EXPECT_FALSE(exists(slot + "/vm.vdi")) << "an attached hard disk goes with the machine";
    EXPECT_TRUE(exists(slot + "/vm_floppy.img")) << "a floppy image is only detached";
    EXPECT_TRUE(has(vbm({"showvminfo", "vm"}).output, "VBOX_E_OBJECT_NOT_FOUND"));
    EXPECT_TRUE(has(read_file(home + "/VBoxSVC.log"), "Unregistered machine 'vm'"));
}

// The application's removal order: controllers first, so the media survive.
TEST_F(VbmTest, DeregisterSequenceKeepsDetachedMedia) {
    make_vm("vm", "idle disk", true);
    std::string disk = slot + "/vm.vdi", fl = slot + "/vm_floppy.img";
    ok({"bandwidthctl", "vm", "remove", "vm_net"});
    ok({"storagectl", "vm", "--name", "Hard Disk Controller", "--remove"});
    ok({"storagectl", "vm", "--name", "Floppy Controller", "--remove"});
    ok({"unregistervm", "vm", "--delete"});
    // Without --delete closemedium gives up the registration and leaves the file, which is what
    // the checks below need. The media must already be detached by the two storagectl calls.
    ok({"closemedium", "disk", disk});
    ok({"closemedium", "floppy", fl});
    EXPECT_TRUE(exists(disk));
    EXPECT_TRUE(exists(fl));
    // showhdinfo can still answer after the close because the file exists and is opened again.
    // Only the absence of a holding machine is checked.
    EXPECT_FALSE(has(ok({"showhdinfo", disk}), "(UUID: ")) << "closed, the disk is held by nobody";
}

TEST_F(VbmTest, RegisterExistingSettingsFileKeepsSnapshots) {
    make_vm("vm", "idle disk");
    ok({"snapshot", "vm", "take", "quern_10"});
    // Without --delete the settings file stays in its folder, and with it the snapshots.
    // registervm below reads the machine back from there.
    ok({"unregistervm", "vm"});
    EXPECT_TRUE(has(vbm({"showvminfo", "vm"}).output, "VBOX_E_OBJECT_NOT_FOUND"));
    ok({"registervm", slot + "/vm/vm.vbox"});
    EXPECT_EQ(info("vm", "CurrentSnapshotName"), "quern_10");
    // The machine is registered at this point, so the same file is refused as a duplicate. A path
    // with no file behind it gives a file error instead.
    EXPECT_TRUE(has(vbm({"registervm", slot + "/vm/vm.vbox"}).output, "(0x80bb000c)"));
    EXPECT_TRUE(has(vbm({"registervm", slot + "/nothing.vbox"}).output, "VBOX_E_FILE_ERROR"));
}

TEST_F(VbmTest, SnapshotListMarksCurrentAndDeletesByUuid) {
    make_vm("vm", "idle disk");
    VbmResult none = vbm({"snapshot", "vm", "list"});
    // Having no snapshots is an answer in words, without a result code, unlike an unknown
    // snapshot, which is reported as an object not found.
    EXPECT_TRUE(has(none.output, "does not have any snapshots"));
    EXPECT_FALSE(has(none.output, "(0x"));

    std::vector<std::string> uuids;
    for (const char* name : {"quern_1", "quern_2", "quern_3"}) {
        std::string out = ok({"snapshot", "vm", "take", name});
        // Skips the 6 characters of "UUID: " and takes the 36 of the UUID's text form. The UUIDs
        // are kept in the order taken, oldest first.
        uuids.push_back(out.substr(out.find("UUID: ") + 6, 36));
    }
    std::string list = ok({"snapshot", "vm", "list"});
    // Each snapshot is the child of the one before and is indented three spaces more: 3, 6 and 9.
    // The star marks the current one, the last taken.
    EXPECT_EQ(list, "   Name: quern_1 (UUID: " + uuids[0] +
                        ")\n"
                        "      Name: quern_2 (UUID: " +
                        uuids[1] +
                        ")\n"
                        "         Name: quern_3 (UUID: " +
                        uuids[2] + ") *\n");
    // Deletes the middle one, then the root. A deleted snapshot's child moves up to its parent, so
    // quern_3 climbs from 9 spaces of indentation to 3 and stays the current one.
    ok({"snapshot", "vm", "delete", uuids[1]});
    ok({"snapshot", "vm", "delete", uuids[0]});
    EXPECT_EQ(ok({"snapshot", "vm", "list"}), "   Name: quern_3 (UUID: " + uuids[2] + ") *\n");
    EXPECT_TRUE(has(vbm({"snapshot", "vm", "delete", uuids[0]}).output, "VBOX_E_OBJECT_NOT_FOUND"));
    ok({"snapshot", "vm", "delete", uuids[2]});
    EXPECT_TRUE(has(vbm({"snapshot", "vm", "restorecurrent"}).output, "(0x80bb0001)"));
}

TEST_F(VbmTest, HostInfoAndExtensionPack) {
    // Only the label is matched; the number after it is left unchecked.
    EXPECT_TRUE(has(ok({"list", "hostinfo"}), "Processor count: "));
    std::string packs = ok({"list", "extpacks"});
    EXPECT_TRUE(has(packs, "Oracle VM VirtualBox Extension Pack"));
    EXPECT_TRUE(has(packs, "VBoxVRDP"));
}

// State files damaged or removed behind the tool's back: answers, no crash.
TEST_F(VbmTest, DamagedStateReadsAsNotFound) {
    struct Case {
        const char* what;
        // The test object is passed in as a VbmTest reference, so slot and write_file have to be
        // public in the fixture: through a reference to the base class, a derived test class
        // cannot reach protected members.
        std::function<void(VbmTest&)> damage;
    };
    // An ASSERT inside one of these lambdas returns from the lambda only. The test body goes on,
    // with the failure recorded.
    const Case cases[] = {
        {"folder deleted", [](VbmTest& t) { ASSERT_EQ(system(("rm -rf '" + t.slot + "/vm'").c_str()), 0); }},
        {"settings corrupt", [](VbmTest& t) { t.write_file(t.slot + "/vm/vm.vbox", "\x01garbage\n=\n"); }},
        {"settings empty", [](VbmTest& t) { t.write_file(t.slot + "/vm/vm.vbox", ""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Builds the same machine anew in each round. This works only because the end of the round
        // unregisters it, removes its folder and closes its disk.
        make_vm("vm", "idle disk");
        c.damage(*this);
        for (const Args& a : {Args{"showvminfo", "vm", "--machinereadable"}, Args{"startvm", "vm"},
                              Args{"controlvm", "vm", "poweroff"}, Args{"snapshot", "vm", "list"}}) {
            VbmResult r = vbm(a);
            // Exit status 1 tells an ordinary error from a usage error, which ends with 2, and
            // from a crash.
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_TRUE(has(r.output, "VBOX_E_OBJECT_NOT_FOUND")) << r.output;
        }
        // The name is free again for a new machine.
        ok({"unregistervm", "vm"});
        // unregistervm without --delete leaves the folder where there still is one, so it is
        // removed by hand. With -f the command also succeeds when the folder is already gone.
        ASSERT_EQ(system(("rm -rf '" + slot + "/vm'").c_str()), 0);
        ok({"closemedium", "disk", slot + "/vm.vdi"});
    }
    // Now the registry itself is damaged. Its entries are lost, so vm is not found, but listing
    // the machines must still succeed.
    write_file(home + "/standin/registry", "machine=broken\n\x7f\n");
    EXPECT_TRUE(has(vbm({"showvminfo", "vm"}).output, "VBOX_E_OBJECT_NOT_FOUND"));
    EXPECT_EQ(vbm({"list", "vms"}).status, 0);
}

TEST_F(VbmTest, ConcurrentInvocationsKeepOneConsistentState) {
    const int n = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
        // The index is captured by value, since the loop changes it while the threads run. Each
        // thread has a machine of its own, named after its index.
        threads.emplace_back([this, i] {
            std::string vm = "vm" + std::to_string(i);
            vbm({"createvm", "--name", vm, "--basefolder", slot, "--ostype", "Linux26", "--register"});
            vbm({"storagectl", vm, "--name", "IDE", "--add", "ide"});
            for (int k = 0; k < 5; k++) {
                // All eight threads write to vm0 here, so its settings are contested, while the
                // createvm calls contest the list of machines.
                vbm({"modifyvm", "vm0", "--description", vm + "-" + std::to_string(k)});
                vbm({"showvminfo", vm, "--machinereadable"});
            }
        });
    }
    // The state and the log are read only after all threads have ended, so no invocation is still
    // writing.
    for (std::thread& t : threads) t.join();
    std::string vms = ok({"list", "vms"});
    for (int i = 0; i < n; i++) {
        EXPECT_TRUE(has(vms, "\"vm" + std::to_string(i) + "\" {")) << vms;
        // A controller missing here would mean that one invocation had overwritten the result of
        // another.
        EXPECT_EQ(info("vm" + std::to_string(i), "storagecontrollername0"), "IDE");
    }
    std::string log = calls();
    // Each thread makes 2 calls and then 5 rounds of 2, which is 12. With 8 threads that is 96,
    // plus 8 calls by info() and one list: 105 lines. A lost or torn line changes the count, and
    // so does any further vbm call added above.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), n * 12 + n + 1);
    EXPECT_EQ(log.find("\terror\t"), std::string::npos) << log;
}

// A usage error names the word at fault: the unknown option, the option
// without its value, the action word a subcommand does not have.
TEST_F(VbmTest, UsageErrorsNameTheWordAtFault) {
    make_vm("vm", "idle disk");
    struct Case {
        Args args;
        const char* error;
    };
    const Case cases[] = {
        {{"bandwidthctl", "vm", "bogus", "g", "--limit", "5"}, "Invalid parameter 'bogus'"},
        {{"modifyvm", "vm", "--memry", "5"}, "Unknown option: --memry"},
        {{"modifyvm", "vm", "--memory"}, "--memory: missing argument"},
        {{"storagectl", "vm", "--name", "S", "--add", "sata", "--sataportcount", "1"},
         "Unknown option: --sataportcount"},
        {{"controlvm", "vm", "pause", "now"}, "Invalid parameter 'now'"},
        {{"list", "vms", "--all"}, "Unknown option: --all"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args[0]);
        VbmResult r = vbm(k.args);
        // The newlines on both sides make the complaint a complete line, so extra words before or
        // after the expected text fail the check too.
        EXPECT_TRUE(has(r.output, std::string("\nVBoxManage: error: ") + k.error + "\n")) << r.output;
    }
}

// help SUBCOMMAND prints the usage a usage error of it shows, exit 0; an
// unknown subcommand is a usage error.
TEST_F(VbmTest, HelpPrintsTheSubcommandsUsage) {
    // Asked for before any machine is made: the help text does not depend on one.
    VbmResult help = vbm({"help", "storageattach"});
    EXPECT_EQ(help.status, 0);
    make_vm("vm", "idle disk");
    VbmResult wrong = vbm({"storageattach", "vm", "--bogus"});
    // The complete help output has to occur inside the usage error, so the two texts cannot drift
    // apart.
    EXPECT_TRUE(has(wrong.output, help.output)) << help.output << "\n---\n" << wrong.output;
    // A prefix check: 41 is the length of the literal, 8 characters for the first two lines and 33
    // for the start of the third. It must change along with the text.
    EXPECT_EQ(help.output.compare(0, 41, "Usage:\n\nVBoxManage storageattach    <uuid"), 0) << help.output;
    // The last argument, false, leaves out the -q that vbm() passes, and the empty string means
    // that no shell commands run first.
    VbmResult logo = vbm_after("", {"help", "list"}, false);
    EXPECT_TRUE(has(logo.output, "Command Line Management Interface Version 7.0.20\n")) << "no -q: the logo first";

    VbmResult unknown = vbm({"help", "frobnicate"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(has(unknown.output, "VBoxManage: error: Invalid command 'frobnicate'\n")) << unknown.output;
    EXPECT_TRUE(has(last_call(), "\trejected\t")) << last_call();
}

// --setuuid gives a new medium its UUID: the one named, or a new random
// one for "" (as the application passes it); without it the image keeps
// its own, the one showhdinfo showed before. A malformed UUID or one
// another medium has is refused.
TEST_F(VbmTest, SetUuidGivesTheMediumItsUuid) {
    ok({"createvm", "--name", "vm", "--basefolder", slot, "--ostype", "Linux26", "--register"});
    ok({"storagectl", "vm", "--name", "IDE", "--add", "ide"});
    // Writes an image whose content is its own file name, then tries to attach it as device 0 of
    // the given port. The result is returned unchecked, because some callers expect a refusal.
    auto attach = [&](int port, const std::string& file, const std::vector<std::string>& extra) {
        write_file(slot + "/" + file, file);
        Args a = {"storageattach", "vm", "--storagectl", "IDE", "--port",   std::to_string(port),
                  "--device",      "0",  "--type",       "hdd", "--medium", slot + "/" + file};
        a.insert(a.end(), extra.begin(), extra.end());
        return vbm(a);
    };
    auto uuid_line = [&](const std::string& file) {
        std::string out = vbm({"showhdinfo", slot + "/" + file}).output;
        // The labels of showhdinfo are padded to 16 columns and the UUID is on the first line, so
        // its 36 characters start at offset 16. Output shorter than 16 characters would make
        // substr throw.
        return out.substr(16, 36);
    };
    const std::string chosen = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
    ASSERT_EQ(attach(0, "a.vdi", {"--setuuid", chosen}).status, 0);
    EXPECT_EQ(uuid_line("a.vdi"), chosen);
    // The key is printed in quotes, so they belong to the name passed to info(). The two numbers
    // are the port and the device.
    EXPECT_EQ(info("vm", "\"IDE-ImageUUID-0-0\""), chosen);

    write_file(slot + "/b.vdi", "b.vdi");
    // Has to be read before the image is attached, as this is the value the attach without
    // --setuuid must keep.
    std::string own = uuid_line("b.vdi");
    ASSERT_EQ(attach(1, "c.vdi", {"--setuuid", ""}).status, 0);
    std::string fresh = uuid_line("c.vdi");
    // substr returns fewer characters when the output is short, so the size tells a full UUID from
    // a cut one.
    EXPECT_EQ(fresh.size(), 36u);
    EXPECT_NE(fresh, chosen);
    ok({"storageattach", "vm", "--storagectl", "IDE", "--port", "0", "--device", "1", "--type", "hdd", "--medium",
        slot + "/b.vdi"});
    EXPECT_EQ(uuid_line("b.vdi"), own) << "the image's own UUID";

    VbmResult bad = attach(1, "d.vdi", {"--setuuid", "not-a-uuid"});
    EXPECT_EQ(bad.status, 1);
    // The whole output is compared: a malformed UUID gets neither a usage text nor a result code,
    // and the exit status is 1 instead of 2.
    EXPECT_EQ(bad.output, "VBoxManage: error: Invalid UUID 'not-a-uuid' specified\n");
    VbmResult taken = attach(1, "e.vdi", {"--setuuid", chosen});
    EXPECT_TRUE(has(taken.output, "(0x80bb000c)")) << taken.output;
    // Both refused attaches aimed at port 1, device 0, where c.vdi sits. Its UUID is still there,
    // so the old medium was not detached before the new one was checked.
    EXPECT_EQ(info("vm", "\"IDE-ImageUUID-1-0\""), fresh) << "a refused attach changes nothing";
}

// closemedium --delete deletes the file only once the registry no longer
// names it: a registry that cannot be written keeps both.
TEST_F(VbmTest, CloseMediumKeepsTheFileWhenTheRegistryCannotBeWritten) {
    make_vm("vm", "idle disk");
    // The disk must be free first; otherwise closemedium would refuse it as in use and would not
    // get as far as writing the registry.
    ok({"storagectl", "vm", "--name", "Hard Disk Controller", "--remove"});
    std::string disk = slot + "/vm.vdi";
    // No file may grow past 0 bytes, and the signal that would end the tool
    // is ignored: every write fails.
    VbmResult r = vbm_after("trap '' XFSZ; ulimit -f 0", {"closemedium", "disk", disk, "--delete"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "(0x80bb0004)")) << r.output;
    EXPECT_TRUE(exists(disk));
    EXPECT_TRUE(has(ok({"list", "hdds"}), "Location:       " + disk + "\n"));
    // The limit held only for the one invocation above. The same command now succeeds, which shows
    // that the failed attempt left a state that can be closed.
    ok({"closemedium", "disk", disk, "--delete"});
    EXPECT_FALSE(exists(disk));
}

// Snapshot names may repeat, as VirtualBox allows; a name finds the first
// one taken. A parent cycle in a hand-edited settings file lists each
// snapshot once instead of recursing for ever.
TEST_F(VbmTest, RepeatedSnapshotNamesAndParentCycles) {
    make_vm("vm", "idle disk");
    std::string first = ok({"snapshot", "vm", "take", "same"});
    ok({"snapshot", "vm", "take", "same"});
    // The variable held the command's output until here; from now on it is the UUID of the first
    // snapshot, the only thing that tells the two apart.
    first = first.substr(first.find("UUID: ") + 6, 36);
    std::string list = ok({"snapshot", "vm", "list"});
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
    ok({"snapshot", "vm", "delete", "same"});
    EXPECT_FALSE(has(ok({"snapshot", "vm", "list"}), first)) << "the first one taken went";

    ok({"snapshot", "vm", "take", "other"});
    std::string cfg = read_file(slot + "/vm/vm.vbox");
    // The oldest snapshot's parent is empty; make it the newest one's child.
    std::vector<std::string> uuids;
    std::istringstream in(cfg);
    std::string line;
    while (std::getline(in, line)) {
        // Takes the 36 characters after the 9 of "snapshot=". The settings list the snapshots
        // oldest first, so uuids[0] is the remaining "same" and uuids[1] is "other".
        if (line.compare(0, 9, "snapshot=") == 0) uuids.push_back(line.substr(9, 36));
    }
    ASSERT_EQ(uuids.size(), 2u) << cfg;
    size_t at = cfg.find("snapshot=" + uuids[0] + "|same||");
    ASSERT_NE(at, std::string::npos) << cfg;
    // The replaced piece is 52 long: 9 for "snapshot=", 36 for the UUID and 7 for "|same||", where
    // the empty last field is the parent. With uuids[1] put there, each of the two is the parent
    // of the other and no root is left.
    cfg.replace(at, 9 + 36 + 7, "snapshot=" + uuids[0] + "|same|" + uuids[1] + "|");
    write_file(slot + "/vm/vm.vbox", cfg);
    VbmResult cycle = vbm({"snapshot", "vm", "list"});
    EXPECT_EQ(cycle.status, 0);
    // Two lines mean that each snapshot is listed once, although a walk starting from snapshots
    // without a parent would find none.
    EXPECT_EQ(std::count(cycle.output.begin(), cycle.output.end(), '\n'), 2) << cycle.output;
    EXPECT_TRUE(has(cycle.output, uuids[0]) && has(cycle.output, uuids[1])) << cycle.output;
    EXPECT_EQ(vbm({"snapshot", "vm", "list", "--machinereadable"}).status, 0);
}

// A restore that leaves the state as it was writes no state change into
// the service log; one that changes it writes one.
TEST_F(VbmTest, SnapshotRestoreLogsOnlyRealStateChanges) {
    make_vm("vm", "idle disk");
    start("vm");
    ok({"controlvm", "vm", "pause"});
    ok({"snapshot", "vm", "take", "online"});
    // The online snapshot was taken of the paused machine. Saving the state now makes the machine
    // "saved", which is also the state that restoring an online snapshot leads to.
    ok({"controlvm", "vm", "savestate"});
    ok({"snapshot", "vm", "take", "offline"});  // of the saved machine: no VM process
    std::string before = read_file(home + "/VBoxSVC.log");
    ok({"snapshot", "vm", "restore", "online"});
    // Keeps only what the restore added to the log, by cutting off the length it had before. The
    // earlier start, pause and save wrote state changes of their own.
    std::string same = read_file(home + "/VBoxSVC.log").substr(before.size());
    EXPECT_FALSE(has(same, ": state ")) << same;
    ok({"snapshot", "vm", "restore", "offline"});
    // The start is the length before the first restore plus what that one added, so only the lines
    // of the second restore remain. Its snapshot has no running state to return to, hence the
    // change to "poweroff".
    std::string changed = read_file(home + "/VBoxSVC.log").substr(before.size() + same.size());
    EXPECT_TRUE(has(changed, "state 'saved' -> 'poweroff'\n")) << changed;
    EXPECT_EQ(info("vm", "VMState"), "poweroff");
}

}  // namespace
