// XML_PARSER over a 20 KB document shaped like a full init_data.xml (host
// description with coprocessors and OpenCL properties, global preferences
// with day preferences, proxy, project preferences), opened from a file on
// every iteration, beside its peer and its floor on the same file:
//
//   BM_XmlParser      the pull parser with a reader that takes every leaf
//                     value with its typed operation, as the record readers do
//   BM_Expat          expat tokenizing the file (element and text callbacks)
//   BM_GetcUnlocked   reading the file byte by byte with getc_unlocked
//   BM_LockedFgetc    the same with locked fgetc, for reference
//
// A second thread stays alive for the whole run, as in the supervisor: stdio
// then takes its stream lock on every locked call. The goal is at most half
// of expat's time per file.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <unistd.h>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "lib/miofile.h"
#include "lib/xml_parser.h"

namespace {

// ---- The document

std::string leaf(const char* indent, const char* name, const std::string& value) {
    // The value goes in as it stands, so callers must pass text that is already escaped for XML.
    // An empty value still gives an opening and a closing tag with nothing between them.
    return std::string(indent) + "<" + name + ">" + value + "</" + name + ">\n";
}

// Builds one OpenCL block of 17 leaves. The caller picks the enclosing tag, because the same block
// serves coprocessors (coproc_opencl) and CPU platforms (opencl_cpu_info). Neither tag is in the
// leaves table, so the reader goes on into the children.
std::string opencl_props(const char* tag, const char* name, int units) {
    const char* in = "      ";
    std::string s = std::string("   <") + tag + ">\n";
    s += leaf(in, "name", name);
    s += leaf(in, "vendor", "Vendor &amp; Co. Corporation");
    s += leaf(in, "vendor_id", "4318");
    s += leaf(in, "available", "1");
    s += leaf(in, "half_fp_config", "0");
    s += leaf(in, "single_fp_config", "191");
    s += leaf(in, "double_fp_config", "63");
    s += leaf(in, "endian_little", "1");
    s += leaf(in, "execution_capabilities", "1");
    s += leaf(in, "extensions",
              "cl_khr_global_int32_base_atomics cl_khr_global_int32_extended_atomics "
              "cl_khr_local_int32_base_atomics cl_khr_local_int32_extended_atomics cl_khr_fp64 "
              "cl_khr_byte_addressable_store cl_khr_icd cl_khr_gl_sharing cl_nv_compiler_options "
              "cl_nv_device_attribute_query cl_nv_pragma_unroll cl_khr_gl_event");
    s += leaf(in, "global_mem_size", "8589934592");
    s += leaf(in, "local_mem_size", "49152");
    s += leaf(in, "max_clock_frequency", "1733");
    s += leaf(in, "max_compute_units", std::to_string(units));
    s += leaf(in, "opencl_platform_version", "OpenCL 1.2 CUDA 10.1.0");
    s += leaf(in, "opencl_device_version", "OpenCL 1.2 CUDA (418.39)");
    s += leaf(in, "opencl_driver_version", "418.39");
    s += std::string("   </") + tag + ">\n";
    return s;
}

// Builds one coprocessor record: 12 leaves of its own, the 17 of its OpenCL block and 3 of the PCI
// block, 32 in all. The fields are the same for every vendor and only the tag, name and units
// differ. Units is written twice, so 20 appears both as multiProcessorCount and as
// max_compute_units.
std::string coproc(const char* tag, const char* name, int units) {
    const char* in = "   ";
    std::string s = std::string("<") + tag + ">\n";
    s += leaf(in, "count", "1");
    s += leaf(in, "name", name);
    s += leaf(in, "available_ram", "8589934592.000000");
    s += leaf(in, "have_opencl", "1");
    s += leaf(in, "peak_flops", "8872000000000.000000");
    s += leaf(in, "totalGlobalMem", "8589934592.000000");
    s += leaf(in, "maxThreadsDim", "1024 1024 64");
    s += leaf(in, "maxGridSize", "2147483647 65535 65535");
    s += leaf(in, "clockRate", "1733500");
    s += leaf(in, "major", "6");
    s += leaf(in, "minor", "1");
    s += leaf(in, "multiProcessorCount", std::to_string(units));
    s += opencl_props("coproc_opencl", name, units);
    s += "<pci_info>\n" + leaf(in, "bus_id", "1") + leaf(in, "device_id", "0") + leaf(in, "domain_id", "0") +
         "</pci_info>\n";
    s += std::string("</") + tag + ">\n";
    return s;
}

// Puts the whole document together in memory; Setup writes it out once. A leaf added here counts
// towards the reader's values only if the leaves table has its name too. Otherwise it is passed
// over without an error.
std::string init_data_document() {
    std::string s = "<app_init_data>\n";
    const struct {
        const char* name;
        const char* value;
    } top[] = {
        {"major_version", "7"},
        {"minor_version", "16"},
        {"release", "11"},
        {"app_version", "701"},
        {"userid", "12345"},
        {"teamid", "0"},
        {"hostid", "987654"},
        {"app_name", "guestrun_job"},
        {"user_name", "Ann &amp;amp; Bob"},
        {"team_name", "Volunteers &amp; Friends"},
        {"project_dir", "/Library/Application Support/QUERN Data/projects/quern.example.org_project"},
        {"quern_dir", "/Library/Application Support/QUERN Data"},
        {"authenticator", "0123456789abcdef0123456789abcdef"},
        {"wu_name", "job_2026_12_22_0001"},
        {"result_name", "job_2026_12_22_0001_0"},
        {"shm_key", "0"},
        {"slot", "3"},
        {"client_pid", "4242"},
        {"wu_cpu_time", "0.000000"},
        {"starting_elapsed_time", "1234.500000"},
        {"using_sandbox", "1"},
        {"vm_extensions_disabled", "0"},
        {"user_total_credit", "123456.789000"},
        {"user_expavg_credit", "12.500000"},
        {"host_total_credit", "4567.000000"},
        {"host_expavg_credit", "3.250000"},
        {"resource_share_fraction", "1.000000"},
        {"checkpoint_period", "600.000000"},
        {"fraction_done_start", "0.000000"},
        {"fraction_done_end", "1.000000"},
        {"gpu_type", ""},
        {"gpu_device_num", "-1"},
        {"gpu_opencl_dev_index", "-1"},
        {"gpu_usage", "0.000000"},
        {"ncpus", "2.000000"},
        {"rsc_fpops_est", "36000000000000.000000"},
        {"rsc_fpops_bound", "3600000000000000.000000"},
        {"rsc_memory_bound", "2147483648.000000"},
        {"rsc_disk_bound", "20000000000.000000"},
        {"computation_deadline", "1767000000.000000"},
        {"vbox_window", "0"},
    };
    // These leaves sit directly under the root. The user name is escaped twice on purpose of the
    // data: one round of XML decoding still leaves an entity in it.
    for (const auto& t : top) s += leaf("", t.name, t.value);

    s += "<project_preferences>\n";
    // The tags option_0 to option_15 are not in the leaves table. Both their opening and closing
    // tags miss in find_leaf, so they cost the reader time but add nothing to its count.
    for (int i = 0; i < 16; ++i)
        s += leaf("  ", ("option_" + std::to_string(i)).c_str(), "value number " + std::to_string(i));
    s += "</project_preferences>\n";

    const char* in = "    ";
    s += "<host_info>\n";
    s += leaf(in, "timezone", "3600") + leaf(in, "domain_name", "volunteer-pc.example.net") +
         leaf(in, "ip_addr", "192.168.1.20") + leaf(in, "host_cpid", "3f1c2a9be07d4c55a1f0e6b2d9c84711") +
         leaf(in, "p_ncpus", "8") + leaf(in, "p_vendor", "GenuineIntel") +
         leaf(in, "p_model", "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz [Family 6 Model 158 Stepping 10]") +
         leaf(in, "p_features",
              "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 clflush dts acpi mmx "
              "fxsr sse sse2 ss ht tm pbe syscall nx pdpe1gb rdtscp lm constant_tsc arch_perfmon pebs bts "
              "rep_good nopl xtopology nonstop_tsc cpuid aperfmperf pni pclmulqdq dtes64 monitor ds_cpl vmx "
              "est tm2 ssse3 sdbg fma cx16 xtpr pdcm pcid sse4_1 sse4_2 x2apic movbe popcnt aes xsave avx "
              "f16c rdrand lahf_lm abm 3dnowprefetch cpuid_fault epb invpcid_single pti ssbd ibrs ibpb") +
         leaf(in, "p_fpops", "4523190012.500000") + leaf(in, "p_iops", "17230019000.250000") +
         leaf(in, "p_membw", "1000000000.000000") + leaf(in, "p_calculated", "1766400000.000000") +
         leaf(in, "p_vm_extensions_disabled", "0") + leaf(in, "m_nbytes", "17179869184.000000") +
         leaf(in, "m_cache", "262144.000000") + leaf(in, "m_swap", "2147483648.000000") +
         leaf(in, "d_total", "499963174912.000000") + leaf(in, "d_free", "201326592000.000000") +
         leaf(in, "os_name", "Darwin") + leaf(in, "os_version", "10.6.8") + leaf(in, "virtualbox_version", "5.2.44");
    // Four coprocessors, with the two coproc_cuda records apart from each other. Together with the
    // four CPU platforms below they bring eight OpenCL blocks, or 136 leaves, which makes this the
    // bulk of the document.
    s += "    <coprocs>\n";
    s += coproc("coproc_cuda", "GeForce GTX 1080", 20);
    s += coproc("coproc_ati", "Radeon RX 580 Series", 36);
    s += coproc("coproc_intel_gpu", "Intel(R) UHD Graphics 630", 24);
    s += coproc("coproc_cuda", "GeForce GTX 1060 6GB", 10);
    s += "    </coprocs>\n";
    for (int i = 0; i < 4; ++i) {
        s += "<opencl_cpu_prop>\n   <platform_vendor>Apple</platform_vendor>\n";
        s += opencl_props("opencl_cpu_info", "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", 12);
        s += "</opencl_cpu_prop>\n";
    }
    s += "</host_info>\n";

    // The one self-closing element of the document. It is what exercises the slash handling in
    // find_leaf; expat reports it as a start and an end like any other element.
    s += "<proxy_info>\n    <use_http_proxy/>\n";
    // The user name and password hold escaped characters, which expat decodes before its text
    // callback, so its text count is of decoded bytes. The two empty socks5 values and the empty
    // server name cover leaves without text.
    s += leaf(in, "socks_server_name", "") + leaf(in, "socks_server_port", "1080") +
         leaf(in, "http_server_name", "proxy.example.net") + leaf(in, "http_server_port", "3128") +
         leaf(in, "socks5_user_name", "") + leaf(in, "socks5_user_passwd", "") +
         leaf(in, "http_user_name", "j&amp;doe") + leaf(in, "http_user_passwd", "s&lt;cr&gt;t") +
         leaf(in, "no_proxy", "localhost,.local");
    s += "</proxy_info>\n";

    const char* p = "   ";
    s += "<global_preferences>\n";
    const struct {
        const char* name;
        const char* value;
    } prefs[] = {
        {"source_project", "http://quern.example.org/project/"},
        {"mod_time", "1766300000.000000"},
        {"battery_charge_min_pct", "90.000000"},
        {"battery_max_temperature", "40.000000"},
        {"run_on_batteries", "0"},
        {"run_if_user_active", "1"},
        {"run_gpu_if_user_active", "0"},
        {"suspend_if_no_recent_input", "0.000000"},
        {"suspend_cpu_usage", "25.000000"},
        {"start_hour", "0.000000"},
        {"end_hour", "0.000000"},
        {"net_start_hour", "0.000000"},
        {"net_end_hour", "0.000000"},
        {"leave_apps_in_memory", "0"},
        {"confirm_before_connecting", "1"},
        {"hangup_if_dialed", "0"},
        {"dont_verify_images", "0"},
        {"work_buf_min_days", "0.100000"},
        {"work_buf_additional_days", "0.500000"},
        {"max_ncpus_pct", "100.000000"},
        {"cpu_scheduling_period_minutes", "60.000000"},
        {"disk_interval", "60.000000"},
        {"disk_max_used_gb", "100.000000"},
        {"disk_max_used_pct", "90.000000"},
        {"disk_min_free_gb", "0.100000"},
        {"vm_max_used_pct", "75.000000"},
        {"ram_max_used_busy_pct", "50.000000"},
        {"ram_max_used_idle_pct", "90.000000"},
        {"idle_time_to_run", "3.000000"},
        {"max_bytes_sec_up", "50000.000000"},
        {"max_bytes_sec_down", "100000.000000"},
        {"cpu_usage_limit", "50.000000"},
        {"daily_xfer_limit_mb", "1024.000000"},
        {"daily_xfer_period_days", "7"},
        {"override_file_present", "0"},
        {"network_wifi_only", "0"},
        {"max_cpus", "4"},
    };
    for (const auto& t : prefs) s += leaf(p, t.name, t.value);
    // Seven records of five leaves each. The hour tags also occur directly under
    // global_preferences; a single table entry serves both places, because find_leaf looks at the
    // tag alone and not at its parent.
    for (int day = 0; day < 7; ++day) {
        s += "   <day_prefs>\n";
        s += leaf("      ", "day_of_week", std::to_string(day));
        s += leaf("      ", "start_hour", "8.00") + leaf("      ", "end_hour", "17.00");
        s += leaf("      ", "net_start_hour", "1.00") + leaf("      ", "net_end_hour", "5.00");
        s += "   </day_prefs>\n";
    }
    s += "</global_preferences>\n";
    s += "</app_init_data>\n";
    return s;
}

// ---- The reader

enum Kind { INT, DOUBLE, ULONGLONG, STR, BOOL };

// Ties a tag to the typed call that read_document makes for it. The names point at string
// literals, so sorting the table moves only these small records and the pointers stay valid.
struct Leaf {
    const char* name;
    // Chosen per tag, not by how the value looks: available and have_opencl both hold "1" in the
    // document, yet the first is taken as INT and the second as BOOL.
    Kind kind;
};

// Every leaf of the document with the operation its reader takes it with;
// sorted by name once, before the first lookup.
Leaf leaves[] = {
    {"app_name", STR},
    {"app_version", INT},
    {"authenticator", STR},
    {"available", INT},
    {"available_ram", DOUBLE},
    {"battery_charge_min_pct", DOUBLE},
    {"battery_max_temperature", DOUBLE},
    {"bus_id", INT},
    {"checkpoint_period", DOUBLE},
    {"client_pid", INT},
    {"clockRate", INT},
    {"computation_deadline", DOUBLE},
    {"confirm_before_connecting", BOOL},
    {"count", INT},
    {"cpu_scheduling_period_minutes", DOUBLE},
    {"cpu_usage_limit", DOUBLE},
    {"d_free", DOUBLE},
    {"d_total", DOUBLE},
    {"daily_xfer_limit_mb", DOUBLE},
    {"daily_xfer_period_days", INT},
    {"day_of_week", INT},
    {"device_id", INT},
    {"disk_interval", DOUBLE},
    {"disk_max_used_gb", DOUBLE},
    {"disk_max_used_pct", DOUBLE},
    {"disk_min_free_gb", DOUBLE},
    {"domain_id", INT},
    {"domain_name", STR},
    {"dont_verify_images", BOOL},
    {"double_fp_config", ULONGLONG},
    {"end_hour", DOUBLE},
    {"endian_little", INT},
    {"execution_capabilities", ULONGLONG},
    {"extensions", STR},
    {"fraction_done_end", DOUBLE},
    {"fraction_done_start", DOUBLE},
    {"global_mem_size", ULONGLONG},
    {"gpu_device_num", INT},
    {"gpu_opencl_dev_index", INT},
    {"gpu_type", STR},
    {"gpu_usage", DOUBLE},
    {"half_fp_config", ULONGLONG},
    {"hangup_if_dialed", BOOL},
    {"have_opencl", BOOL},
    {"host_cpid", STR},
    {"host_expavg_credit", DOUBLE},
    {"host_total_credit", DOUBLE},
    {"hostid", INT},
    {"http_server_name", STR},
    {"http_server_port", INT},
    {"http_user_name", STR},
    {"http_user_passwd", STR},
    {"idle_time_to_run", DOUBLE},
    {"ip_addr", STR},
    {"leave_apps_in_memory", BOOL},
    {"local_mem_size", ULONGLONG},
    {"m_cache", DOUBLE},
    {"m_nbytes", DOUBLE},
    {"m_swap", DOUBLE},
    {"major", INT},
    {"major_version", INT},
    {"maxGridSize", STR},
    {"maxThreadsDim", STR},
    {"max_bytes_sec_down", DOUBLE},
    {"max_bytes_sec_up", DOUBLE},
    {"max_clock_frequency", INT},
    {"max_compute_units", INT},
    {"max_cpus", INT},
    {"max_ncpus_pct", DOUBLE},
    {"minor", INT},
    {"minor_version", INT},
    {"mod_time", DOUBLE},
    {"multiProcessorCount", INT},
    {"name", STR},
    {"ncpus", DOUBLE},
    {"net_end_hour", DOUBLE},
    {"net_start_hour", DOUBLE},
    {"network_wifi_only", BOOL},
    {"no_proxy", STR},
    {"opencl_device_version", STR},
    {"opencl_driver_version", STR},
    {"opencl_platform_version", STR},
    {"os_name", STR},
    {"os_version", STR},
    {"override_file_present", BOOL},
    {"p_calculated", DOUBLE},
    {"p_features", STR},
    {"p_fpops", DOUBLE},
    {"p_iops", DOUBLE},
    {"p_membw", DOUBLE},
    {"p_model", STR},
    {"p_ncpus", INT},
    {"p_vendor", STR},
    {"p_vm_extensions_disabled", BOOL},
    {"peak_flops", DOUBLE},
    {"platform_vendor", STR},
    {"ram_max_used_busy_pct", DOUBLE},
    {"ram_max_used_idle_pct", DOUBLE},
    {"release", INT},
    {"resource_share_fraction", DOUBLE},
    {"result_name", STR},
    {"rsc_disk_bound", DOUBLE},
    {"rsc_fpops_bound", DOUBLE},
    {"rsc_fpops_est", DOUBLE},
    {"rsc_memory_bound", DOUBLE},
    {"run_gpu_if_user_active", BOOL},
    {"run_if_user_active", BOOL},
    {"run_on_batteries", BOOL},
    {"shm_key", INT},
    {"single_fp_config", ULONGLONG},
    {"slot", INT},
    {"socks5_user_name", STR},
    {"socks5_user_passwd", STR},
    {"socks_server_name", STR},
    {"socks_server_port", INT},
    {"source_project", STR},
    {"starting_elapsed_time", DOUBLE},
    {"start_hour", DOUBLE},
    {"suspend_cpu_usage", DOUBLE},
    {"suspend_if_no_recent_input", DOUBLE},
    {"team_name", STR},
    {"teamid", INT},
    {"timezone", INT},
    {"totalGlobalMem", DOUBLE},
    {"use_http_proxy", BOOL},
    {"user_expavg_credit", DOUBLE},
    {"user_name", STR},
    {"user_total_credit", DOUBLE},
    {"userid", INT},
    {"using_sandbox", BOOL},
    {"vbox_window", BOOL},
    {"vendor", STR},
    {"vendor_id", ULONGLONG},
    {"virtualbox_version", STR},
    {"vm_extensions_disabled", BOOL},
    {"vm_max_used_pct", DOUBLE},
    {"work_buf_additional_days", DOUBLE},
    {"work_buf_min_days", DOUBLE},
    {"wu_cpu_time", DOUBLE},
    {"wu_name", STR},
};

// Binary search in the leaves table, which must already be in strcmp order. Returns nullptr for a
// tag that is not a leaf, which takes in containers, closing tags (no entry starts with a slash)
// and tags too long for the buffer.
const Leaf* find_leaf(const char* tag) {
    // A self-closing tag ("use_http_proxy/") is looked up without its slash.
    char name[256];
    size_t n = strlen(tag);
    // A tag of 255 characters still fits with its terminator; one of 256 is treated as unknown.
    // This check is what keeps the copy of n + 1 bytes below within the buffer.
    if (n >= sizeof(name)) return nullptr;
    memcpy(name, tag, n + 1);
    // The test of n comes first because an empty tag has no last character to look at.
    if (n && name[n - 1] == '/') name[n - 1] = 0;
    // lower_bound passes the table entry first and the key second, hence the two different
    // parameter types. The order must be the one Setup sorts by, or the search would miss entries
    // that are there.
    auto less = [](const Leaf& l, const char* s) { return strcmp(l.name, s) < 0; };
    const Leaf* end = leaves + sizeof(leaves) / sizeof(leaves[0]);
    // The table itself is not const, since Setup sorts it in place. The cast gives both ends of
    // the range the same type, which the template needs.
    const Leaf* l = std::lower_bound(static_cast<const Leaf*>(leaves), end, name, less);
    // lower_bound gives the first entry not less than the key, which need not be equal. For
    // "coprocs" it stops at "count", and the comparison turns that into nullptr. A key beyond the
    // last entry gives end, which must be ruled out before the name is read.
    return (l != end && !strcmp(l->name, name)) ? l : nullptr;
}

// Reads the whole document; returns the number of values taken, or -1 when
// the document is not complete.
int read_document(FILE* f) {
    // The stream remains the caller's: this function never closes it, and both callers do so after
    // it returns.
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("app_init_data")) return -1;
    int values = 0;
    // Targets for the typed calls. Each leaf overwrites the one before it, as only the number of
    // successful calls is kept.
    int i;
    double d;
    unsigned long long u;
    bool b;
    // The longest string in the document, p_features, is under 600 characters, so it fits.
    char buf[1024];
    // A true result ends the loop, which leads to the -1 at the bottom. The successful way out is
    // the closing root tag inside the loop.
    while (!xp.next_item()) {
        // Text shows up here when its tag was not taken by a typed call, as with the value of an
        // option_N element.
        if (!xp.current_is_tag) continue;
        if (xp.tag_is("/app_init_data")) return values;
        const Leaf* l = find_leaf(xp.current_tag);
        if (!l) continue;  // containers: their children come as items
        bool ok = false;
        // The calls get the name from the table rather than the current tag, so a self-closing
        // element is passed without its slash.
        switch (l->kind) {
            case INT:
                ok = xp.parse_int(l->name, i);
                break;
            case DOUBLE:
                ok = xp.parse_double(l->name, d);
                break;
            case ULONGLONG:
                ok = xp.parse_ulonglong(l->name, u);
                break;
            case STR:
                ok = xp.parse_str(l->name, buf, sizeof(buf));
                break;
            case BOOL:
                ok = xp.parse_bool(l->name, b);
                break;
        }
        // Adds 1 for a value taken and 0 for a refused one; a refused leaf does not stop the
        // reading.
        values += ok;
    }
    // The items ran out before the closing root tag came, so a truncated file ends here even if
    // many values were taken.
    return -1;
}

