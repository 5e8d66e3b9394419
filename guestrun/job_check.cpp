// The check of a job folder; see job_check.h.

#include "guestrun/job_check.h"

#include <algorithm>
#include <string>
#include <vector>

#include "guestrun/job_file.h"
#include "guestrun/supervisor.h"
#include "guestrun/vbox_vm.h"
#include "lib/filesys.h"
#include "runtime/app_init_data.h"

namespace {

struct PROBLEM {
    std::string where;  // "vbox_job.xml:12", "vm_image.vdi"
    std::string text;
};

// What the run would make of the medium `name` that it attaches from the
// folder, for `what` ("disk image"); "" when it is a file of its own.
std::string medium_problem(const std::string& name, const char* what) {
    if (is_symlink(name.c_str())) {
        return std::string(
                   "a symbolic link: the run would attach the file it points to and the clean-up at "
                   "the end would delete that file; put a copy of the ") +
               what + " here";
    }
    if (!quern_file_exists(name.c_str())) {
        return std::string("not in this folder; the run could not attach the ") + what;
    }
    if (!is_file(name.c_str())) return std::string("not a regular file; the run could not attach it as the ") + what;
    std::string target;
    quern_resolve_filename_s(name.c_str(), target);
    if (target != name) {
        return "a soft link to " + target + ": the run attaches this small file itself, not the " + what +
               "; put a copy of the " + what + " here";
    }
    return "";
}

void check_media(const VBOX_VM& vm, std::vector<PROBLEM>& problems) {
    struct MEDIUM {
        const std::string& name;
        const char* what;
    } media[] = {
        {vm.image_filename, "disk image"},
        {vm.cache_disk_filename, "cache disk"},
        {vm.iso_image_filename, "context image"},
    };
    for (const MEDIUM& m : media) {
        if (m.name.empty()) continue;  // not enabled
        std::string text = medium_problem(m.name, m.what);
        if (!text.empty()) problems.push_back({m.name, text});
    }
}

void check_copies(const VBOX_VM& vm, const std::string& job_file, std::vector<PROBLEM>& problems) {
    if (!vm.enable_shared_directory) return;
    for (const std::string& name : vm.copy_to_shared) {
        if (is_file_follow_symlinks(name.c_str())) continue;
        problems.push_back(
            {job_file, "<copy_to_shared> '" + name + "': not a file in this folder; the run would fail to copy it"});
    }
}

// Elements that take effect only together with a flag the job leaves off.
void check_needed_flags(const VBOX_VM& vm, const std::string& job_file, std::vector<PROBLEM>& problems) {
    struct NEED {
        bool given;
        bool flag;
        const char* text;
    } needs[] = {
        {!vm.copy_to_shared.empty(), vm.enable_shared_directory,
         "<copy_to_shared> without <enable_shared_directory/>; the run copies nothing"},
        {!vm.trickle_trigger_files.empty() || !vm.completion_trigger_file.empty(), vm.enable_shared_directory,
         "trigger files without <enable_shared_directory/>; the guest has no shared folder to write them into"},
        {!vm.port_forwards.empty() || vm.pf_guest_port != 0, vm.enable_network,
         "port forwards without <enable_network/>; the run adds none"},
    };
    for (const NEED& n : needs) {
        if (n.given && !n.flag) problems.push_back({job_file, n.text});
    }
}

}  // namespace

int check_job(const std::string& file, int vmimage, FILE* out) {
    std::string path = file.empty() ? job_file_path() : file;
    VBOX_VM vm;
    JOB_FILE_REPORT report;
    int rc = read_job_file(path, vm, &report);
    // In the order of the file; the file as a whole first. The reader notes
    // what is wrong with a <port_forward> as a whole after its children.
    std::stable_sort(report.problems.begin(), report.problems.end(),
                     [](const JOB_FILE_PROBLEM& a, const JOB_FILE_PROBLEM& b) { return a.line < b.line; });
    std::vector<PROBLEM> problems;
    for (const JOB_FILE_PROBLEM& p : report.problems) {
        problems.push_back({p.line ? path + ":" + std::to_string(p.line) : path, p.text});
    }
    if (rc == 0) {
        // Named as for a run under the client: --vmimage counts.
        name_vm_and_media(vm, APP_INIT_DATA(), false, vmimage);
        check_needed_flags(vm, path, problems);
        check_media(vm, problems);
        check_copies(vm, path, problems);
    }
    for (const PROBLEM& p : problems) fprintf(out, "%s: %s\n", p.where.c_str(), p.text.c_str());
    if (problems.empty()) {
        fprintf(out, "%s: the job would run as written\n", path.c_str());
        return 0;
    }
    fprintf(out, "%s: %zu problem%s; the job would not run as written\n", path.c_str(), problems.size(),
            problems.size() == 1 ? "" : "s");
    return 1;
}
