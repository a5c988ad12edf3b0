// Offline map video and batch throughput on this machine's cores.
// Video: audio seconds per wall second for a 10-second 48 kHz recording
// (aim: at least 20x real time). Batch: files per second for 2-second files.
// Both write into the logs folder beside the benchmark (removed afterwards
// is not needed: the names are fresh each run).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "diag/log.h"
#include "offline/offline_batch.h"
#include "offline/offline_video.h"
#include "sim/burst_recording.h"

namespace {

std::string MakeRecording(const std::string& name, double seconds, int column) {
  BurstRecordingSpec spec;
  spec.seconds = seconds;
  spec.burstAt = 0.1;
  spec.burstLength = seconds - 0.2;
  spec.direction = CellDirection(column, 15);
  const std::string path = "/tmp/tavrisk_bench_" + name + ".raw";
  WriteRawRecording(path, MakeBurstRecording(spec));
  return path;
}

void BM_OfflineVideo(benchmark::State& state) {
  LogOpen();
  const double seconds = 10.0;
  const std::string path = MakeRecording("video", seconds, 20);
  for (auto _ : state) {
    if (RunOfflineVideo(path, OfflineSettings(), "") != 0) state.SkipWithError("video failed");
  }
  state.counters["audio_s_per_wall_s"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  std::remove(path.c_str());
}
BENCHMARK(BM_OfflineVideo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_OfflineBatch(benchmark::State& state) {
  LogOpen();
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i) files.push_back(MakeRecording("batch" + std::to_string(i), 2.0, 5 + 4 * i));
  for (auto _ : state) {
    if (RunOfflineBatch(files, OfflineSettings()) != 0) state.SkipWithError("batch failed");
  }
  state.counters["files_per_s"] = benchmark::Counter(
      static_cast<double>(files.size() * state.iterations()), benchmark::Counter::kIsRate);
  for (const std::string& f : files) std::remove(f.c_str());
}
BENCHMARK(BM_OfflineBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
