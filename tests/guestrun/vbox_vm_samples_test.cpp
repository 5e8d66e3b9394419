// Real VirtualBox output read by the VM class. Every sample in
// tests/data/vbox-samples (copied with its source line into SOURCES.md there)
// is the answer the recording fake gives, with the exit status real
// VBoxManage gives with it, to the method that reads that kind of output;
// each row states what the VM class must conclude from it, which is what
// real VirtualBox means by it. The derived machine-state samples are read by
// RunControlTest.StateTableSetsTheFlags.

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "guestrun/vbox_vm.h"
#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "runtime/quern_api.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::count_of;
using fake_vbox::FakeVBoxManage;
using fake_vbox::SlotDir;
using fake_vbox::StderrCapture;
using fake_vbox::vbox_sample;
using fake_vbox::write_text;

namespace {

const char* const MACHINE = "sample_vm";

// The method a sample is fed to, and how its reaction is written down.
enum Reader {
    VERSION,           // initialize(): the version, what it allows
    RESULT,            // the runner, retrying: code, attempts, recoverable
    START,             // start(): its result
    REGISTRATION,      // is_registered() of the machine named in `arg`
    DISK,              // is_hdd_registered(), then deregister_stale_vm()
    SNAPSHOTS,         // cleanup_snapshots(), routine and all
    HOST_INFO,         // is_system_ready()
    EXTENSION_PACKS,   // is_extpack_installed()
    MACHINE_LOG,       // VBox.log through poll(): process id, guest lines, failure class
    STATISTICS,        // get_vm_network_bytes_received()
    STATISTICS_NAMES,  // the counters the traffic queries' patterns select
    POWEROFF,          // poweroff() of a machine last seen running, refused so
    CHECKPOINT,        // create_snapshot(): the pause accepted, the take answered so
    OWNER,             // deregister_vm(): whether the machine is the slot's
};

struct Sample {
    const char* file;  // under tests/data/vbox-samples
    int status;        // VBoxManage's exit status with this output
    Reader reader;
    const char* arg;
    const char* conclusion;
};

std::string hex_code(int code) {
    if (code == VBM_COMMAND_REFUSED) return "refused";
    char text[16];
    snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(code));
    return text;
}

std::string yes_no(bool value, const char* yes, const char* no) {
    return value ? yes : no;
}

// A fresh slot with the fake answering `text` and `status` to call `call`
// (every call when 0) and nothing, successfully, to the others; retry waits
// are counted, not slept.
class Scene {
public:
    Scene(const std::string& text, int status, int call) {
        if (call) {
            fake.set_output(call, text);
            fake.set_exit_status(call, status);
        } else {
            fake.set_output(text);
            fake.set_exit_status(status);
        }
        aid.clear();
        waits() = 0;
        static const VBOX_RUNNER_CALLS counting_waits = {[](double) { ++waits(); }};
        set_vbox_runner_calls(&counting_waits);
        vm.job_vm_name = vm.vm_name = MACHINE;
        vm.image_filename = "vm_image.vdi";
        vm.vbox_version = "6.1.16r140961";
    }
    ~Scene() {
        set_vbox_runner_calls(nullptr);
        aid.clear();
    }
    static int& waits() {
        static int n = 0;
        return n;
    }
    // The arguments of every call the fake received after the first.
    std::vector<std::vector<std::string>> later_calls() const {
        std::vector<std::vector<std::string>> calls = fake.calls();
        if (!calls.empty()) calls.erase(calls.begin());
        return calls;
    }

    SlotDir slot;
    FakeVBoxManage fake{slot.path()};
    VBOX_VM vm;
};

// The identifiers of the "snapshot ... delete" calls, in order.
std::string deleted_snapshots(const Scene& scene) {
    std::string ids;
    for (const std::vector<std::string>& call : scene.later_calls()) {
        if (call.size() == 5 && call[1] == "snapshot" && call[3] == "delete") ids += (ids.empty() ? "" : " ") + call[4];
    }
    return ids.empty() ? "none" : ids;
}

