// Offline input throughput: both passes over a 1 GB recording (find the
// loudest frame, read its block) against `cat FILE > /dev/null` on the same
// file in the same run, the file in the page cache. Aim: within 2x of cat.
// The file is made once in the temporary folder and removed at the end.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "offline/offline_analysis.h"

namespace {

constexpr std::int64_t kFileBytes = 1024LL * 1024 * 1024;

char RemoveAtExit[512];

const std::string& RecordingPath() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string p = std::string(tmp != nullptr ? tmp : "/tmp") + "/tavrisk_offline_bench.raw";
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) return std::string();
    // Noise at about -30 dBFS with a few samples beyond full scale, so the
    // scan's counts and comparisons all do work.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> chunk(1 << 20);
    for (float& v : chunk) v = noise(random);
    chunk[12345] = 1.5f;
    for (std::int64_t done = 0; done < kFileBytes; done += chunk.size() * sizeof(float)) {
      std::fwrite(chunk.data(), sizeof(float), chunk.size(), f);
    }
    std::fclose(f);
    std::snprintf(RemoveAtExit, sizeof RemoveAtExit, "%s", p.c_str());
    std::atexit([] { std::remove(RemoveAtExit); });
    // Into the page cache before any measurement.
    std::system(("cat '" + p + "' > /dev/null").c_str());
    return p;
  }();
  return path;
}

double ChildCpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// On a shared machine the wall-clock figures wander with the load; the
// processor time of cat (child_cpu_ms, per run) compares with the CPU column
// of the offline read.
void BM_CatToDevNull(benchmark::State& state) {
  const std::string command = "cat '" + RecordingPath() + "' > /dev/null";
  const double before = ChildCpuSeconds();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.counters["child_cpu_ms"] = (ChildCpuSeconds() - before) * 1000.0 / state.iterations();
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OfflineTwoPassRead(benchmark::State& state) {
  OfflineBlock block;
  std::string problem;
  std::string warning;
  for (auto _ : state) {
    if (ReadOfflineBlock(RecordingPath(), ClipSide(), false, 0.0, block, problem, warning) != 0) {
      state.SkipWithError(problem.c_str());
    }
    benchmark::DoNotOptimize(block.samples.data());
  }
  state.counters["over_full_scale"] = static_cast<double>(block.scan.overFullScale);
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_OfflineTwoPassRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