// ---- The fixture: one file, one idle second thread

struct Setup {
    std::string path;
    // Length of the document in bytes; finish() multiplies it by the iterations to get the
    // throughput.
    size_t size = 0;
    // Number of values taken in the trial read of the constructor, shown later as a counter of
    // BM_XmlParser.
    int values = 0;
    std::mutex m;
    std::condition_variable cv;
    // Guarded by the mutex. The idle thread sleeps until this is true, and only the destructor
    // sets it.
    bool done = false;
    std::thread idle;

    // The order matters: the file must be written before the trial read, the table sorted before
    // the first lookup, and the second thread is already waiting when that read runs. Any failure
    // ends the program, so no benchmark is timed on a missing or broken document.
    Setup() {
        char tmpl[] = "/tmp/xml_parser_bench_XXXXXX";
        // mkstemp replaces the X characters in place, so the template has to be a writable array,
        // and the path is copied from it only afterwards.
        int fd = mkstemp(tmpl);
        if (fd < 0) {
            perror("mkstemp");
            exit(1);
        }
        path = tmpl;
        std::string doc = init_data_document();
        size = doc.size();
        // A short write counts as a failure too, because a cut-off document would lack its closing
        // root tag.
        if (write(fd, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size())) {
            perror("write");
            exit(1);
        }
        close(fd);
        // The table as written is not fully in strcmp order: starting_elapsed_time stands before
        // start_hour, while '_' (95) sorts before 'i' (105). Thanks to this sort, new entries may
        // be added anywhere.
        std::sort(std::begin(leaves), std::end(leaves),
                  [](const Leaf& a, const Leaf& b) { return strcmp(a.name, b.name) < 0; });
        idle = std::thread([this] {
            std::unique_lock<std::mutex> lock(m);
            // The wait gives up the mutex while it sleeps. The predicate covers spurious wake-ups,
            // and also the case that done was set before the thread got here.
            cv.wait(lock, [this] { return done; });
        });
        // A trial read outside any timing. It proves that the file can be opened and read to its
        // closing tag, which is why BM_XmlParser does not check the result again.
        FILE* f = fopen(path.c_str(), "r");
        values = f ? read_document(f) : -1;
        if (f) fclose(f);
        // Covers a file that does not open and an incomplete document (both -1), as well as a
        // complete one from which no value was taken (0).
        if (values <= 0) {
            fprintf(stderr, "the document does not parse\n");
            exit(1);
        }
    }
    // Stops the idle thread and removes the file. The join has to come before the members go away:
    // the thread uses the mutex and the condition variable, and destroying a std::thread that is
    // still joinable terminates the program.
    ~Setup() {
        {
            std::lock_guard<std::mutex> lock(m);
            done = true;
        }
        // Sent after the lock is released, so the woken thread can take the mutex at once.
        cv.notify_one();
        idle.join();
        unlink(path.c_str());
    }
};

