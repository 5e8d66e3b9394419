// parse_init_data_file against expat tokenizing the same init_data.xml.
//
// The file (about 20 KB) holds every nested record filled: three typed GPUs
// and generic ones up to the table's size, OpenCL properties, four OpenCL
// CPU platforms, day preferences, proxy credentials and a block of project
// preferences. Both sides open, read and close the file on every round; the
// two are interleaved in one benchmark (alternating which goes first) so
// they see the same machine state, and a second thread stays alive for the
// whole run so stdio takes its multi-threaded paths. The counters report
// microseconds per file for each side and their ratio (goal: at most 0.6).
#include <benchmark/benchmark.h>
#include <expat.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/app_init_data.h"
#include "tests/runtime/init_data_fixtures.h"

using namespace init_data_fixtures;

namespace {

std::string g_path;

void make_bench_record(APP_INIT_DATA& ai) {
    fill_app_init_data(ai);
    // All 8 table entries in use and a PCI location per NVIDIA device.
    ai.host_info.coprocs.nvidia.count = 4;
    for (int i = 0; i < 4; i++) ai.host_info.coprocs.nvidia.pci_infos[i].bus_id = i + 1;
    for (const char* type : {"gpu_a", "gpu_b", "gpu_c"}) {
        COPROC c;
        set_text(c.type, type);
        c.count = 1;
        ai.host_info.coprocs.add(c);
    }
    // Extension lists as long as current drivers report them.
    const char* extensions =
        "cl_khr_global_int32_base_atomics cl_khr_global_int32_extended_atomics "
        "cl_khr_local_int32_base_atomics cl_khr_local_int32_extended_atomics "
        "cl_khr_fp64 cl_khr_3d_image_writes cl_khr_byte_addressable_store cl_khr_icd "
        "cl_khr_gl_sharing cl_nv_compiler_options cl_nv_device_attribute_query "
        "cl_nv_pragma_unroll cl_nv_copy_opts cl_nv_create_buffer cl_khr_int64_base_atomics "
        "cl_khr_int64_extended_atomics cl_khr_device_uuid cl_khr_pci_bus_info "
        "cl_khr_external_semaphore cl_khr_external_memory cl_khr_external_semaphore_opaque_fd "
        "cl_khr_external_memory_opaque_fd cl_khr_subgroups cl_khr_il_program";
    HOST_INFO& h = ai.host_info;
    set_text(h.coprocs.nvidia.opencl_prop.extensions, extensions);
    set_text(h.coprocs.ati.opencl_prop.extensions, extensions);
    set_text(h.coprocs.intel_gpu.opencl_prop.extensions, extensions);
    for (auto& cpu : h.opencl_cpu_prop) set_text(cpu.opencl_prop.extensions, extensions);

    std::string prefs = "<project_preferences>\n";
    for (int i = 0; i < 20; i++) {
        prefs += "<option_" + std::to_string(i) + ">value " + std::to_string(i * 37) + "</option_" + std::to_string(i) +
                 ">\n";
    }
    prefs += "</project_preferences>\n";
    free(ai.project_preferences);
    ai.project_preferences = strdup(prefs.c_str());
}

bool write_bench_file(std::string& dir) {
    char tmpl[] = "/tmp/init_data_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    g_path = dir + "/init_data.xml";
    FILE* f = fopen(g_path.c_str(), "w");
    if (!f) return false;
    APP_INIT_DATA ai;
    make_bench_record(ai);
    write_init_data_file(f, ai);
    fclose(f);
    return true;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int parse_ours(APP_INIT_DATA& ai) {
    FILE* f = fopen(g_path.c_str(), "r");
    if (!f) return -1;
    int rc = parse_init_data_file(f, ai);
    fclose(f);
    return rc;
}

struct ExpatCounts {
    long elements = 0;
    long text_bytes = 0;
};

void XMLCALL on_start(void* data, const XML_Char*, const XML_Char**) {
    static_cast<ExpatCounts*>(data)->elements++;
}
void XMLCALL on_end(void*, const XML_Char*) {}
void XMLCALL on_text(void* data, const XML_Char*, int len) {
    static_cast<ExpatCounts*>(data)->text_bytes += len;
}

// Tokenizes the file with expat, reading it the way a stdio reader would.
bool parse_expat(ExpatCounts& counts) {
    FILE* f = fopen(g_path.c_str(), "r");
    if (!f) return false;
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &counts);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_text);
    bool ok = true;
    char buf[8192];
    for (;;) {
        size_t n = fread(buf, 1, sizeof(buf), f);
        bool last = n < sizeof(buf);
        if (XML_Parse(p, buf, static_cast<int>(n), last) == XML_STATUS_ERROR) {
            ok = false;
            break;
        }
        if (last) break;
    }
    XML_ParserFree(p);
    fclose(f);
    return ok;
}

void BM_InitDataVsExpat(benchmark::State& state) {
    APP_INIT_DATA ai;
    ExpatCounts counts;
    double ours = 0, expat = 0;
    long n = 0;
    for (auto _ : state) {
        for (int side = 0; side < 2; side++) {
            bool ours_now = (side == 0) == (n % 2 == 0);
            auto t0 = std::chrono::steady_clock::now();
            if (ours_now) {
                if (parse_ours(ai) != 0) state.SkipWithError("parse_init_data_file failed");
                benchmark::DoNotOptimize(ai.slot);
                ours += seconds_since(t0);
            } else {
                if (!parse_expat(counts)) state.SkipWithError("expat failed");
                benchmark::DoNotOptimize(counts.elements);
                expat += seconds_since(t0);
            }
        }
        n++;
    }
    if (n == 0) return;
    state.counters["ours_us"] = ours / n * 1e6;
    state.counters["expat_us"] = expat / n * 1e6;
    state.counters["ratio"] = expat > 0 ? ours / expat : 0;
    FILE* f = fopen(g_path.c_str(), "r");
    if (f) {
        fseek(f, 0, SEEK_END);
        state.counters["file_bytes"] = static_cast<double>(ftell(f));
        fclose(f);
    }
}
BENCHMARK(BM_InitDataVsExpat)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    if (!write_bench_file(dir)) {
        fprintf(stderr, "init_data_bench: cannot write the benchmark file\n");
        return 1;
    }
    // A second thread, alive and idle for the whole run.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread idle([&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
    });

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_one();
    idle.join();
    unlink(g_path.c_str());
    rmdir(dir.c_str());
    return 0;
}
