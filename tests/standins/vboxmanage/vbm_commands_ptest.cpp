// The stand-in's subcommands: effects on machines and media, the answers
// the application looks for, rejected forms, bad state on disk, and
// concurrent invocations.
#include "tests/standins/vboxmanage/vbm_fixture.h"

#include <algorithm>
#include <functional>

namespace {

using Args = std::vector<std::string>;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(VbmTest, VersionAndUnknownCommand) {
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
    EXPECT_TRUE(has(calls(), "\trejected\t0x00000000\t-q frobnicate vm\n")) << calls();
}

TEST_F(VbmTest, CallsLogRecordsArgumentsAsReceived) {
    vbm({"showvminfo", "no vm", "--machinereadable"});
    vbm({"storageattach", "x", "--setuuid", "", "--medium", "a\"b"});
    std::string log = calls();
    EXPECT_TRUE(has(log, "\terror\t0x80bb0001\t-q showvminfo \"no vm\" --machinereadable\n")) << log;
    EXPECT_TRUE(has(log, "-q storageattach x --setuuid \"\" --medium \"a\\\"b\"\n")) << log;
}

TEST_F(VbmTest, CreateRegistersMachineInItsFolder) {
    std::string out = ok({"createvm", "--name", "vm", "--basefolder", slot, "--ostype", "Linux26", "--register"});
    EXPECT_TRUE(has(out, "Virtual machine 'vm' is created and registered."));
    EXPECT_TRUE(exists(slot + "/vm/vm.vbox"));
    std::string info_out = ok({"showvminfo", "vm", "--machinereadable"});
    EXPECT_TRUE(has(info_out, "name=\"vm\"\n"));
    EXPECT_TRUE(has(info_out, "VMState=\"poweroff\"\n"));

    VbmResult again = vbm({"createvm", "--name", "vm", "--basefolder", slot, "--ostype", "Linux26", "--register"});
    EXPECT_TRUE(has(again.output, "(0x80bb0004)")) << again.output;

    VbmResult unknown = vbm({"showvminfo", "other", "--machinereadable"});
    EXPECT_TRUE(has(unknown.output, "VBOX_E_OBJECT_NOT_FOUND")) << unknown.output;
    EXPECT_TRUE(has(unknown.output, "(0x80bb0001)"));
}

// Wrong argument forms are usage errors: the subcommand's usage and
// "VBoxManage: error: ..." with no result code, exit status 2 (storagectl
// 1, as err_storagectl_sataportcount_4.3.0.txt ends), recorded as rejected,
// and nothing changes.
TEST_F(VbmTest, WrongArgumentFormsAreRejected) {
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
        SCOPED_TRACE(a[0] + " " + (a.size() > 2 ? a[2] : ""));
        std::string log_before = calls();
        size_t lines_before = std::count(log_before.begin(), log_before.end(), '\n');
        VbmResult r = vbm(a);
        EXPECT_EQ(r.status, a[0] == "storagectl" ? 1 : 2) << r.output;
        EXPECT_FALSE(has(r.output, "(0x")) << r.output;
        EXPECT_TRUE(has(r.output, "Usage:\n\nVBoxManage " + a[0])) << r.output;
        EXPECT_TRUE(has(r.output, "\nVBoxManage: error: ")) << r.output;
        std::string log = calls();
        EXPECT_EQ(static_cast<size_t>(std::count(log.begin(), log.end(), '\n')), lines_before + 1);
        EXPECT_TRUE(has(log.substr(log_before.size()), "\trejected\t")) << log.substr(log_before.size());
    }
    EXPECT_EQ(read_file(slot + "/vm/vm.vbox"), before);
}

// A forward rule with too few fields in a hand-edited settings file is
// dropped on reading; a new rule used to index its fields past the end.
TEST_F(VbmTest, ShortForwardRuleInTheSettingsFileIsDropped) {
    make_vm("vm", "idle");
    ok({"modifyvm", "vm", "--natpf1", "a,tcp,,5000,,80"});
    std::string cfg = read_file(slot + "/vm/vm.vbox");
    size_t at = cfg.find("natpf=a,tcp,,5000,,80\n");
    ASSERT_NE(at, std::string::npos) << cfg;
    write_file(slot + "/vm/vm.vbox", cfg.replace(at, std::string("natpf=a,tcp,,5000,,80").size(), "natpf=short"));
    ok({"modifyvm", "vm", "--natpf1", "b,tcp,,5001,,80"});
    std::string out = ok({"showvminfo", "vm", "--machinereadable"});
    EXPECT_TRUE(has(out, "Forwarding(0)=\"b,tcp,,5001,,80\"\n")) << out;
    EXPECT_FALSE(has(out, "short")) << out;
}

