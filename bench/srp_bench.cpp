// Beamformer cost at 48 kHz: one block (Process) with each map method, the
// set-up (Init) for each
// band the operator can pick (key B rebuilds the beamformer between two turns
// of the live loop, so it must stay well under the 10 ms that would show as a
// stutter), and for
// comparison the straightforward steered-power loop over the full
// 1,200 x 392 x 16 steering table.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "imaging/srp.h"
#include "sim/tone_source.h"

namespace {

std::vector<float> Block() {
  const ToneSource source = MakeToneSource(5, 128, 300.0, 12000.0, 0.1);
  const Direction u = CellDirection(27, 9);
  std::vector<float> block(2048 * 16);
  for (int k = 0; k < 16; ++k) {
    for (int n = 0; n < 2048; ++n) {
      block[16 * n + k] = static_cast<float>(ToneSourceValue(source, n / 48000.0 - MicDelaySeconds(u, k)));
    }
  }
  return block;
}

void BM_SrpProcess(benchmark::State& state) {
  Srp srp;
  srp.Init(48000);
  std::vector<float> block = Block();
  for (auto _ : state) {
    benchmark::DoNotOptimize(srp.Process(block.data(), 0.6));
  }
}
BENCHMARK(BM_SrpProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same on one core: the work itself, without the wait for a second core
// that a busy machine may not give at once.
void BM_SrpProcessOneThread(benchmark::State& state) {
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  Srp srp;
  srp.Init(48000);
  std::vector<float> block = Block();
  for (auto _ : state) {
    benchmark::DoNotOptimize(srp.Process(block.data(), 0.6));
  }
  cv::setNumThreads(threads);
}
BENCHMARK(BM_SrpProcessOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each power kernel the processor has, on one core.
void BM_SrpProcessKernel(benchmark::State& state) {
  const SrpKernel kernel = static_cast<SrpKernel>(state.range(0));
  if (!SrpKernelSupported(kernel)) {
    state.SkipWithError("kernel not supported here");
    return;
  }
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  Srp srp;
  srp.Init(48000);
  srp.kernel = kernel;
  std::vector<float> block = Block();
  for (auto _ : state) {
    benchmark::DoNotOptimize(srp.Process(block.data(), 0.6));
  }
  cv::setNumThreads(threads);
  state.SetLabel(SrpKernelName(kernel));
}
BENCHMARK(BM_SrpProcessKernel)
    ->Arg(static_cast<int>(SrpKernel::kPortable))
    ->Arg(static_cast<int>(SrpKernel::kAvx2))
    ->Arg(static_cast<int>(SrpKernel::kAvx512))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One map of each method over the full band, on both cores and on one: the
// averaging methods add the block to their average and make the map from it,
// as every live map does. The functional method's last case renews a
// quarter of its roots per map, as the live view does.
void BM_MapMethod(benchmark::State& state) {
  const MapMethod& method = kMapMethods[state.range(0)];
  const int threads = cv::getNumThreads();
  if (state.range(1) == 1) cv::setNumThreads(1);
  Srp srp;
  srp.method = &method;
  srp.rootRenewal = static_cast<int>(state.range(2));
  srp.Init(48000);
  std::vector<float> block = Block();
  for (auto _ : state) {
    benchmark::DoNotOptimize(srp.Process(block.data(), 0.6));
  }
  cv::setNumThreads(threads);
  state.SetLabel(std::string(method.name) + (state.range(1) == 1 ? ", one core" : ", all cores") +
                 (state.range(2) > 1 ? ", roots renewed in turn" : ""));
}
BENCHMARK(BM_MapMethod)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {1}})
    ->ArgsProduct({{2}, {0, 1}, {4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SrpInit(benchmark::State& state) {
  for (auto _ : state) {
    Srp srp;
    srp.Init(48000);
    benchmark::DoNotOptimize(srp.steering.data());
  }
}
BENCHMARK(BM_SrpInit)->Unit(benchmark::kMillisecond)->UseRealTime();

// What key B does: Init again on the live loop's Srp, with the next band.
void BM_SrpInitBand(benchmark::State& state) {
  const FrequencyBand band = kBandPresets[state.range(0)];
  Srp srp;
  srp.Init(48000);
  for (auto _ : state) {
    srp.band = band;
    srp.Init(48000);
    benchmark::DoNotOptimize(srp.steering.data());
  }
  state.SetLabel(std::to_string(band.low) + "-" + std::to_string(band.high) + " Hz, " +
                 std::to_string(srp.bins.size()) + " bins");
}
BENCHMARK(BM_SrpInitBand)->DenseRange(0, kBandPresetCount - 1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain loop: for every direction, bin and microphone one complex
// multiply-add with a stored phasor (60 MB of table), split across cores by
// direction. Only the power loop is timed; the spectra are random unit
// phasors.
void BM_StraightforwardPowerLoop(benchmark::State& state) {
  const int n = 392;
  std::vector<std::complex<float>> steering(static_cast<std::size_t>(1200) * n * 16);
  std::vector<std::complex<float>> spectra(static_cast<std::size_t>(n) * 16);
  NoiseGenerator g = MakeNoiseGenerator(3);
  for (auto& s : steering) {
    const double a = 6.283185307 * NextUniform(g);
    s = std::complex<float>(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
  }
  for (auto& s : spectra) {
    const double a = 6.283185307 * NextUniform(g);
    s = std::complex<float>(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
  }
  std::vector<float> power(1200);
  for (auto _ : state) {
    cv::parallel_for_(cv::Range(0, 1200), [&](const cv::Range& range) {
      for (int d = range.start; d < range.end; ++d) {
        float p = 0.0f;
        for (int j = 0; j < n; ++j) {
          float re = 0.0f;
          float im = 0.0f;
          const std::complex<float>* st = &steering[(static_cast<std::size_t>(d) * n + j) * 16];
          const std::complex<float>* sp = &spectra[static_cast<std::size_t>(j) * 16];
          for (int k = 0; k < 16; ++k) {
            re += st[k].real() * sp[k].real() - st[k].imag() * sp[k].imag();
            im += st[k].real() * sp[k].imag() + st[k].imag() * sp[k].real();
          }
          p += re * re + im * im;
        }
        power[d] = p;
      }
    });
    benchmark::DoNotOptimize(power.data());
  }
}
BENCHMARK(BM_StraightforwardPowerLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
