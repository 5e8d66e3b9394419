// The check of a job folder; see job_check.h.

#include "guestrun/job_check.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guestrun/handoffs.h"
#include "guestrun/host_check.h"
#include "guestrun/job_file.h"
#include "guestrun/supervisor.h"
#include "guestrun/vbox_vm.h"
#include "lib/filesys.h"
#include "lib/soft_link.h"
#include "runtime/app_init_data.h"

namespace {

struct PROBLEM {
    std::string where;  // "vbox_job.xml:12", "vm_image.vdi"
    std::string text;
    bool warning = false;
};

// Where the check reads: the job file, and the folder its media are in.
struct JOB_PLACE {
    std::string job_file;  // as printed
    std::string dir;       // "" for the working directory

    std::string in_dir(const std::string& name) const { return dir.empty() ? name : dir + "/" + name; }
};

// What a check finds beyond the reader's own problems, with the lines of
// the elements it concerns.
class FINDINGS {
public:
    FINDINGS(const JOB_PLACE& place, const JOB_FILE_REPORT& report) : place_(place), report_(report) {}

    // "vbox_job.xml:7" for the `nth` occurrence of `element` (the last for
    // -1), "vbox_job.xml" when it does not occur.
    std::string at(const char* element, int nth = -1) const {
        std::vector<int> lines;
        for (const JOB_FILE_ELEMENT& e : report_.elements) {
            if (!strcmp(e.name, element)) lines.push_back(e.line);
        }
        if (lines.empty()) return place_.job_file;
        size_t i = nth < 0 || static_cast<size_t>(nth) >= lines.size() ? lines.size() - 1 : static_cast<size_t>(nth);
        return place_.job_file + ":" + std::to_string(lines[i]);
    }
    void error(const std::string& where, const std::string& text) { problems.push_back({where, text, false}); }
    void warning(const std::string& where, const std::string& text) { problems.push_back({where, text, true}); }

    const JOB_PLACE& place() const { return place_; }
    std::vector<PROBLEM> problems;

private:
    const JOB_PLACE& place_;
    const JOB_FILE_REPORT& report_;
};

// The job file and its folder for the request's `file`.
JOB_PLACE job_place(const std::string& file) {
    JOB_PLACE place;
    if (file.empty()) {
        place.job_file = job_file_path();
        return place;
    }
    if (is_dir_follow_symlinks(file.c_str())) {
        place.dir = file;
        while (place.dir.size() > 1 && place.dir.back() == '/') place.dir.pop_back();
        std::string target;
        quern_resolve_filename_s(place.in_dir(JOB_FILENAME).c_str(), target);
        // A soft link names its target from the slot, which is this folder.
        if (target != place.in_dir(JOB_FILENAME) && !target.empty() && target[0] != '/') {
            target = place.in_dir(target);
        }
        place.job_file = target;
        return place;
    }
    place.job_file = file;
    size_t slash = file.rfind('/');
    if (slash != std::string::npos) place.dir = slash == 0 ? "/" : file.substr(0, slash);
    return place;
}

// What the run would make of the medium `path` that it attaches from the
// folder, for `what` ("disk image"); "" when it is a file of its own.
std::string medium_problem(const std::string& path, const char* what) {
    if (is_symlink(path.c_str())) {
        return std::string(
                   "a symbolic link: the run would attach the file it points to and the clean-up at "
                   "the end would delete that file; put a copy of the ") +
               what + " here";
    }
    if (!quern_file_exists(path.c_str())) {
        return std::string("not in this folder; the run could not attach the ") + what;
    }
    if (!is_file(path.c_str())) return std::string("not a regular file; the run could not attach it as the ") + what;
    std::string target;
    quern_resolve_filename_s(path.c_str(), target);
    if (target != path) {
        return "a soft link to " + target + ": the run attaches this small file itself, not the " + what +
               "; put a copy of the " + what + " here";
    }
    return "";
}

void check_media(const VBOX_VM& vm, FINDINGS& f) {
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
        std::string path = f.place().in_dir(m.name);
        std::string text = medium_problem(path, m.what);
        if (!text.empty()) f.error(path, text);
    }
}

bool under_shared(const std::string& name) {
    const std::string prefix = std::string(SHARED_DIRECTORY) + "/";
    return name.compare(0, prefix.size(), prefix) == 0;
}

std::string without_shared(const std::string& name) {
    return name.substr(strlen(SHARED_DIRECTORY) + 1);
}

