// What the simulated scene costs. The budget: both virtual devices together
// at full rate (100 audio packets and 1,000 camera frames a second) take at
// most 15 % of one core; one frame decodes in at most 2 ms on 4 threads.
//
// The real-time runs report `cpu_percent`: CPU time of the whole process
// per second of scene time, in percent of one core. "Devices" runs the
// virtual array with a bare reader (the capture table's calls, no ring) and
// the virtual camera with a callback that only counts; "WithCaptureAndCamera"
// runs them through the program's AudioCapture and Camera, which adds the
// ring appends and the camera's two copies of each frame.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "audio/audio_capture.h"
#include "camera/camera.h"
#include "sim/frame_codec.h"
#include "sim/scene.h"
#include "sim/virtual_devices.h"

namespace {

double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double WallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Runs `seconds` of wall time per iteration and reports the process's CPU
// share over the iterations.
template <typename Body>
void MeasureShare(benchmark::State& state, Body idle) {
  double cpu = 0.0, wall = 0.0;
  for (auto _ : state) {
    const double c0 = ProcessCpuSeconds(), w0 = WallSeconds();
    idle();
    cpu += ProcessCpuSeconds() - c0;
    wall += WallSeconds() - w0;
  }
  state.counters["cpu_percent"] = 100.0 * cpu / wall;
}

void SleepSecond() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

void BM_VirtualDevices(benchmark::State& state) {
  StartScene();  // built before the measurement
  const CapturePlatform& p = VirtualCapturePlatform();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> packets{0};
  // A bare reader of the array: the capture loop without the ring.
  std::thread reader([&] {
    void *session = nullptr, *endpoint = nullptr, *client = nullptr;
    std::uint32_t count = 0;
    CaptureFormat format;
    p.BeginSession(p.context, &session);
    p.ListEndpoints(session, &count);
    p.GetEndpoint(session, 0, &endpoint);
    p.ReleaseEndpointList(session);
    p.Activate(endpoint, &client);
    p.GetMixFormat(client, &format);
    p.Initialize(client, 200000, 0);
    p.GetCaptureClient(client);
    p.StartStream(client);
    while (!stop.load()) {
      p.WaitForData(session, client, 100);
      std::uint32_t frames = 0;
      while (p.GetNextPacketSize(client, &frames) == 0 && frames != 0) {
        CapturePacket packet;
        if (p.GetBuffer(client, &packet) != 0) break;
        benchmark::DoNotOptimize(packet.data[0]);
        p.ReleaseBuffer(client, packet.frames);
        packets.fetch_add(1);
      }
    }
    p.StopStream(client);
    p.ReleaseClient(client);
    p.ReleaseEndpoint(endpoint);
    p.EndSession(session);
  });
  const PucLibrary& lib = VirtualPucLibrary();
  PucHandle handle = nullptr;
  PucDetectParams params = {};
  params.request = 2;
  PucDetectResult found = {};
  std::atomic<std::uint64_t> frames{0};
  lib.PUC_Initialize();
  lib.PUC_DetectDevice2(&params, &found);
  lib.PUC_OpenDevice2(0, &handle);
  lib.PUC_SetFramerateShutter(handle, 1000, 1000);
  lib.PUC_BeginXferData(
      handle, [](const PucTransferRecord*, void* user) { static_cast<std::atomic<std::uint64_t>*>(user)->fetch_add(1); },
      &frames);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::uint64_t packets0 = packets.load(), frames0 = frames.load();
  const double w0 = WallSeconds();
  MeasureShare(state, SleepSecond);
  const double wall = WallSeconds() - w0;
  state.counters["packets_per_s"] = (packets.load() - packets0) / wall;
  state.counters["frames_per_s"] = (frames.load() - frames0) / wall;
  lib.PUC_EndXferData(handle);
  lib.PUC_CloseDevice(handle);
  stop.store(true);
  reader.join();
}
BENCHMARK(BM_VirtualDevices)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VirtualDevicesWithCaptureAndCamera(benchmark::State& state) {
  StartScene();
  AudioCapture capture(VirtualCapturePlatform());
  Camera camera(VirtualPucLibrary());
  if (!capture.Start() || !camera.Open(1000) || !camera.Start()) {
    state.SkipWithError("the virtual devices did not start");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  MeasureShare(state, SleepSecond);
  camera.Stop();
  camera.Close();
  capture.Stop();
}
BENCHMARK(BM_VirtualDevicesWithCaptureAndCamera)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SynthesizeAudioPacket(benchmark::State& state) {
  const Scene& scene = StartScene();
  std::vector<float> packet(480 * 16);
  // Packets during a knock: the dearer case.
  std::int64_t first = scene.sound.firstKnockSample;
  for (auto _ : state) {
    SynthesizeSceneAudio(scene.sound, first, 480, packet.data());
    benchmark::DoNotOptimize(packet.data());
    first = scene.sound.firstKnockSample + (first + 480 - scene.sound.firstKnockSample) % 4800;
  }
}
BENCHMARK(BM_SynthesizeAudioPacket);

void BM_ComposeCameraFrame(benchmark::State& state) {
  const Scene& scene = StartScene();
  std::vector<std::uint8_t> code(SceneFrameBytes());
  std::int64_t n = 2490;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    bytes += ComposeSceneFrame(scene.pictures, scene.truth, ++n, code.data());
    benchmark::DoNotOptimize(code.data());
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ComposeCameraFrame);

// One frame through the table's decoder, as Camera::DecodeFrame calls it.
void BM_DecodeFrame(benchmark::State& state) {
  const SceneTruth layout = SceneLayout();
  std::vector<std::uint8_t> pixels(800 * 600);
  RenderScenePicture(layout, 2500, pixels.data(), 800);
  std::vector<std::uint8_t> code(SceneFrameBytes());
  EncodeFrame(pixels.data(), 800, 800, 600, code.data(), code.size());
  PucQuantization q;
  WriteFrameFormat(800, 600, SceneFrameBytes(), q.bytes);
  const std::uint32_t threads = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    VirtualPucLibrary().PUC_DecodeDataMultiThread(pixels.data(), 0, 0, 800, 600, 800, code.data(), &q,
                                                  threads);
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(BM_DecodeFrame)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A large noisy picture, 1600 x 1200 with no flat block (480 kB of code):
// big enough for the decoder to share it among threads.
void BM_DecodeLargeNoise(benchmark::State& state) {
  std::vector<std::uint8_t> pixels(1600 * 1200);
  std::uint32_t seed = 1;
  for (auto& p : pixels) p = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  std::vector<std::uint8_t> code(pixels.size());
  const std::size_t bytes = EncodeFrame(pixels.data(), 1600, 1600, 1200, code.data(), code.size());
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    DecodeFrame(pixels.data(), 1600, 1600, 1200, code.data(), bytes, threads);
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(BM_DecodeLargeNoise)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The scene's one-time set-up, paid by the first device that is used.
void BM_MakeSceneSound(benchmark::State& state) {
  const SceneTruth layout = SceneLayout();
  for (auto _ : state) benchmark::DoNotOptimize(MakeSceneSound(layout).fan.data());
}
BENCHMARK(BM_MakeSceneSound)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MakeScenePictures(benchmark::State& state) {
  const SceneTruth layout = SceneLayout();
  for (auto _ : state) benchmark::DoNotOptimize(MakeScenePictures(layout).pool.data());
}
BENCHMARK(BM_MakeScenePictures)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