TEST_F(VbmTest, ConfigurationShowsInMachineReadableInfo) {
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
    EXPECT_TRUE(has(out, "\"Hard Disk Controller-1-1\"=\"none\"\n")) << "every slot of the controller";
    EXPECT_TRUE(has(out, "SharedFolderPathMachineMapping1=\"" + slot + "/shared\"\n"));
    EXPECT_TRUE(has(out, "vrdeport=-1\nvrdeports=\"5900\"\n"));
    EXPECT_TRUE(has(out, "BandwidthGroup0=\"vm_net,network,1024G\"\n"));

    ok({"bandwidthctl", "vm", "set", "vm_net", "--limit", "512K"});
    EXPECT_TRUE(has(ok({"showvminfo", "vm", "--machinereadable"}), "BandwidthGroup0=\"vm_net,network,512K\"\n"));
    ok({"bandwidthctl", "vm", "remove", "vm_net"});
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
    EXPECT_TRUE(has(hd, "(UUID: " + uuid + ")")) << hd;

    VbmResult in_use = vbm({"closemedium", "disk", disk});
    EXPECT_TRUE(has(in_use.output, "(0x80bb000c)")) << in_use.output;
    // A second machine cannot take a disk that another one holds.
    ok({"createvm", "--name", "vm2", "--basefolder", slot, "--ostype", "Linux26", "--register"});
    ok({"storagectl", "vm2", "--name", "SATA", "--add", "sata", "--controller", "IntelAHCI", "--portcount", "1"});
    VbmResult taken = vbm({"storageattach", "vm2", "--storagectl", "SATA", "--port", "0", "--device", "0", "--type",
                           "hdd", "--medium", disk});
    EXPECT_TRUE(has(taken.output, "(0x80bb000c)")) << taken.output;
    VbmResult port = vbm({"storageattach", "vm2", "--storagectl", "SATA", "--port", "1", "--device", "0", "--type",
                          "hdd", "--medium", disk});
    EXPECT_TRUE(has(port.output, "out of range")) << port.output;

    ok({"storagectl", "vm", "--name", "Hard Disk Controller", "--remove"});
    EXPECT_FALSE(has(ok({"showhdinfo", disk}), "(UUID: "));
    ok({"closemedium", "disk", disk, "--delete"});
    EXPECT_FALSE(exists(disk));
    EXPECT_TRUE(has(vbm({"showhdinfo", disk}).output, "VBOX_E_FILE_ERROR"));
    EXPECT_TRUE(has(vbm({"closemedium", "floppy", slot + "/none.img"}).output, "VBOX_E_FILE_ERROR"));
}

TEST_F(VbmTest, UnregisterDeleteRemovesMachineAndAttachedDisks) {
    make_vm("vm", "idle disk", true);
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
    ok({"closemedium", "disk", disk});
    ok({"closemedium", "floppy", fl});
    EXPECT_TRUE(exists(disk));
    EXPECT_TRUE(exists(fl));
    EXPECT_FALSE(has(ok({"showhdinfo", disk}), "(UUID: ")) << "closed, the disk is held by nobody";
}

TEST_F(VbmTest, RegisterExistingSettingsFileKeepsSnapshots) {
    make_vm("vm", "idle disk");
    ok({"snapshot", "vm", "take", "quern_10"});
    ok({"unregistervm", "vm"});
    EXPECT_TRUE(has(vbm({"showvminfo", "vm"}).output, "VBOX_E_OBJECT_NOT_FOUND"));
    ok({"registervm", slot + "/vm/vm.vbox"});
    EXPECT_EQ(info("vm", "CurrentSnapshotName"), "quern_10");
    EXPECT_TRUE(has(vbm({"registervm", slot + "/vm/vm.vbox"}).output, "(0x80bb000c)"));
    EXPECT_TRUE(has(vbm({"registervm", slot + "/nothing.vbox"}).output, "VBOX_E_FILE_ERROR"));
}