void check_copies(const VBOX_VM& vm, FINDINGS& f) {
    if (!vm.enable_shared_directory) return;
    for (size_t i = 0; i < vm.copy_to_shared.size(); i++) {
        const std::string& name = vm.copy_to_shared[i];
        const std::string where = f.at("copy_to_shared", static_cast<int>(i));
        if (under_shared(name)) {
            f.warning(where, "<copy_to_shared> '" + name +
                                 "' names a file in the shared folder, which the guest sees already; the run would "
                                 "copy it to shared/" +
                                 name + ". Name the file of the job folder: <copy_to_shared>" + without_shared(name) +
                                 "</copy_to_shared>");
            continue;
        }
        if (is_file_follow_symlinks(f.place().in_dir(name).c_str())) continue;
        f.error(where, "<copy_to_shared> '" + name +
                           "': not a file in this folder; the run would fail to copy it. Put the file beside the "
                           "job file, or drop the element");
    }
}

// Elements that take effect only together with a flag the job leaves off.
void check_needed_flags(const VBOX_VM& vm, FINDINGS& f) {
    struct NEED {
        bool given;
        bool flag;
        const char* element;
        const char* text;
    } needs[] = {
        {!vm.copy_to_shared.empty(), vm.enable_shared_directory, "copy_to_shared",
         "<copy_to_shared> without <enable_shared_directory/>; the run copies nothing"},
        {!vm.trickle_trigger_files.empty() || !vm.completion_trigger_file.empty(), vm.enable_shared_directory,
         vm.completion_trigger_file.empty() ? "trickle_trigger_file" : "completion_trigger_file",
         "trigger files without <enable_shared_directory/>; the guest has no shared folder to write them into"},
        {!vm.port_forwards.empty() || vm.pf_guest_port != 0, vm.enable_network,
         vm.pf_guest_port != 0 ? "pf_guest_port" : "port_forward",
         "port forwards without <enable_network/>; the run adds none"},
    };
    for (const NEED& n : needs) {
        if (n.given && !n.flag) f.error(f.at(n.element), n.text);
    }
}

// The memory size is passed to VirtualBox as written; the reader refuses
// one VirtualBox would not take, and without one the VM is given an empty
// size, which VirtualBox refuses too.
void check_memory(const VBOX_VM& vm, FINDINGS& f) {
    if (!vm.memory_size_mb.empty()) return;
    const std::string where = f.at("memory_size_mb");
    const char* fix =
        " Give the guest's memory as the number of megabytes alone, e.g. <memory_size_mb>1024</memory_size_mb>";
    if (where != f.place().job_file) {
        f.error(where, std::string("<memory_size_mb> left out: the VM would be created with an empty memory size, "
                                   "which VirtualBox refuses, and the run would fail.") +
                           fix);
    } else {
        f.error(where, std::string("no <memory_size_mb>: VirtualBox would refuse the VM's empty memory size and "
                                   "the run would fail.") +
                           fix);
    }
}

// Trigger names are looked for inside the shared folder; the progress file
// is a path from the slot, and the guest writes only into the shared folder.
void check_guest_names(const VBOX_VM& vm, FINDINGS& f) {
    std::vector<std::pair<const char*, std::string>> triggers;
    for (const std::string& name : vm.trickle_trigger_files) triggers.push_back({"trickle_trigger_file", name});
    if (!vm.completion_trigger_file.empty())
        triggers.push_back({"completion_trigger_file", vm.completion_trigger_file});
    int trickle_index = 0;
    for (const auto& t : triggers) {
        bool trickle = !strcmp(t.first, "trickle_trigger_file");
        std::string where = f.at(t.first, trickle ? trickle_index++ : -1);
        if (!under_shared(t.second)) continue;
        f.error(where, std::string("<") + t.first + "> '" + t.second +
                           "': a trigger is a name inside the shared folder, so the run would wait for shared/" +
                           t.second + ", which the guest never writes. Write <" + t.first + ">" +
                           without_shared(t.second) + "</" + t.first + ">");
    }
    const std::string& progress = vm.fraction_done_filename;
    if (!progress.empty() && vm.job_duration == 0 && !under_shared(progress)) {
        f.warning(f.at("fraction_done_filename"),
                  "<fraction_done_filename> '" + progress +
                      "' is read from the slot, outside the shared folder the guest writes into: the progress would "
                      "stay at 0 %. Write <fraction_done_filename>shared/" +
                      progress + "</fraction_done_filename> if the guest writes it there");
    }
}

void check_ports(const VBOX_VM& vm, FINDINGS& f) {
    if (vm.pf_host_port == 0) return;
    f.warning(f.at("pf_host_port"),
              "<pf_host_port> " + std::to_string(vm.pf_host_port) +
                  ": the run replaces it with a free port it chooses (a restart with the one it chose before) and "
                  "announces that port; leave the element out, and read the address the run announces");
}