std::string failure_class(VBOX_VM& vm) {
    std::string classes;
    auto add = [&](bool hit, const char* name) {
        if (hit) classes += (classes.empty() ? "" : ", ") + std::string(name);
    };
    add(vm.is_logged_failure_vm_extensions_disabled(), "extensions disabled");
    add(vm.is_logged_failure_vm_extensions_in_use(), "extensions in use");
    add(vm.is_logged_failure_vm_extensions_not_supported(), "extensions not supported");
    add(vm.is_logged_failure_host_out_of_memory(), "host out of memory");
    add(vm.is_logged_failure_guest_job_out_of_memory(), "guest out of memory");
    return classes.empty() ? "no failure" : classes;
}

std::string conclude(const Sample& s) {
    const std::string text = vbox_sample(s.file);
    switch (s.reader) {
        case VERSION: {
            Scene scene(text, s.status, 0);
            const char* home = getenv("HOME");
            std::string saved_home = home ? home : "";
            setenv("HOME", scene.slot.path().c_str(), 1);
            int rc = scene.vm.initialize();
            if (home) {
                setenv("HOME", saved_home.c_str(), 1);
            } else {
                unsetenv("HOME");
            }
            VBOX_VM& vm = scene.vm;
            return hex_code(rc) + "; " + vm.vbox_version + "; " +
                   yes_no(vm.is_virtualbox_version_newer(4, 2, 0), "bandwidth group", "NIC speed") + "; " +
                   yes_no(vm.is_virtualbox_version_older(4, 3, 0), "--sataportcount", "--portcount");
        }
        case RESULT: {
            Scene scene(text, s.status, 0);
            std::string command = "list vms ";
            std::string output;
            int rc = scene.vm.vbm_popen(command, output, "sample", false, true, VBM_DEFAULT_TIMEOUT, false);
            return hex_code(rc) + "; " + std::to_string(scene.fake.call_count()) + " attempts; " +
                   yes_no(scene.vm.is_virtualbox_error_recoverable(rc), "recoverable", "not recoverable");
        }
        case START: {
            Scene scene(text, s.status, 0);
            StderrCapture err(scene.slot.file("stderr.txt"));
            int rc = scene.vm.start();
            std::string log = err.finish();
            // The supervisor classifies a failed start by its answer too.
            scene.vm.vm_log += scene.vm.start_failure_output;
            return hex_code(rc) + "; " + std::to_string(scene.fake.call_count()) + " attempts; " +
                   yes_no(count_of(log, " VM failed to start.\n") == 1, "failed to start", "started") + "; " +
                   failure_class(scene.vm);
        }
        case REGISTRATION: {
            Scene scene(text, s.status, 0);
            scene.vm.job_vm_name = s.arg;
            StderrCapture err(scene.slot.file("stderr.txt"));
            int rc = scene.vm.is_registered();
            err.finish();
            if (rc == 0) return "registered";
            if (rc == ERR_NOT_FOUND) return "not registered";
            return hex_code(rc);
        }
        case DISK: {
            // The disk query is asked twice: by the test, then by the removal.
            Scene scene(text, s.status, 1);
            scene.fake.set_output(2, text);
            scene.fake.set_exit_status(2, s.status);
            StderrCapture err(scene.slot.file("stderr.txt"));
            if (!scene.vm.is_hdd_registered()) return "not registered";
            int rc = scene.vm.deregister_stale_vm();
            err.finish();
            std::string holder = scene.vm.vm_name == MACHINE ? "no machine" : scene.vm.vm_name;
            return hex_code(rc) + "; registered to " + holder;
        }
        case SNAPSHOTS: {
            std::string result;
            for (bool delete_active : {false, true}) {
                Scene scene(text, s.status, 1);
                StderrCapture err(scene.slot.file("stderr.txt"));
                int rc = scene.vm.cleanup_snapshots(delete_active);
                std::string log = err.finish();
                result += std::string(delete_active ? "; all: " : "routine: ") + hex_code(rc) + " deletes " +
                          deleted_snapshots(scene) + yes_no(log.find("Error in") != std::string::npos, " logged", "");
            }
            return result;
        }
        case HOST_INFO: {
            Scene scene(text, s.status, 0);
            std::string reason;
            StderrCapture err(scene.slot.file("stderr.txt"));
            bool ready = scene.vm.is_system_ready(reason);
            err.finish();
            return ready ? "ready" : "not ready: " + reason;
        }
        case EXTENSION_PACKS: {
            Scene scene(text, s.status, 0);
            return yes_no(scene.vm.is_extpack_installed(), "remote desktop", "no remote desktop");
        }
        case MACHINE_LOG: {
            // The state query answers nothing; the machine log is the sample.
            Scene scene("", 0, 0);
            std::filesystem::create_directories(scene.slot.file(std::string(MACHINE) + "/Logs"));
            write_text(scene.slot.file(std::string(MACHINE) + "/Logs/VBox.log"), text);
            StderrCapture err(scene.slot.file("stderr.txt"));
            scene.vm.poll(false);
            int rc = scene.vm.get_vm_process_id();
            std::string log = err.finish();
            std::string pid = rc == 0 ? std::to_string(scene.vm.vm_pid) : "none";
            return "pid " + pid + "; " + std::to_string(count_of(log, " Guest Log: ")) + " guest lines; " +
                   failure_class(scene.vm) +
                   yes_no(scene.vm.remote_desktop_unavailable(), "; remote desktop unavailable", "");
        }
        case POWEROFF: {
            // The refusal, then the one poll that decides.
            Scene scene(text, s.status, 1);
            scene.fake.set_answer(2, "name=\"sample_vm\"\nVMState=\"poweroff\"\n");
            scene.vm.online = true;
            scene.vm.vm_pid = 999999;  // none: a kill would fail
            StderrCapture err(scene.slot.file("stderr.txt"));
            int rc = scene.vm.poweroff();
            std::string log = err.finish();
            return hex_code(rc) + "; " + yes_no(log.find("did not power off") == std::string::npos, "", "killed; ") +
                   yes_no(log.find(" Successfully powered off VM.\n") != std::string::npos, "powered off",
                          "not powered off");
        }
        case CHECKPOINT: {
            // Every attempt of the take is refused.
            Scene scene(text, s.status, 2);
            for (int call = 3; call <= 7; ++call) {
                scene.fake.set_output(call, text);
                scene.fake.set_exit_status(call, s.status);
            }
            scene.fake.set_answer(1, "");
            StderrCapture err(scene.slot.file("stderr.txt"));
            int rc = scene.vm.create_snapshot(100);
            err.finish();
            return hex_code(rc) + "; " + std::to_string(scene.fake.call_count()) + " calls; " +
                   yes_no(scene.vm.suspended, "left paused", "running");
        }
        case OWNER: {
            Scene scene(text, s.status, 1);
            StderrCapture err(scene.slot.file("stderr.txt"));
            scene.vm.deregister_vm(false);
            std::string log = err.finish();
            if (scene.fake.call_count() > 1) return "removed";
            size_t begin = log.find(" is left as it is: ");
            if (begin == std::string::npos) return "left, not logged";
            begin += strlen(" is left as it is: ");
            return "left: " + log.substr(begin, log.find('\n', begin) - begin);
        }
        case STATISTICS: {
            Scene scene(text, s.status, 0);
            double total = -1;
            int rc = scene.vm.get_vm_network_bytes_received(total);
            char bytes[32];
            snprintf(bytes, sizeof(bytes), "%.0f", total);
            return hex_code(rc) + "; " + bytes + " bytes";
        }
        case STATISTICS_NAMES: {
            // The statistics patterns of the two traffic queries, matched
            // against the counter names VirtualBox dumps into its log.
            Scene scene("", 0, 0);
            double total = 0;
            scene.vm.get_vm_network_bytes_sent(total);
            scene.vm.get_vm_network_bytes_received(total);
            std::string result;
            for (const std::vector<std::string>& call : scene.fake.calls()) {
                const std::string& pattern = call.back();
                std::string matched;
                for (const std::string& line : fake_vbox::split_lines(text)) {
                    size_t begin = line.find("/Devices/");
                    if (begin == std::string::npos) continue;
                    std::string name = line.substr(begin, line.find(' ', begin) - begin);
                    if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) matched += " " + name;
                }
                result += (result.empty() ? "" : "; ") + pattern + ":" + matched;
            }
            return result;
        }
    }
    return "no reader";
}

