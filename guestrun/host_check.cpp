// The check of a host; see host_check.h.

#include "guestrun/host_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "guestrun/job_file.h"
#include "guestrun/supervisor.h"
#include "guestrun/vbox_output.h"
#include "guestrun/vbox_vm.h"
#include "lib/filesys.h"
#include "lib/soft_link.h"

namespace {

// The name the runner starts VirtualBox's tool under, found on PATH.
const char* const VBOXMANAGE = "VBoxManage";
// VirtualBox's copy of the last VM log, which a failed run leaves in its
// slot.
const char* const VM_LOG_COPY = "VBox.log";
// VirtualBox releases from this one on run no guest without hardware
// virtualization: their software emulation is gone.
const int HW_VIRT_REQUIRED_MAJOR = 6, HW_VIRT_REQUIRED_MINOR = 1, HW_VIRT_REQUIRED_RELEASE = 0;
// The cpuinfo text read at most, bytes: the first processor comes first.
const unsigned long MAX_CPUINFO_BYTES = 1 << 16;

// Only ERROR changes the verdict and the return value of check_host(); a WARNING is printed but
// the host still passes.
enum class LEVEL { OK, WARNING, ERROR };

// `subject` is a bare pointer that is not copied, so it must outlive the list; the checks here
// pass string literals.
struct FINDING {
    const char* subject;  // "VBoxManage", "memory"
    LEVEL level;
    std::string text;
};

// Collects what the checks find, in the order they run, which is also the order of the printed
// lines. One subject may appear more than once: "memory" can come from the VM log and again from
// the free-memory check.
class HOST_FINDINGS {
public:
    void ok(const char* subject, const std::string& text) { list.push_back({subject, LEVEL::OK, text}); }
    void warning(const char* subject, const std::string& text) { list.push_back({subject, LEVEL::WARNING, text}); }
    void error(const char* subject, const std::string& text) { list.push_back({subject, LEVEL::ERROR, text}); }
    bool any_error() const {
        for (const FINDING& f : list) {
            if (f.level == LEVEL::ERROR) return true;
        }
        return false;
    }
    std::vector<FINDING> list;
};

// An empty `dir` stands for the current directory, so the result is then a relative name, and it
// is only right while the working directory is still the caller's.
std::string in_dir(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

// The first executable `name` in the folders of PATH; "" for none.
std::string find_on_path(const char* name) {
    // With PATH unset the stream is empty, the loop does not run and the result is "".
    const char* path = getenv("PATH");
    std::stringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        // An empty entry in PATH, as in "/usr/bin::/bin", means the current directory by POSIX
        // custom, hence the ".".
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        // Both tests are needed: a directory usually has its execute bit set too, so access()
        // alone would accept a folder of that name.
        if (is_file_follow_symlinks(candidate.c_str()) && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// A scratch working directory for the VirtualBox calls, removed with the
// object; the caller's directory is restored.
class SCRATCH_DIR {
public:
    // The old directory is noted before chdir(), as it could not be learned afterwards. `path_` is
    // set only when the folder was made and entered, so an empty `path_` tells the destructor that
    // there is nothing to undo.
    SCRATCH_DIR() {
        char old[QUERN_MAXPATHLEN];
        if (quern_getcwd(old) == 0) old_ = old;
        std::string pattern = (std::filesystem::temp_directory_path() / "guestrun_check_host_XXXXXX").string();
        // mkdtemp() writes the final name over the X characters, so it needs a writable buffer
        // with its own terminating NUL.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) && chdir(buf.data()) == 0) path_ = buf.data();
    }
    // Goes back first and removes afterwards, so that the process is not left standing in a
    // deleted directory; when the way back fails, the scratch folder is left in place. The
    // error_code overload keeps a failed removal from throwing out of a destructor.
    ~SCRATCH_DIR() {
        if (path_.empty()) return;
        if (!old_.empty() && chdir(old_.c_str()) != 0) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

private:
    std::string old_, path_;
};

// The value of the first "key: value" line of `output` that begins with
// `key`; "" when there is none.
std::string listed_value(const std::string& output, const char* key) {
    for (const std::string& line : output_lines(output)) {
        if (line_starts_with(line, key)) return line_value(line);
    }
    return "";
}

// A count in megabytes at the start of `text` ("695 MByte"); -1 for none.
double megabytes(const std::string& text) {
    // strtod() stops at the first character that is not part of a number, so "695 MByte" gives
    // 695. When nothing was converted, `end` still equals the start; that gives -1, which no real
    // count can be, while a true "0 MByte" stays 0.
    char* end = nullptr;
    double mb = strtod(text.c_str(), &end);
    return end == text.c_str() ? -1 : mb;
}

// What the job of the folder needs of the host, when there is a job.
struct JOB_NEEDS {
    // False when there is no job file or it could not be read; the memory and disk checks then
    // report the free amount without comparing it.
    bool known = false;
    double memory_mb = 0;  // the guest's memory
    double disk_mb = 0;    // its disk image and one saved memory state
};

// Reads the job file into a VBOX_VM of its own, so nothing of the job leaks into the one that
// check_host() queries. Either early return leaves `known` false, which is no error here.
JOB_NEEDS job_needs(const std::string& dir) {
    JOB_NEEDS needs;
    std::string job = in_dir(dir, JOB_FILENAME);
    if (!quern_file_exists(job.c_str())) return needs;
    std::string target;
    quern_resolve_filename_s(job.c_str(), target);
    VBOX_VM vm;
    JOB_FILE_REPORT quiet;  // --check tells what is wrong with the job
    if (read_job_file(target, vm, &quiet) != 0) return needs;
    needs.known = true;
    // atof() gives 0 for text that holds no number, and a negative size is raised to 0, so a bad
    // value can't make the need negative.
    needs.memory_mb = std::max(0.0, atof(vm.memory_size_mb.c_str()));
    double image_bytes = 0;
    name_vm_and_media(vm, APP_INIT_DATA(), /*standalone=*/false, 0);
    // An image of 2147483648 bytes counts as 2048 MB; with 1024 MB of guest memory added below,
    // the job needs 3072 MB. If the size cannot be read, only the memory part remains.
    if (file_size(in_dir(dir, vm.image_filename).c_str(), image_bytes) == 0) needs.disk_mb = image_bytes / (1 << 20);
    needs.disk_mb += needs.memory_mb;
    return needs;
}

// Cuts the fraction off, for display only: 695.9 prints as "695 MB". The checks compare the uncut
// values, so an error may show two equal numbers.
std::string whole_mb(double mb) {
    return std::to_string(static_cast<long long>(mb)) + " MB";
}

// Adds exactly one finding. It also calls initialize() on the `vm` that the later checks share,
// and the version comparisons in check_acceleration() come after it, so it has to run first.
void check_version(VBOX_VM& vm, HOST_FINDINGS& f) {
    int rc = vm.initialize();
    if (rc) {
        f.error("VirtualBox", "'VBoxManage --version' failed (" + std::to_string(rc) + "): '" + vm.vbox_version +
                                  "'. Reinstall VirtualBox, or see what the command prints when run by hand");
        return;
    }
    // A version that does not begin with three numbers compares as neither
    // older nor newer than any.
    bool readable = vm.is_virtualbox_version_newer(0, 0, 0);
    if (!readable) {
        f.error("VirtualBox", "cannot read a version in its answer '" + vm.vbox_version +
                                  "'. Reinstall VirtualBox from virtualbox.org");
    } else if (is_incompatible_vbox_version(vm.vbox_version)) {
        f.error("VirtualBox", vm.vbox_version +
                                  ": a release guestrun refuses (4.2.6, 4.2.18 and 4.3.0 break VM jobs); every run "
                                  "would be put off. Install a later VirtualBox");
    } else {
        f.ok("VirtualBox", vm.vbox_version + ", a release guestrun works with");
    }
}

// Tells the two failures apart by searching `reason` for the words "kernel drivers". The test
// depends on the wording is_system_ready() uses: if that changed, a missing module would be
// reported as VirtualBox not answering.
void check_driver(VBOX_VM& vm, HOST_FINDINGS& f) {
    std::string reason;
    if (vm.is_system_ready(reason)) {
        f.ok("kernel driver", "VirtualBox answers and reports its driver loaded");
    } else if (reason.find("kernel drivers") != std::string::npos) {
        f.error("kernel driver",
                "the vboxdrv kernel module is not loaded, so no VM can start. Load it "
                "(sudo modprobe vboxdrv), or rebuild it for this kernel (sudo /sbin/vboxconfig), "
                "and on a host with Secure Boot sign it or enrol VirtualBox's key");
    } else {
        f.error("kernel driver", "VirtualBox does not answer 'list hostinfo'" +
                                     (reason.empty() ? std::string() : " (" + reason + ")") +
                                     ". Start VirtualBox once by hand, or reinstall it");
    }
}

// The processor, VirtualBox's view of it and the failures the folder's
// last VM log names.
void check_acceleration(VBOX_VM& vm, const std::string& cpu_flags, const std::string& hostinfo,
                        const std::string& vm_log, HOST_FINDINGS& f) {
    // Asks "not older than 6.1.0" rather than "newer", so that 6.1.0 itself counts. A 6.0 release
    // gives warnings below, 6.1.0 gives errors. A version that cannot be read is older than
    // nothing, so it is treated like the strict case.
    bool needed_by_all =
        !vm.is_virtualbox_version_older(HW_VIRT_REQUIRED_MAJOR, HW_VIRT_REQUIRED_MINOR, HW_VIRT_REQUIRED_RELEASE);
    const std::string consequence =
        needed_by_all ? "; VirtualBox " + vm.vbox_version + " runs no guest without it, so no VM job can run here"
                      : "; 64-bit guests cannot run, 32-bit ones run slowly";
    std::string missing = acceleration_missing(cpu_flags);
    std::string vbox_says = listed_value(hostinfo, "Processor supports HW virtualization:");
    bool problem = false;
    // Each cause goes through here, so that it gets the severity and consequence fitting the
    // release and marks `problem`, which holds back the final "ok". Several causes can be reported
    // in one run.
    auto report = [&](const std::string& text) {
        problem = true;
        if (needed_by_all) {
            f.error("hardware virtualization", text + consequence);
        } else {
            f.warning("hardware virtualization", text + consequence);
        }
    };
    // The processor flags are looked at first, and VirtualBox's own answer only when they show
    // nothing missing, so one lack is not reported twice. An empty answer, as when hostinfo could
    // not be had, is not "no" and adds nothing.
    if (!missing.empty()) {
        report(missing +
               ". Enable VT-x or AMD-V in the firmware (BIOS/UEFI) setup; in a virtual machine, enable nested "
               "virtualization for it");
    } else if (vbox_says == "no") {
        report(
            "VirtualBox says the processor does not support it. Enable VT-x or AMD-V in the firmware (BIOS/UEFI) "
            "setup");
    }
    // The is_logged_failure calls take no argument, so the folder's log has to be in the VM record
    // before they are asked.
    vm.vm_log = vm_log;
    if (vm.is_logged_failure_vm_extensions_disabled()) {
        report("the last VM log here (" + std::string(VM_LOG_COPY) +
               ") says it is disabled in the firmware. Enable VT-x or AMD-V in the BIOS/UEFI setup");
    }
    if (vm.is_logged_failure_vm_extensions_in_use()) {
        report("the last VM log here (" + std::string(VM_LOG_COPY) +
               ") says another hypervisor holds it: Hyper-V (with WSL2, Windows Sandbox or memory integrity), KVM "
               "or another VM program. Turn that off (on Windows: 'bcdedit /set hypervisorlaunchtype off' and a "
               "restart), or stop the other VMs");
    }
    // Does not go through report(): it concerns memory, so hardware virtualization can still be
    // found ok. It is a warning because the log tells of an earlier run; check_memory() judges the
    // present state.
    if (vm.is_logged_failure_host_out_of_memory()) {
        f.warning("memory", "the last VM log here (" + std::string(VM_LOG_COPY) +
                                ") says the host could not give the VM its memory. Close programs, or run jobs "
                                "that need less memory");
    }
    if (!problem) {
        f.ok("hardware virtualization",
             "the processor offers it" + (vbox_says.empty() ? std::string() : ", and VirtualBox says " + vbox_says));
    }
}

// A warning at most, since a missing pack costs a job its remote desktop but does not stop it.
void check_extension_pack(VBOX_VM& vm, HOST_FINDINGS& f) {
    if (vm.is_extpack_installed()) {
        f.ok("extension pack", "installed, with the remote desktop (VRDE)");
    } else {
        f.warning("extension pack",
                  "not installed, or without the remote desktop: jobs run, but a job with "
                  "<enable_remotedesktop/> gets no remote desktop. Install the VirtualBox "
                  "Extension Pack of the same release");
    }
}

// Empty `hostinfo` has no such line, so megabytes() returns -1 and the result is a warning, not an
// error. With "695 MByte" free, a job needing 1024 MB gives an error; a job needing exactly 695 MB
// passes.
void check_memory(const std::string& hostinfo, const JOB_NEEDS& needs, HOST_FINDINGS& f) {
    double free_mb = megabytes(listed_value(hostinfo, "Memory available:"));
    if (free_mb < 0) {
        f.warning("memory", "VirtualBox did not say how much memory is free");
        return;
    }
    if (!needs.known) {
        f.ok("memory", whole_mb(free_mb) + " free (no job file here to compare with)");
    } else if (free_mb < needs.memory_mb) {
        f.error("memory", whole_mb(free_mb) + " free, and the job here needs " + whole_mb(needs.memory_mb) +
                              " for its guest. Close programs, or give the guest less <memory_size_mb>");
    } else {
        f.ok("memory", whole_mb(free_mb) + " free; the job here needs " + whole_mb(needs.memory_mb));
    }
}

// For an empty `dir` the current directory is measured, so this must run with the caller's working
// directory in place, not inside a SCRATCH_DIR.
void check_disk(const std::string& dir, const JOB_NEEDS& needs, HOST_FINDINGS& f) {
    char path[QUERN_MAXPATHLEN];
    if (dir.empty()) {
        quern_getcwd(path);
    } else {
        snprintf(path, sizeof path, "%s", dir.c_str());
    }
    double total = 0, free_bytes = 0;
    if (get_filesystem_info(total, free_bytes, path)) {
        f.warning("disk", std::string("cannot read the free space of ") + path);
        return;
    }
    double free_mb = free_bytes / (1 << 20);
    std::string where = whole_mb(free_mb) + " free in the file system of " + path;
    if (!needs.known) {
        f.ok("disk", where + " (no job file here to compare with)");
    } else if (free_mb < needs.disk_mb) {
        f.error("disk", where + ", and the job here needs " + whole_mb(needs.disk_mb) +
                            " (its disk image and a saved memory state). Free some space, or run it on another "
                            "file system");
    } else {
        f.ok("disk", where + "; the job here needs " + whole_mb(needs.disk_mb));
    }
}

}  // namespace

// Takes the first line that begins with "flags" and returns its value in lower case, because
// acceleration_missing() searches for lower-case words. Returns "" when there is no such line.
std::string cpu_flags_from_cpuinfo(const std::string& cpuinfo) {
    std::istringstream in(cpuinfo);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 5, "flags") != 0) continue;
        std::string flags = line_value(line);
        // The cast to unsigned char is required: tolower() is undefined for negative values other
        // than EOF, which a plain char can hold.
        for (char& c : flags) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return flags;
    }
    return "";
}

std::string host_cpu_flags() {
    std::string text;
    // A failed read gives "", which acceleration_missing() reports as a processor with neither vmx
    // nor svm.
    if (read_file_string("/proc/cpuinfo", text, MAX_CPUINFO_BYTES)) return "";
    return cpu_flags_from_cpuinfo(text);
}

// The same tests of the flags as the run's (vbox_vm_create.cpp).
std::string acceleration_missing(const std::string& flags) {
    // Either flag is enough: "fpu vmx sse2" passes this test, and the function returns "" for
    // nothing missing unless the hypervisor flag is there too.
    if (flags.find("vmx") == std::string::npos && flags.find("svm") == std::string::npos) {
        return "the processor offers neither VT-x nor AMD-V (no vmx or svm flag)";
    }
    // Reached only when vmx or svm is present, so a virtual machine without either gets the first
    // text instead.
    if (flags.find("hypervisor") != std::string::npos) {
        return "this host is itself a virtual machine (hypervisor flag), and a run switches acceleration off there";
    }
    return "";
}

// Runs all checks before printing, and an error in one does not stop the next, so one call shows
// everything there is to change. Without VBoxManage only the disk check can still be made. Returns
// 1 when there is any error, else 0; warnings do not count.
int check_host(const HOST_CHECK& request, FILE* out) {
    HOST_FINDINGS f;
    // The job file and the VM log are read before SCRATCH_DIR changes the working directory; with
    // an empty or relative `dir` they would not be found afterwards.
    const JOB_NEEDS needs = job_needs(request.dir);
    std::string vm_log;
    read_file_string(in_dir(request.dir, VM_LOG_COPY).c_str(), vm_log);
    std::string tool = find_on_path(VBOXMANAGE);
    if (tool.empty()) {
        f.error("VBoxManage",
                "not found on PATH, so a run cannot reach VirtualBox. Install VirtualBox, or put "
                "the folder that holds VBoxManage first on PATH");
    } else {
        f.ok("VBoxManage", tool + " (the first on PATH), the one a run starts");
        // Declared before `vm`, so it is destroyed after it: the working directory lasts as long
        // as the object that runs commands in it.
        SCRATCH_DIR scratch;
        VBOX_VM vm;
        check_version(vm, f);
        check_driver(vm, f);
        std::string command = "list hostinfo ";
        std::string hostinfo;
        // Fetched once and used by both the acceleration and the memory check. The return code is
        // not looked at, because both cope with a listing that lacks their line.
        vm.vbm_popen(command, hostinfo, "host info", /*log_error=*/false, /*retry_failures=*/true, VBM_DEFAULT_TIMEOUT,
                     /*log_trace=*/false);
        check_acceleration(vm, request.cpu_flags, hostinfo, vm_log, f);
        check_extension_pack(vm, f);
        check_memory(hostinfo, needs, f);
    }
    // Stands after the block above on purpose: the scratch directory is gone by then and the
    // caller's directory restored, so an empty or relative `dir` names the job's file system and
    // not the temporary one.
    check_disk(request.dir, needs, f);

    for (const FINDING& x : f.list) {
        // An OK finding gets no level word, so a line reads "memory: 8000 MB free ..." when fine
        // and "memory: error: 695 MB free ..." when not.
        const char* level = x.level == LEVEL::ERROR ? "error: " : x.level == LEVEL::WARNING ? "warning: " : "";
        fprintf(out, "%s: %s%s\n", x.subject, level, x.text.c_str());
    }
    if (f.any_error()) {
        fprintf(out, "this host cannot run a VM job as it is; the errors above say what to change\n");
        return 1;
    }
    fprintf(out, "this host can run a VM job\n");
    return 0;
}