void check_acceleration(const VBOX_VM& vm, const std::string& cpu_flags, FINDINGS& f) {
    if (vm.os_name.find("_64") == std::string::npos) return;
    std::string missing = acceleration_missing(cpu_flags);
    if (missing.empty()) return;
    f.error(f.at("os_name"), "<os_name> " + vm.os_name + ": a 64-bit guest needs hardware virtualization, and " +
                                 missing +
                                 ", so the run would stop before the VM starts. Run it on a host with VT-x or AMD-V "
                                 "(guestrun --check-host tells), or use a 32-bit OS type");
}

// The reader's problems, in file order; an unknown element gets the known
// name it is a misspelling of.
void add_reader_problems(const JOB_PLACE& place, JOB_FILE_REPORT& report, std::vector<PROBLEM>& problems) {
    // The reader notes what is wrong with a <port_forward> as a whole after
    // its children.
    std::stable_sort(report.problems.begin(), report.problems.end(),
                     [](const JOB_FILE_PROBLEM& a, const JOB_FILE_PROBLEM& b) { return a.line < b.line; });
    for (const JOB_FILE_PROBLEM& p : report.problems) {
        std::string text = p.text;
        if (!p.unknown_element.empty()) {
            std::string close = closest_element_name(p.unknown_element);
            text += close.empty() ? "; remove it (job-file.md lists the elements a job file may hold)"
                                  : "; did you mean <" + close + ">?";
        }
        problems.push_back({p.line ? place.job_file + ":" + std::to_string(p.line) : place.job_file, text});
    }
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) from
// `a` to `b`.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::string closest_element_name(const std::string& name) {
    std::vector<const char*> known;
    for (const auto& e : JOB_ELEMENTS) known.push_back(e.name);
    for (const auto& e : PORT_FORWARD_ELEMENTS) known.push_back(e.name);
    std::string best;
    size_t best_distance = 0;
    for (const char* k : known) {
        size_t d = edit_distance(name, k);
        if (best.empty() || d < best_distance) {
            best = k;
            best_distance = d;
        }
    }
    // A name is a misspelling when a third of it, and at least two letters,
    // would make it right.
    size_t allowed = std::max<size_t>(2, name.size() / 3);
    return best_distance <= allowed ? best : "";
}

// The reader stops at </vbox_job>; what follows is reported by it when it
// holds a tag. Text alone up to the end of the file is reported here.
void check_trailing_text(const std::string& job_file, FINDINGS& f) {
    std::string text;
    if (read_file_string(job_file.c_str(), text)) return;
    const std::string end_tag = "</vbox_job>";
    size_t end = text.rfind(end_tag);
    if (end == std::string::npos) return;
    std::string rest = text.substr(end + end_tag.size());
    size_t first = rest.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || rest.find('<') != std::string::npos) return;
    int line = 1 + static_cast<int>(
                       std::count(text.begin(), text.begin() + static_cast<long>(end + end_tag.size() + first), '\n'));
    std::string quoted = rest.substr(first, rest.find_last_not_of(" \t\r\n") + 1 - first);
    if (quoted.size() > 40) quoted = quoted.substr(0, 40) + "...";
    f.error(job_file + ":" + std::to_string(line),
            "text '" + quoted + "' after </vbox_job>; the run never reads it. Move it inside an element, or delete it");
}

int check_job(const JOB_CHECK& request, FILE* out) {
    const JOB_PLACE place = job_place(request.file);
    VBOX_VM vm;
    JOB_FILE_REPORT report;
    int rc = read_job_file(place.job_file, vm, &report);
    FINDINGS f(place, report);
    add_reader_problems(place, report, f.problems);
    if (rc == 0) {
        // Named as for a run under the client: --vmimage counts.
        name_vm_and_media(vm, APP_INIT_DATA(), /*standalone=*/false, request.vmimage);
        if (!request.image.empty()) vm.image_filename = request.image;
        check_trailing_text(place.job_file, f);
        check_memory(vm, f);
        check_acceleration(vm, request.cpu_flags, f);
        check_guest_names(vm, f);
        check_ports(vm, f);
        check_needed_flags(vm, f);
        check_media(vm, f);
        check_copies(vm, f);
    }
    size_t errors = 0, warnings = 0;
    for (const PROBLEM& p : f.problems) {
        fprintf(out, "%s: %s%s\n", p.where.c_str(), p.warning ? "warning: " : "", p.text.c_str());
        (p.warning ? warnings : errors)++;
    }
    std::string also =
        warnings == 0 ? "" : " (and " + std::to_string(warnings) + " warning" + (warnings == 1 ? "" : "s") + ")";
    if (errors == 0) {
        fprintf(out, "%s: the job would run as written%s\n", place.job_file.c_str(),
                warnings ? (", but see the " + std::string(warnings == 1 ? "warning" : "warnings") + " above").c_str()
                         : "");
        return 0;
    }
    fprintf(out, "%s: %zu problem%s%s; the job would not run as written\n", place.job_file.c_str(), errors,
            errors == 1 ? "" : "s", also.c_str());
    return 1;
}