// One fixture for the whole run, built on the first call and destroyed at normal program exit. All
// benchmarks therefore read the same file beside the same idle thread.
Setup& setup() {
    static Setup s;
    return s;
}

// Returns null after marking the benchmark as failed, and the caller must then leave its loop. The
// call sits inside the timed loops, so opening the file is part of each figure.
FILE* open_doc(benchmark::State& state) {
    FILE* f = fopen(setup().path.c_str(), "r");
    if (!f) state.SkipWithError("fopen failed");
    return f;
}

// Shared ending of all four benchmarks, which makes their bytes per second comparable. With a
// document of 20000 bytes, 1000 iterations count as 20000000 bytes.
void finish(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * setup().size);
    state.counters["doc_bytes"] = static_cast<double>(setup().size);
}

void BM_XmlParser(benchmark::State& state) {
    for (auto _ : state) {
        FILE* f = open_doc(state);
        if (!f) break;
        // Using the result keeps the compiler from discarding the reading as dead work.
        benchmark::DoNotOptimize(read_document(f));
        fclose(f);
    }
    // Taken from the trial read, not summed over the iterations, so it is the count for one
    // document.
    state.counters["values"] = setup().values;
    finish(state);
}

struct ExpatCount {
    int elements = 0;
    size_t text = 0;
};