const Sample SAMPLES[] = {
    // --version: the last line that begins with three numbers, also behind
    // the kernel-module warning of a Linux host.
    {"version_4.1.24r82872.txt", 0, VERSION, "", "0x00000000; 4.1.24r82872; NIC speed; --sataportcount"},
    {"version_4.3.28r100309.txt", 0, VERSION, "", "0x00000000; 4.3.28r100309; bandwidth group; --portcount"},
    {"version_5.2.6_vboxdrv_warning.txt", 0, VERSION, "", "0x00000000; 5.2.6r120293; bandwidth group; --portcount"},
    {"version_6.1.8r137981.txt", 0, VERSION, "", "0x00000000; 6.1.8r137981; bandwidth group; --portcount"},
    {"version_6.1.10_Ubuntur138449.txt", 0, VERSION, "",
     "0x00000000; 6.1.10_Ubuntur138449; bandwidth group; --portcount"},
    {"version_6.1.16r140961.txt", 0, VERSION, "", "0x00000000; 6.1.16r140961; bandwidth group; --portcount"},
    {"version_7.0.6_Ubuntur155176.txt", 0, VERSION, "",
     "0x00000000; 7.0.6_Ubuntur155176; bandwidth group; --portcount"},
    {"version_7.0.12r159484.txt", 0, VERSION, "", "0x00000000; 7.0.12r159484; bandwidth group; --portcount"},
    {"version_7.0.14_vboxdrv_warning.txt", 0, VERSION, "", "0x00000000; 7.0.14r161095; bandwidth group; --portcount"},
    {"version_7.1.6_wsl2_vboxdrv_warning.txt", 0, VERSION, "",
     "0x00000000; 7.1.6r167084; bandwidth group; --portcount"},
    {"version_7.1.16r172425.txt", 0, VERSION, "", "0x00000000; 7.1.16r172425; bandwidth group; --portcount"},
    {"version_7.2.4r170995_macos.txt", 0, VERSION, "", "0x00000000; 7.2.4r170995; bandwidth group; --portcount"},
    // The same warning comes before every answer of such a host.
    {"version_7.0.14_vboxdrv_warning.txt", 0, HOST_INFO, "",
     "not ready: Please update/recompile VirtualBox kernel drivers."},

    // Failures: the code is the one VBoxManage's error lines name ("code
    // NAME (0x........)"); a failing exit without one is refused and not
    // tried again.
    {"err_locked_4.2_modifyvm.txt", 1, RESULT, "", "0x80bb0007; 6 attempts; recoverable"},
    {"err_natpf_same_name_4.x.txt", 1, RESULT, "", "0x80070057; 6 attempts; not recoverable"},
    {"err_service_unreachable_4.2.12_win.txt", 1, RESULT, "", "0x80080005; 6 attempts; not recoverable"},
    {"err_e_fail_lockmachine_win.txt", 1, RESULT, "", "0x80004005; 6 attempts; not recoverable"},
    {"err_readlog_6.1.6.txt", 1, RESULT, "", "0x80bb0005; 6 attempts; not recoverable"},
    {"err_storagectl_sataportcount_4.3.0.txt", 1, RESULT, "", "refused; 1 attempts; not recoverable"},
    {"err_locked_5.2.10_storagectl_floppy.txt", 1, RESULT, "", "0x80bb0007; 6 attempts; recoverable"},
    {"err_natpf_same_name_5.2.12_win.txt", 1, RESULT, "", "0x80070057; 6 attempts; not recoverable"},
    {"err_sharedfolder_exists_4.3.16_win.txt", 1, RESULT, "", "0x80bb000c; 6 attempts; not recoverable"},
    {"err_sharedfolder_not_absolute_5.1_macos.txt", 1, RESULT, "", "0x80070057; 6 attempts; not recoverable"},
    {"err_controlvm_acpipowerbutton_paused_5.0.txt", 1, RESULT, "", "0x80bb0002; 6 attempts; not recoverable"},
    // "Progress state: E_FAIL", then the code on a "Code" line of its own.
    {"err_snapshot_delete_e_fail_4.3_win.txt", 1, RESULT, "", "0x80004005; 6 attempts; not recoverable"},
    // Three error lines joined into one by the post.
    {"err_closemedium_still_attached_linux_joined.txt", 1, RESULT, "", "0x80bb000c; 6 attempts; not recoverable"},
    // The Details line cut after the code.
    {"err_storageattach_file_not_found_5.0.txt", 1, RESULT, "", "0x80bb0004; 6 attempts; not recoverable"},
    // Exit status 0 is success: a running machine's answer holds what its
    // guest reports.
    {"showvminfo_mr_5.0_running_macos.txt", 0, RESULT, "", "0x00000000; 1 attempts; not recoverable"},
    // A process's "(0x1)" or "(0xc0000005)" before the Details line is its
    // exit status.
    {"err_startvm_exitcode_0x1_win.txt", 1, START, "", "0x80004005; 1 attempts; failed to start; no failure"},
    {"err_startvm_hardening_0xc0000005_6.0.6_win.txt", 1, START, "",
     "0x80004005; 1 attempts; failed to start; no failure"},
    {"err_startvm_svm_disabled.txt", 1, START, "", "0x80004005; 1 attempts; failed to start; extensions disabled"},
    // Hyper-V holds VT-x: in use, a temporary exit.
    {"err_startvm_nem_partition_6.1.24_win11.txt", 1, START, "",
     "0x80004005; 1 attempts; failed to start; extensions in use"},
    {"err_startvm_locked_7.x_win.txt", 1, START, "", "0x80bb0007; 6 attempts; failed to start; no failure"},

    // controlvm poweroff of a machine that went down meanwhile: one poll
    // finds it off, nothing is killed.
    {"err_controlvm_not_running_5.x.txt", 1, POWEROFF, "", "0x00000000; powered off"},
    {"err_controlvm_acpipowerbutton_paused_5.0.txt", 1, POWEROFF, "", "0x00000000; powered off"},
    // A snapshot refused while the machine stops: paused as it was left.
    {"err_snapshot_take_stopping_4.2.6.txt", 1, CHECKPOINT, "", "0x80bb0002; 7 calls; left paused"},

    // showvminfo: the machine of that name, or none.
    {"showvminfo_mr_5.0_running_macos.txt", 0, REGISTRATION, "urfve6cb85a2_default_1458910687825_39001", "registered"},
    {"showvminfo_mr_6.1_poweroff_linux.txt", 0, REGISTRATION, "xtec-1", "registered"},
    {"showvminfo_mr_6.1_poweroff_multiline_description.txt", 0, REGISTRATION, "manjaro-gnome-x64-full-clean",
     "registered"},
    // Machines whose settings files lie elsewhere are not this slot's.
    {"showvminfo_mr_5.0_running_macos.txt", 0, OWNER, "",
     "left: its settings file /Users/rjeczalik/VirtualBox "
     "VMs/urfve6cb85a2_default_1458910687825_39001/urfve6cb85a2_default_1458910687825_39001.vbox is not in this slot."},
    {"showvminfo_mr_6.1_poweroff_linux.txt", 0, OWNER, "",
     "left: its settings file /home/david/.xtec/xtec-1/xtec-1.vbox is not in this slot."},
    {"showvminfo_mr_6.1_poweroff_multiline_description.txt", 0, OWNER, "",
     "left: its settings file /home/user/VirtualBox VMs/manjaro-gnome-x64-full-clean/manjaro-gnome-x64-full-clean.vbox "
     "is not in this slot."},
    {"err_notfound_5.x_showvminfo.txt", 1, OWNER, "", "removed"},
    {"err_notfound_4.1_showvminfo.txt", 1, REGISTRATION, "IE7", "not registered"},
    {"err_notfound_5.x_showvminfo.txt", 1, REGISTRATION, "windows7", "not registered"},

    // showhdinfo: the image is known, and the machine holding it is the one
    // removed; a missing file is not known.
    {"showhdinfo_5.x_macos_in_use.txt", 0, DISK, "", "0x00000000; registered to a153957c-e43f-4dd2-8512-f51d42dee3d3"},
    {"showhdinfo_6.x_linux_locked_write.txt", 0, DISK, "",
     "0x00000000; registered to 57324579-d0a7-46d5-8246-e0c9fc045698"},
    {"showhdinfo_6.x_win_property.txt", 0, DISK, "", "0x00000000; registered to 38698320-5d88-468b-a217-c6c07f3a0f99"},
    {"err_file_not_found_4.3.txt", 1, DISK, "", "not registered"},

    // snapshot list: the current one stays in the routine clean-up; no
    // snapshots (exit status 1) is an answer, not a failure.
    {"snapshot_list_none.txt", 1, SNAPSHOTS, "", "routine: 0x00000000 deletes none; all: 0x00000000 deletes none"},
    {"snapshot_list_one_current.txt", 0, SNAPSHOTS, "",
     "routine: 0x00000000 deletes none; all: 0x00000000 deletes 7d27be32-9fbf-466e-88cb-808f10bc64e4"},
    // The current snapshot is the root: its two descendants go, the
    // youngest first.
    {"snapshot_list_3level_current_root_4.3_win.txt", 0, SNAPSHOTS, "",
     "routine: 0x00000000 deletes 3902b3ef-c8f0-4295-a30f-621150b95e9a 88745abe-769f-4e11-a543-8ec8e86ddb50; "
     "all: 0x00000000 deletes 3902b3ef-c8f0-4295-a30f-621150b95e9a 88745abe-769f-4e11-a543-8ec8e86ddb50 "
     "8f73d6ff-3ac1-4730-b644-5c0322032622"},
    {"derived/snapshot_list_chain3.txt", 0, SNAPSHOTS, "",
     "routine: 0x00000000 deletes 1a1a1a1a-0000-4000-8000-000000001200 1a1a1a1a-0000-4000-8000-000000000600; "
     "all: 0x00000000 deletes 1a1a1a1a-0000-4000-8000-000000001800 1a1a1a1a-0000-4000-8000-000000001200 "
     "1a1a1a1a-0000-4000-8000-000000000600"},

    {"hostinfo_7.2.20_win11.txt", 0, HOST_INFO, "", "ready"},
    {"hostinfo_7.2.20_win11_12cpu.txt", 0, HOST_INFO, "", "ready"},

    // list extpacks: Oracle's pack under either name, with its module.
    {"list_extpacks_6.1.8_vnc_only.txt", 0, EXTENSION_PACKS, "", "no remote desktop"},
    {"list_extpacks_7.2.4.txt", 0, EXTENSION_PACKS, "", "remote desktop"},
    {"list_extpacks_6.0.4_oracle.txt", 0, EXTENSION_PACKS, "", "remote desktop"},
    {"list_extpacks_7.1.12_crypto.txt", 0, EXTENSION_PACKS, "", "remote desktop"},

    // VBox.log, and error texts the VM process writes into it the same way.
    {"vboxlog_start_5.2.32_linux.log", 0, MACHINE_LOG, "", "pid 8216; 0 guest lines; no failure"},
    {"vboxlog_start_6.0.0_linux_gui.log", 0, MACHINE_LOG, "", "pid 15062; 0 guest lines; no failure"},
    // "Secure Boot: VERR_PRIVILEGE_NOT_HELD" is no start failure.
    {"vboxlog_start_6.1.16_win.log", 0, MACHINE_LOG, "", "pid 5900; 0 guest lines; no failure"},
    {"vboxlog_extpack_line_5.2.32.log", 0, MACHINE_LOG, "", "pid none; 0 guest lines; no failure"},
    {"vboxlog_guestlog_4.3.20_bios.log", 0, MACHINE_LOG, "", "pid none; 2 guest lines; no failure"},
    {"vboxlog_guru_4.3_osx.log", 0, MACHINE_LOG, "", "pid none; 2 guest lines; no failure"},
    {"vboxlog_poweroff_6.1.16_ubuntu.log", 0, MACHINE_LOG, "", "pid none; 0 guest lines; no failure"},
    {"vboxlog_stats_dump_6.1_e1000.log", 0, MACHINE_LOG, "", "pid none; 0 guest lines; no failure"},
    {"vboxlog_no_vmx_6.1.10.log", 0, MACHINE_LOG, "", "pid none; 0 guest lines; extensions not supported"},
    {"vboxlog_powerup_failed_vmx_all_disabled.log", 0, MACHINE_LOG, "", "pid none; 0 guest lines; extensions disabled"},
    {"vboxlog_powerup_failed_vmx_root_mode.log", 0, MACHINE_LOG, "", "pid none; 0 guest lines; extensions in use"},
    {"vboxlog_svm_in_use_gui_7.x.txt", 0, MACHINE_LOG, "", "pid none; 0 guest lines; extensions in use"},
    // An unknown host error names no cause to act on.
    {"vboxlog_unresolved_error_7.2.2_memory.txt", 0, MACHINE_LOG, "", "pid none; 0 guest lines; no failure"},
    {"vboxlog_start_7.0.18_solaris_extpack_mismatch.log", 0, MACHINE_LOG, "", "pid 3828; 0 guest lines; no failure"},
    {"vboxlog_guru_triple_fault_7.2.12_linux_headless.log", 0, MACHINE_LOG, "", "pid 7561; 7 guest lines; no failure"},
    // Hyper-V holds VT-x.
    {"vboxlog_nem_vm_create_failed_6.0_win.log", 0, MACHINE_LOG, "", "pid none; 0 guest lines; extensions in use"},
    // The host ran out of memory, as a poll sees it at the guru meditation
    // and after the power-off's statistics dump, 36 KB later.
    {"vboxlog_host_memory_low_4.2_win_at_guru.log", 0, MACHINE_LOG, "", "pid none; 0 guest lines; host out of memory"},
    {"vboxlog_host_memory_low_4.2_win_full_tail.log", 0, MACHINE_LOG, "", "pid none; 0 guest lines; host out of memory"},

    // debugvm statistics, and the counter names the patterns must select.
    {"derived/debugvm_stats_empty.xml", 0, STATISTICS, "", "0x00000000; 0 bytes"},
    {"derived/debugvm_stats_receive_6.1_e1000.xml", 0, STATISTICS, "", "0x00000000; 79582107 bytes"},
    {"derived/debugvm_stats_with_desc.xml", 0, STATISTICS, "", "0x00000000; 1000 bytes"},
    {"vboxlog_stats_dump_6.1_e1000.log", 0, STATISTICS_NAMES, "",
     "/Devices/*/TransmitBytes: /Devices/e1000#0/TransmitBytes; /Devices/*/ReceiveBytes: "
     "/Devices/e1000#0/ReceiveBytes"},
};

TEST(VirtualBoxSamplesTest, EachSampleIsReadAsRealVirtualBoxMeansIt) {
    for (const Sample& s : SAMPLES) {
        SCOPED_TRACE(s.file);
        EXPECT_EQ(s.conclusion, conclude(s));
    }
}

// A sample copied into the tree without a row would be read by nobody.
TEST(VirtualBoxSamplesTest, EverySampleHasARow) {
    std::set<std::string> read;
    for (const Sample& s : SAMPLES) read.insert(s.file);
    const std::filesystem::path root = std::string(QUERN_TEST_DATA_DIR) + "/vbox-samples";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::string name = entry.path().lexically_relative(root).generic_string();
        if (name == "SOURCES.md" || name.rfind("derived/showvminfo_mr_6.1_state_", 0) == 0) continue;
        EXPECT_EQ(1u, read.count(name)) << name;
    }
}

}  // namespace
