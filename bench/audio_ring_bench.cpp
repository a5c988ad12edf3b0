// The audio ring's two hot operations: the capture thread's AppendPacket and
// the main thread's CopyRange, for one 10 ms packet (480 frames at 48 kHz)
// and for one second (48,000 frames, the core of a clip's audio window).

#include <benchmark/benchmark.h>

#include <vector>

#include "audio/audio_ring.h"

namespace {

// Append packets of state.range(0) frames of `channels` floats; the ring
// wraps many times during a run, as it does in capture.
void AppendPacket(benchmark::State& state, int channels) {
  const uint32_t frames = static_cast<uint32_t>(state.range(0));
  AudioRing ring;
  std::vector<float> packet(static_cast<std::size_t>(frames) * channels, 0.25f);
  double time = 0.0;
  for (auto _ : state) {
    ring.AppendPacket(packet.data(), frames, channels, false, time);
    time += 0.01;
  }
  state.SetItemsProcessed(state.iterations() * frames);
  state.SetBytesProcessed(state.iterations() * frames * AudioRing::kChannels *
                          static_cast<int64_t>(sizeof(float)));
}

void BM_AppendPacket16(benchmark::State& state) { AppendPacket(state, 16); }
void BM_AppendPacket18(benchmark::State& state) { AppendPacket(state, 18); }

// Copy the newest state.range(0) frames, starting at a slot where the copy
// crosses the end of the storage.
void BM_CopyRange(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  AudioRing ring;
  std::vector<float> fill(static_cast<std::size_t>(1000) * AudioRing::kChannels, 0.5f);
  while (ring.TotalFrames() < AudioRing::kCapacityFrames + 30000) {
    ring.AppendPacket(fill.data(), 1000, AudioRing::kChannels, false, 0.0);
  }
  std::vector<float> out(static_cast<std::size_t>(count) * AudioRing::kChannels);
  const int64_t start = ring.TotalFrames() - count;
  for (auto _ : state) {
    bool ok = ring.CopyRange(start, count, out.data());
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * AudioRing::kChannels *
                          static_cast<int64_t>(sizeof(float)));
}

void BM_CopyLatest(benchmark::State& state) {
  AudioRing ring;
  std::vector<float> fill(static_cast<std::size_t>(1000) * AudioRing::kChannels, 0.5f);
  while (ring.TotalFrames() < AudioRing::kCapacityFrames + 1000) {
    ring.AppendPacket(fill.data(), 1000, AudioRing::kChannels, false, 0.0);
  }
  std::vector<float> out(static_cast<std::size_t>(AudioRing::kLatestFrames) * AudioRing::kChannels);
  for (auto _ : state) {
    bool ok = ring.CopyLatest(out.data());
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * AudioRing::kLatestFrames);
}

BENCHMARK(BM_AppendPacket16)->Arg(480)->Arg(48000);
BENCHMARK(BM_AppendPacket18)->Arg(480)->Arg(48000);
BENCHMARK(BM_CopyRange)->Arg(480)->Arg(48000)->Arg(52096);
BENCHMARK(BM_CopyLatest);

}  // namespace