// Counts elements and text without converting any value. A parser is created and freed for each
// file, since it handles one document at a time; that cost is timed along with opening and
// reading.
void BM_Expat(benchmark::State& state) {
    char block[8192];
    for (auto _ : state) {
        FILE* f = open_doc(state);
        if (!f) break;
        XML_Parser p = XML_ParserCreate(nullptr);
        // Starts from zero for every file. The parser keeps its address as user data, so it has to
        // live until the last XML_Parse call.
        ExpatCount count;
        XML_SetUserData(p, &count);
        // The lambdas capture nothing, so they convert to the plain function pointers expat takes;
        // the counter reaches them through the user data.
        XML_SetElementHandler(
            p, [](void* u, const XML_Char*, const XML_Char**) { static_cast<ExpatCount*>(u)->elements++; },
            [](void*, const XML_Char*) {});
        XML_SetCharacterDataHandler(
            p, [](void* u, const XML_Char*, int len) { static_cast<ExpatCount*>(u)->text += len; });
        for (;;) {
            size_t n = fread(block, 1, sizeof(block), f);
            // A short block marks the end. A file of 20000 bytes comes as 8192, 8192 and 3616. One
            // of exactly 16384 bytes needs a third, empty block with the last flag set, which
            // expat accepts as the end of the document.
            bool last = n < sizeof(block);
            if (XML_Parse(p, block, static_cast<int>(n), last) == XML_STATUS_ERROR) {
                state.SkipWithError("expat refused the document");
                // Leaves only the block loop, so the parser and the stream are still released
                // below.
                break;
            }
            if (last) break;
        }
        benchmark::DoNotOptimize(count.elements);
        XML_ParserFree(p);
        fclose(f);
    }
    finish(state);
}