TEST_F(VbmTest, SnapshotListMarksCurrentAndDeletesByUuid) {
    make_vm("vm", "idle disk");
    VbmResult none = vbm({"snapshot", "vm", "list"});
    EXPECT_TRUE(has(none.output, "does not have any snapshots"));
    EXPECT_FALSE(has(none.output, "(0x"));

    std::vector<std::string> uuids;
    for (const char* name : {"quern_1", "quern_2", "quern_3"}) {
        std::string out = ok({"snapshot", "vm", "take", name});
        uuids.push_back(out.substr(out.find("UUID: ") + 6, 36));
    }
    std::string list = ok({"snapshot", "vm", "list"});
    EXPECT_EQ(list, "   Name: quern_1 (UUID: " + uuids[0] +
                        ")\n"
                        "      Name: quern_2 (UUID: " +
                        uuids[1] +
                        ")\n"
                        "         Name: quern_3 (UUID: " +
                        uuids[2] + ") *\n");
    ok({"snapshot", "vm", "delete", uuids[1]});
    ok({"snapshot", "vm", "delete", uuids[0]});
    EXPECT_EQ(ok({"snapshot", "vm", "list"}), "   Name: quern_3 (UUID: " + uuids[2] + ") *\n");
    EXPECT_TRUE(has(vbm({"snapshot", "vm", "delete", uuids[0]}).output, "VBOX_E_OBJECT_NOT_FOUND"));
    ok({"snapshot", "vm", "delete", uuids[2]});
    EXPECT_TRUE(has(vbm({"snapshot", "vm", "restorecurrent"}).output, "(0x80bb0001)"));
}

TEST_F(VbmTest, HostInfoAndExtensionPack) {
    EXPECT_TRUE(has(ok({"list", "hostinfo"}), "Processor count: "));
    std::string packs = ok({"list", "extpacks"});
    EXPECT_TRUE(has(packs, "Oracle VM VirtualBox Extension Pack"));
    EXPECT_TRUE(has(packs, "VBoxVRDP"));
}

// State files damaged or removed behind the tool's back: answers, no crash.
TEST_F(VbmTest, DamagedStateReadsAsNotFound) {
    struct Case {
        const char* what;
        std::function<void(VbmTest&)> damage;
    };
    const Case cases[] = {
        {"folder deleted", [](VbmTest& t) { ASSERT_EQ(system(("rm -rf '" + t.slot + "/vm'").c_str()), 0); }},
        {"settings corrupt", [](VbmTest& t) { t.write_file(t.slot + "/vm/vm.vbox", "\x01garbage\n=\n"); }},
        {"settings empty", [](VbmTest& t) { t.write_file(t.slot + "/vm/vm.vbox", ""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_vm("vm", "idle disk");
        c.damage(*this);
        for (const Args& a : {Args{"showvminfo", "vm", "--machinereadable"}, Args{"startvm", "vm"},
                              Args{"controlvm", "vm", "poweroff"}, Args{"snapshot", "vm", "list"}}) {
            VbmResult r = vbm(a);
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_TRUE(has(r.output, "VBOX_E_OBJECT_NOT_FOUND")) << r.output;
        }
        // The name is free again for a new machine.
        ok({"unregistervm", "vm"});
        ASSERT_EQ(system(("rm -rf '" + slot + "/vm'").c_str()), 0);
        ok({"closemedium", "disk", slot + "/vm.vdi"});
    }
    write_file(home + "/standin/registry", "machine=broken\n\x7f\n");
    EXPECT_TRUE(has(vbm({"showvminfo", "vm"}).output, "VBOX_E_OBJECT_NOT_FOUND"));
    EXPECT_EQ(vbm({"list", "vms"}).status, 0);
}

TEST_F(VbmTest, ConcurrentInvocationsKeepOneConsistentState) {
    const int n = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
        threads.emplace_back([this, i] {
            std::string vm = "vm" + std::to_string(i);
            vbm({"createvm", "--name", vm, "--basefolder", slot, "--ostype", "Linux26", "--register"});
            vbm({"storagectl", vm, "--name", "IDE", "--add", "ide"});
            for (int k = 0; k < 5; k++) {
                vbm({"modifyvm", "vm0", "--description", vm + "-" + std::to_string(k)});
                vbm({"showvminfo", vm, "--machinereadable"});
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::string vms = ok({"list", "vms"});
    for (int i = 0; i < n; i++) {
        EXPECT_TRUE(has(vms, "\"vm" + std::to_string(i) + "\" {")) << vms;
        EXPECT_EQ(info("vm" + std::to_string(i), "storagecontrollername0"), "IDE");
    }
    std::string log = calls();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), n * 12 + n + 1);
    EXPECT_EQ(log.find("\terror\t"), std::string::npos) << log;
}

}  // namespace
