// Wall time of one "VBoxManage -q showvminfo <vm> --machinereadable" of the
// stand-in, run through the shell with merged output as the application
// runs it. The application polls once a second per machine and the test
// suite makes thousands of calls; the goal is at most 5 ms (median).
//
// Two cases: a machine that is powered off, and one whose VM process runs
// (the answer then also checks that the process is alive).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

struct Sandbox {
    std::string root;
    std::string prefix;  // cd + environment + tool

    Sandbox() {
        char tmpl[] = "/tmp/showvminfo_bench_XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        root = tmpl;
        prefix = "cd '" + root + "' && VBOX_USER_HOME='" + root + "/home' '" QUERN_BIN_DIR "/VBoxManage' -q ";
        run("createvm --name bench --basefolder '" + root + "' --ostype Linux26_64 --register");
        run("modifyvm bench --cpus 2 --memory 1024 --nic1 nat --cableconnected1 on");
        run("storagectl bench --name 'Hard Disk Controller' --add ide --controller PIIX4");
        run("bandwidthctl bench add bench_net --type network --limit 1024G");
    }
    ~Sandbox() {
        run("controlvm bench poweroff");
        if (system(("rm -rf '" + root + "'").c_str()) != 0) fprintf(stderr, "cannot remove %s\n", root.c_str());
    }
    int run(const std::string& args) const { return system((prefix + args + " >/dev/null 2>&1").c_str()); }
    // One call the way the application makes it: through popen, reading
    // the merged output to its end.
    size_t showvminfo() const {
        FILE* p = popen((prefix + "showvminfo bench --machinereadable 2>&1").c_str(), "r");
        if (!p) return 0;
        char buf[4096];
        size_t total = 0, n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) total += n;
        pclose(p);
        return total;
    }
};

void BM_ShowVmInfoPoweredOff(benchmark::State& state) {
    Sandbox box;
    for (auto _ : state) benchmark::DoNotOptimize(box.showvminfo());
}
BENCHMARK(BM_ShowVmInfoPoweredOff)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ShowVmInfoRunning(benchmark::State& state) {
    Sandbox box;
    box.run("startvm bench --type headless");
    for (auto _ : state) benchmark::DoNotOptimize(box.showvminfo());
}
BENCHMARK(BM_ShowVmInfoRunning)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