// Touches every byte once without taking the stream lock, so it shows what a reader working byte
// by byte through stdio has to pay at the least.
void BM_GetcUnlocked(benchmark::State& state) {
    for (auto _ : state) {
        FILE* f = open_doc(state);
        if (!f) break;
        unsigned sum = 0;
        // An int, not a char, so that EOF stays distinct from a byte of value 255.
        int c;
        while ((c = getc_unlocked(f)) != EOF) sum += c;
        benchmark::DoNotOptimize(sum);
        fclose(f);
    }
    finish(state);
}

// The same loop with a lock taken and released for each byte; the gap to BM_GetcUnlocked is the
// price of that locking.
void BM_LockedFgetc(benchmark::State& state) {
    for (auto _ : state) {
        FILE* f = open_doc(state);
        if (!f) break;
        unsigned sum = 0;
        int c;
        while ((c = fgetc(f)) != EOF) sum += c;
        benchmark::DoNotOptimize(sum);
        fclose(f);
    }
    finish(state);
}

BENCHMARK(BM_XmlParser);
BENCHMARK(BM_Expat);
BENCHMARK(BM_GetcUnlocked);
BENCHMARK(BM_LockedFgetc);

}  // namespace

int main(int argc, char** argv) {
    setup();  // the file and the second thread exist before the first timing
    benchmark::Initialize(&argc, argv);
    // An unknown option ends the run before anything is timed. Returning from main still destroys
    // the fixture, so the thread is joined and the file removed.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
