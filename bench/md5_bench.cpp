// MD5 throughput: md5_block beside OpenSSL's EVP MD5 on the same 256 MiB
// buffer, and md5_file beside the system's md5sum on the same page-cached
// 256 MiB file (md5sum is started with posix_spawn; its process start-up,
// about a millisecond, is part of its figure).
//
// Goals: md5_block >= 0.85 of EVP MD5; md5_file >= 0.95 of md5sum.
// Run: md5_bench --benchmark_min_time=2s (or =2 on older versions)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "lib/md5_file.h"

extern char** environ;

namespace {

constexpr size_t SIZE = 256u << 20;

const std::vector<unsigned char>& buffer() {
    static std::vector<unsigned char> buf = [] {
        std::vector<unsigned char> b(SIZE);
        std::mt19937_64 rng(42);
        for (size_t i = 0; i < SIZE; i += 8) {
            uint64_t v = rng();
            memcpy(&b[i], &v, 8);
        }
        return b;
    }();
    return buf;
}

// The 256 MiB file, written once and read once so it sits in the page
// cache; removed at exit. The path lives in a plain array because the exit
// handler runs after function-local strings have been destroyed.
char data_path[4096];

void remove_data_file() {
    unlink(data_path);
}

const char* data_file() {
    if (data_path[0]) return data_path;
    const char* tmp = getenv("TMPDIR");
    snprintf(data_path, sizeof(data_path), "%s/md5_bench.%d", tmp ? tmp : "/tmp", static_cast<int>(getpid()));
    atexit(remove_data_file);
    FILE* f = fopen(data_path, "wb");
    if (!f || fwrite(buffer().data(), 1, SIZE, f) != SIZE) abort();
    fclose(f);
    char out[MD5_HEX_SIZE];
    double n;
    md5_file(data_path, out, n, false);
    return data_path;
}

void BM_md5_block(benchmark::State& state) {
    const auto& buf = buffer();
    char out[MD5_HEX_SIZE];
    for (auto _ : state) {
        md5_block(buf.data(), static_cast<int>(buf.size()), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIZE));
}
BENCHMARK(BM_md5_block)->Unit(benchmark::kMillisecond);

void BM_openssl_evp_md5(benchmark::State& state) {
    const auto& buf = buffer();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        EVP_DigestUpdate(ctx, buf.data(), buf.size());
        EVP_DigestFinal_ex(ctx, digest, &len);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIZE));
}
BENCHMARK(BM_openssl_evp_md5)->Unit(benchmark::kMillisecond);

void BM_md5_file(benchmark::State& state) {
    const char* path = data_file();
    char out[MD5_HEX_SIZE];
    double nbytes;
    for (auto _ : state) {
        if (md5_file(path, out, nbytes, false)) {
            state.SkipWithError("md5_file failed");
            return;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIZE));
}
BENCHMARK(BM_md5_file)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_md5sum_process(benchmark::State& state) {
    const char* path = data_file();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("md5sum"), const_cast<char*>(path), nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, "md5sum", &actions, nullptr, argv, environ)) {
            state.SkipWithError("cannot run md5sum");
            break;
        }
        int status;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status)) {
            state.SkipWithError("md5sum failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIZE));
}
BENCHMARK(BM_md5sum_process)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
