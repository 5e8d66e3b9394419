// Shared by the init data tests and the init data benchmark: a record with
// every field the file format carries set to a value that is not its
// default, and small helpers to parse from and write into memory.
//
// Values are chosen to survive the writer's "%f" (six decimals) and "%.02f"
// unchanged, so a record written and parsed back must equal the original.
// Fields the format does not carry (request values, OpenCL usage values,
// product_name, mac_address, autodetect settings, source_scheduler,
// host_specific, override_file_present) stay at their defaults.
#ifndef QUERN_TESTS_RUNTIME_INIT_DATA_FIXTURES_H
#define QUERN_TESTS_RUNTIME_INIT_DATA_FIXTURES_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/miofile.h"
#include "lib/xml_parser.h"
#include "runtime/app_init_data.h"

namespace init_data_fixtures {

// N is deduced from the array, so passing a plain pointer as the destination does not compile, and
// the size cannot be given wrongly.
template <size_t N>
inline void set_text(char (&dst)[N], const char* src) {
    // A text longer than N - 1 characters is cut and still terminated. Passing src as an argument
    // to "%s" keeps any percent sign in it from being read as a format.
    snprintf(dst, N, "%s", src);
}

// A parser over an in-memory text; the text must outlive it.
struct TextParser {
    // mf must stay declared before xp. Members are constructed in declaration order, and xp
    // receives the address of mf.
    MIOFILE mf;
    XML_PARSER xp;
    // The text is attached in the constructor body, after both members exist, so nothing may be
    // read through xp before then. Since xp was given the address of this object's mf, use the
    // object where it was made and pass xp by reference.
    explicit TextParser(const char* text) : xp(&mf) { mf.init_buf_read(text); }
};

// Runs `write(MIOFILE&)` into a memory stream and returns the text.
template <typename Writer>
std::string write_to_string(Writer write) {
    char* buf = nullptr;
    size_t len = 0;
    // open_memstream() allocates the buffer itself and brings buf and len up to date only on a
    // flush or close.
    FILE* f = open_memstream(&buf, &len);
    MIOFILE mf;
    mf.init_file(f);
    write(mf);
    // This must come before buf and len are used, or the last buffered output could be missing.
    // The callback must therefore leave the stream open.
    fclose(f);
    // Built from pointer and length, so a zero byte in the output would not cut the text short.
    std::string out(buf, len);
    // The stream's buffer outlives fclose() and belongs to the caller, so it is freed once its
    // contents are copied.
    free(buf);
    return out;
}

inline std::string write_init_data(APP_INIT_DATA& ai) {
    // write_init_data_file() takes a FILE*, so it gets the memory stream held by the MIOFILE.
    return write_to_string([&](MIOFILE& mf) { write_init_data_file(mf.file, ai); });
}

// parse_init_data_file over a copy of `text`.
inline int parse_init_data_text(const std::string& text, APP_INIT_DATA& ai) {
    // The stream reads the string's own bytes, which must stay unchanged until fclose(). Mode "r"
    // never writes to them, which is what makes the const_cast acceptable. POSIX allows fmemopen()
    // to refuse a size of 0, so the text should not be empty.
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    int rc = parse_init_data_file(f, ai);
    fclose(f);
    return rc;
}

// Shared by the three GPU records and the OpenCL CPU platforms. Only the name, vendor, device
// version, units and clock vary; the rest is the same for each, so it is not meant to describe a
// real device.
inline void fill_opencl(OPENCL_DEVICE_PROP& p, const char* name, const char* vendor, const char* device_version,
                        int units, int mhz) {
    set_text(p.name, name);
    set_text(p.vendor, vendor);
    p.vendor_id = 4098;
    p.available = 1;
    p.half_fp_config = 0;
    p.single_fp_config = 190;
    p.double_fp_config = 63;
    p.endian_little = 1;
    p.execution_capabilities = 1;
    set_text(p.extensions,
             "cl_khr_fp64 cl_khr_global_int32_base_atomics cl_khr_local_int32_base_atomics "
             "cl_khr_byte_addressable_store cl_khr_3d_image_writes cl_khr_icd");
    // 2^33, which a 32-bit field would turn into 0.
    p.global_mem_size = 8589934592ULL;
    p.local_mem_size = 65536;
    p.max_clock_frequency = mhz;
    p.max_compute_units = units;
    set_text(p.opencl_platform_version, "OpenCL 3.0 platform");
    set_text(p.opencl_device_version, device_version);
    set_text(p.opencl_driver_version, "535.104.05");
    // Both calls derive numbers from opencl_device_version, so they must follow the line that sets
    // it. A parse derives the same numbers, and a record filled without them would not match its
    // parsed copy. "OpenCL 1.2 AMD-APP (1214.3)" gives 102 and 121430.
    p.get_device_version_int();
    p.get_opencl_driver_revision();
}

// Expects a record whose coprocessor table holds only the CPU entry. clear_host_info() does not
// empty that table, and add() refuses a type it already has, so filling the same record twice
// leaves the entries from the first time in place.
inline void fill_host_info(HOST_INFO& h) {
    h.timezone = 3600;
    set_text(h.domain_name, "node7.lab.example");
    set_text(h.ip_addr, "192.168.1.7");
    set_text(h.host_cpid, "0123456789abcdef0123456789abcdef");
    h.p_ncpus = 8;
    set_text(h.p_vendor, "GenuineIntel");
    // The ampersand and angle brackets have to be escaped on writing and restored on reading.
    set_text(h.p_model, "Intel(R) Core(TM) i7-8700 CPU & <friends> [Family 6 Model 158]");
    set_text(h.p_features,
             "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 "
             "clflush dts acpi mmx fxsr sse sse2 ss ht tm pbe syscall nx pdpe1gb rdtscp lm "
             "constant_tsc arch_perfmon pebs bts rep_good nopl xtopology nonstop_tsc cpuid "
             "aperfmperf pni pclmulqdq dtes64 monitor ds_cpl vmx smx est tm2 ssse3 sdbg fma "
             "cx16 xtpr pdcm pcid sse4_1 sse4_2 x2apic movbe popcnt aes xsave avx f16c rdrand");
    // Halves and quarters are exact in binary and need at most two decimals, so "%f" prints them
    // without loss.
    h.p_fpops = 3500000000.5;
    h.p_iops = 12000000000.25;
    h.p_membw = 8000000000;
    h.p_calculated = 1700000000.5;
    h.p_vm_extensions_disabled = true;
    h.m_nbytes = 17179869184.0;
    h.m_cache = 8388608;
    h.m_swap = 4294967296.0;
    h.d_total = 500107862016.0;
    h.d_free = 250053931008.0;
    set_text(h.os_name, "Linux Debian");
    set_text(h.os_version, "Debian GNU/Linux 12 (bookworm) [6.1.0-13-amd64|libc 2.36 & co]");
    set_text(h.virtualbox_version, "7.0.12");

    COPROCS& cp = h.coprocs;
    // The typed records are filled in completely before add() is called, so the table is given
    // final values.
    COPROC_NVIDIA& nv = cp.nvidia;
    // Matches the two PCI locations set below. The first sets only a bus id, and the second also
    // sets a device and a domain id.
    nv.count = 2;
    set_text(nv.name, "NVIDIA GeForce GTX 1080");
    nv.available_ram = 8589934592.0;
    nv.have_cuda = true;
    nv.have_opencl = true;
    nv.peak_flops = 8873000000000.0;
    nv.cudaVersion = 12020;
    nv.drvVersion = 53504;
    nv.totalGlobalMem = 8589934592.0;
    nv.sharedMemPerBlock = 49152;
    nv.regsPerBlock = 65536;
    nv.warpSize = 32;
    // The largest 32-bit int, so the field is tested at its upper limit.
    nv.memPitch = 2147483647;
    nv.maxThreadsPerBlock = 1024;
    nv.maxThreadsDim[0] = 1024;
    nv.maxThreadsDim[1] = 1024;
    nv.maxThreadsDim[2] = 64;
    nv.maxGridSize[0] = 2147483647;
    nv.maxGridSize[1] = 65535;
    nv.maxGridSize[2] = 65535;
    nv.clockRate = 1733500;
    nv.totalConstMem = 65536;
    nv.major = 6;
    nv.minor = 1;
    nv.textureAlignment = 512;
    nv.deviceOverlap = 1;
    nv.multiProcessorCount = 20;
    nv.pci_infos[0].bus_id = 1;
    nv.pci_infos[1].bus_id = 2;
    nv.pci_infos[1].device_id = 3;
    nv.pci_infos[1].domain_id = 4;
    fill_opencl(nv.opencl_prop, "GeForce GTX 1080", "NVIDIA Corporation", "OpenCL 3.0 CUDA", 20, 1733);
    cp.add(nv);

    COPROC_ATI& ati = cp.ati;
    ati.count = 1;
    set_text(ati.name, "AMD Radeon RX 580");
    ati.available_ram = 8589934592.0;
    ati.have_cal = true;
    ati.have_opencl = true;
    // Deliberately unequal to the formula's result for these fields, 36 * 64 * 1340 * 5 * 1e6 =
    // 1.54368e13. A parse that recomputed the speed instead of keeping the stored one would be
    // noticed.
    ati.peak_flops = 6175000000000.0;
    set_text(ati.CALVersion, "2.4.1234");
    // Must agree with CALVersion, because a parse works it out from that text: 2 * 10000000 + 4 *
    // 10000 + 1234 = 20041234.
    ati.version_num = 20041234;
    ati.amdrt_detected = true;
    ati.atirt_detected = true;
    ati.target = 20;
    ati.localRAM = 8192;
    ati.uncachedRemoteRAM = 1024;
    ati.cachedRemoteRAM = 512;
    ati.engineClock = 1340;
    ati.memoryClock = 2000;
    ati.wavefrontSize = 64;
    ati.numberOfSIMD = 36;
    ati.doublePrecision = true;
    ati.pitch_alignment = 256;
    ati.surface_alignment = 4096;
    ati.maxResource1DWidth = 16384;
    ati.maxResource2DWidth = 16384;
    ati.maxResource2DHeight = 16384;
    fill_opencl(ati.opencl_prop, "Ellesmere", "Advanced Micro Devices, Inc.", "OpenCL 1.2 AMD-APP (1214.3)", 36, 1340);
    cp.add(ati);

    COPROC_INTEL& ig = cp.intel_gpu;
    ig.count = 1;
    set_text(ig.name, "Intel(R) UHD Graphics 630");
    // Unlike the 8589934592 that fill_opencl() puts in global_mem_size, so a parse that used the
    // fallback in place of the stored value would show. The peak speed below differs in the same
    // way from 24 * 1200 * 8 * 1e6 = 2.304e11.
    ig.available_ram = 3221225472.0;
    ig.have_opencl = true;
    ig.peak_flops = 460800000000.0;
    set_text(ig.version, "OpenCL 2.1 NEO");
    fill_opencl(ig.opencl_prop, "Intel(R) Gen9 HD Graphics NEO", "Intel(R) Corporation", "OpenCL 2.1 NEO", 24, 1200);
    cp.add(ig);

    // A type without a typed record of its own, so the generic coproc element is covered too.
    COPROC other;
    set_text(other.type, "apple_gpu");
    other.count = 1;
    cp.add(other);

    h.num_opencl_cpu_platforms = MAX_OPENCL_CPU_PLATFORMS;
    // Raising MAX_OPENCL_CPU_PLATFORMS needs more names here. Missing initialisers would be null
    // pointers, and set_text() would hand them to "%s".
    const char* vendors[MAX_OPENCL_CPU_PLATFORMS] = {"Intel(R) Corporation", "Advanced Micro Devices, Inc.",
                                                     "The pocl project", "Portable Computing Language"};
    for (int i = 0; i < MAX_OPENCL_CPU_PLATFORMS; i++) {
        set_text(h.opencl_cpu_prop[i].platform_vendor, vendors[i]);
        fill_opencl(h.opencl_cpu_prop[i].opencl_prop, "Intel(R) Core(TM) i7-8700 CPU", vendors[i],
                    "OpenCL 1.2 (Build 12.7)", 12, 3200);
    }
}

inline void fill_proxy_info(PROXY_INFO& p) {
    p.present = true;
    p.use_http_proxy = true;
    p.use_http_auth = true;
    set_text(p.http_server_name, "proxy.lab.example");
    p.http_server_port = 3128;
    set_text(p.http_user_name, "ann&co");
    // Contains the characters that XML escaping has to handle: both angle brackets, the ampersand
    // and the double quote.
    set_text(p.http_user_passwd, "p<ss>&w\"rd");
    p.use_socks_proxy = true;
    set_text(p.socks_server_name, "socks.lab.example");
    p.socks_server_port = 1080;
    set_text(p.socks5_user_name, "bob");
    set_text(p.socks5_user_passwd, "s3cr&t");
    set_text(p.no_proxy, "localhost,.lab.example");
}

inline void fill_global_prefs(GLOBAL_PREFS& g) {
    // A moment in the past, because a parse replaces a future mod_time with the current time and
    // the record would no longer match.
    g.mod_time = 1700000000.5;
    g.battery_charge_min_pct = 80;
    g.battery_max_temperature = 45;
    g.confirm_before_connecting = true;
    g.cpu_scheduling_period_minutes = 30;
    g.cpu_times.start_hour = 22;
    g.cpu_times.end_hour = 6;
    // Days run from 0 for Sunday to 6 for Saturday. Day 0 has only a CPU window, day 3 only a
    // network window and day 6 both, so the possible combinations for a day are covered. The hours
    // have at most two decimals, which "%.02f" keeps.
    g.cpu_times.week.set(0, 0, 24);
    g.cpu_times.week.set(6, 8.5, 17.25);
    g.cpu_usage_limit = 75;
    g.daily_xfer_limit_mb = 500;
    g.daily_xfer_period_days = 7;
    g.disk_interval = 120;
    g.disk_max_used_gb = 20;
    g.disk_max_used_pct = 50;
    g.disk_min_free_gb = 2.5;
    g.dont_verify_images = true;
    g.hangup_if_dialed = true;
    g.idle_time_to_run = 5;
    g.leave_apps_in_memory = true;
    g.max_bytes_sec_down = 250000;
    g.max_bytes_sec_up = 125000;
    // Must not be 0, as the writer leaves max_cpus out in that case.
    g.max_cpus = 4;
    g.max_ncpus_pct = 50;
    g.net_times.start_hour = 1;
    g.net_times.end_hour = 7;
    g.net_times.week.set(3, 2, 4);
    g.net_times.week.set(6, 0.5, 23.75);
    g.network_wifi_only = true;
    // Kept as a fraction but written as a percentage: 0.25 goes out as 25 and is divided by 100 on
    // reading. Quarters survive this exactly.
    g.ram_max_used_busy_pct = 0.25;
    g.ram_max_used_idle_pct = 0.75;
    g.run_gpu_if_user_active = true;
    g.run_if_user_active = true;
    g.run_on_batteries = true;
    g.suspend_cpu_usage = 50;
    g.suspend_if_no_recent_input = 10;
    g.vm_max_used_pct = 0.5;
    g.work_buf_additional_days = 1.5;
    g.work_buf_min_days = 0.25;
    set_text(g.source_project, "https://project.example/");
}

inline void fill_app_init_data(APP_INIT_DATA& ai) {
    // The old text is freed before clear(), while the record still surely points to it, so filling
    // a record again does not leak. The pointer must be null or come from malloc(); freeing null
    // does nothing.
    free(ai.project_preferences);
    ai.clear();
    ai.major_version = 7;
    ai.minor_version = 5;
    ai.release = 2;
    ai.app_version = 712;
    set_text(ai.app_name, "guestrun");
    set_text(ai.symstore, "http://symbols.example/");
    set_text(ai.acct_mgr_url, "https://manager.example/");
    // strdup() allocates with malloc(), which matches the free() at the top. Whoever holds the
    // record has to release this text in the end.
    ai.project_preferences = strdup(
        "<project_preferences>\n<color>blue</color>\n<max_jobs>2</max_jobs>\n"
        "</project_preferences>\n");
    ai.userid = 42;
    ai.teamid = 7;
    ai.hostid = 1234;
    set_text(ai.user_name, "Ann & Bob <lab>");
    set_text(ai.team_name, "Team \"Q\" & Co");
    set_text(ai.project_dir, "/var/lib/quern/projects/project.example");
    set_text(ai.quern_dir, "/var/lib/quern");
    set_text(ai.wu_name, "vm_job_123");
    set_text(ai.result_name, "vm_job_123_0");
    set_text(ai.authenticator, "f00dfeedcafe0123456789abcdef0123");
    ai.slot = 3;
    ai.client_pid = 4321;
    ai.user_total_credit = 123456.5;
    ai.user_expavg_credit = 321.25;
    ai.host_total_credit = 65432.75;
    ai.host_expavg_credit = 12.5;
    ai.resource_share_fraction = 0.25;
    // The nested records are filled after clear(), which would otherwise be free to undo them.
    fill_host_info(ai.host_info);
    fill_proxy_info(ai.proxy_info);
    fill_global_prefs(ai.global_prefs);
    ai.starting_elapsed_time = 120.5;
    ai.using_sandbox = true;
    ai.vm_extensions_disabled = true;
    ai.rsc_fpops_est = 3600000000000.0;
    ai.rsc_fpops_bound = 36000000000000.0;
    ai.rsc_memory_bound = 2147483648.0;
    ai.rsc_disk_bound = 10737418240.0;
    ai.computation_deadline = 1700600000;
    // Eighths are exact in binary and print in full with six decimals, so the comparison after a
    // round trip can be exact.
    ai.fraction_done_start = 0.125;
    ai.fraction_done_end = 0.875;
    set_text(ai.gpu_type, "NVIDIA");
    ai.gpu_device_num = 1;
    ai.gpu_opencl_dev_index = 0;
    ai.gpu_usage = 0.5;
    ai.ncpus = 2;
    ai.vbox_window = true;
    ai.checkpoint_period = 600;
    ai.shm_key = -1;
    ai.wu_cpu_time = 33.5;
}

}  // namespace init_data_fixtures

#endif
