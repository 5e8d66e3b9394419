// parse_job_file over arbitrary bytes. Each input becomes "vbox_job.xml" in
// a temporary folder that is the working directory, and is read twice: the
// run's way (parse_job_file, its log going nowhere) and the check's way
// (read_job_file with a report). Both must give the same result and the
// same values, and what a hostile file can ask for stays bounded: at most
// MAX_PORT_FORWARDS rules, every port a TCP port, every file name beneath
// the slot.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "guestrun/checkpoint.h"
#include "guestrun/job_file.h"
#include "guestrun/vbox_vm.h"
#include "lib/path_beneath.h"

namespace {

bool is_port(int port, bool none_allowed) {
    return (none_allowed && port == 0) || (port >= MIN_PORT_NUMBER && port <= MAX_PORT_NUMBER);
}

bool names_beneath(const std::vector<std::string>& names) {
    for (const std::string& n : names) {
        if (!is_name_beneath(n)) return false;
    }
    return true;
}

bool same_values(const VBOX_VM& a, const VBOX_VM& b) {
    if (a.port_forwards.size() != b.port_forwards.size()) return false;
    for (size_t i = 0; i < a.port_forwards.size(); i++) {
        const PORT_FORWARD& x = a.port_forwards[i];
        const PORT_FORWARD& y = b.port_forwards[i];
        if (x.host_port != y.host_port || x.guest_port != y.guest_port || x.is_remote != y.is_remote) return false;
    }
    // NaN is a value a file may give; it equals itself here.
    auto same = [](double x, double y) { return x == y || (x != x && y != y); };
    return a.vm_disk_controller_type == b.vm_disk_controller_type &&
           a.vm_disk_controller_model == b.vm_disk_controller_model && a.os_name == b.os_name &&
           a.memory_size_mb == b.memory_size_mb && same(a.job_duration, b.job_duration) &&
           same(a.minimum_checkpoint_interval, b.minimum_checkpoint_interval) &&
           a.fraction_done_filename == b.fraction_done_filename &&
           a.enable_cern_dataformat == b.enable_cern_dataformat && a.enable_network == b.enable_network &&
           a.enable_shared_directory == b.enable_shared_directory && a.enable_floppyio == b.enable_floppyio &&
           a.enable_cache_disk == b.enable_cache_disk &&
           a.enable_isocontextualization == b.enable_isocontextualization &&
           a.enable_remotedesktop == b.enable_remotedesktop && a.pf_guest_port == b.pf_guest_port &&
           a.pf_host_port == b.pf_host_port && a.copy_to_shared == b.copy_to_shared &&
           a.trickle_trigger_files == b.trickle_trigger_files && a.completion_trigger_file == b.completion_trigger_file;
}

void check_bounds(const VBOX_VM& vm) {
    if (vm.port_forwards.size() > MAX_PORT_FORWARDS) __builtin_trap();
    for (const PORT_FORWARD& pf : vm.port_forwards) {
        if (!is_port(pf.host_port, false) || !is_port(pf.guest_port, false)) __builtin_trap();
    }
    if (!is_port(vm.pf_guest_port, true) || !is_port(vm.pf_host_port, true)) __builtin_trap();
    if (!names_beneath(vm.copy_to_shared) || !names_beneath(vm.trickle_trigger_files)) __builtin_trap();
    for (const std::string* n : {&vm.fraction_done_filename, &vm.completion_trigger_file}) {
        if (!n->empty() && !is_name_beneath(*n)) __builtin_trap();
    }
}

// The temporary working directory, removed at the fuzzer's exit.
char work_dir[] = "/tmp/fuzz_job_file_XXXXXX";

void remove_work_dir() {
    unlink((std::string(work_dir) + "/" + JOB_FILENAME).c_str());
    rmdir(work_dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!mkdtemp(work_dir) || chdir(work_dir) != 0) abort();
    atexit(remove_work_dir);
    // The run's log goes nowhere. The sanitizers and the fuzzer write to
    // the descriptor, not through this stream, so their reports still show.
    FILE* sink = fopen("/dev/null", "w");
    if (!sink) abort();
    stderr = sink;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = fopen(JOB_FILENAME, "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);

    VBOX_VM run;
    int run_rc = parse_job_file(run);
    VBOX_VM checked;
    JOB_FILE_REPORT report;
    int check_rc = read_job_file(job_file_path(), checked, &report);

    if (run_rc != check_rc || !same_values(run, checked)) __builtin_trap();
    // A file the run does not take as written has at least one problem.
    if (run_rc != 0 && report.problems.empty()) __builtin_trap();
    check_bounds(run);
    return 0;
}
