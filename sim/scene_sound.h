#pragma once
// The sound of the simulated scene as the 16 microphones hear it: the knocks
// of the box, the fan and independent noise on every microphone, as a pure
// function of the scene's sample index.
//
// Every source is a plane wave from its picture direction (the beamformer's
// pinhole model and microphone table): microphone k hears the source's
// signal delayed by distance / 343 s plus MicDelaySeconds(direction, k), and
// the delays are exact. The knock is a closed formula, evaluated once per
// microphone at the exact delayed sample times; the fan is a periodic
// band-limited signal made in the frequency domain, where each microphone's
// delay is an exact phase shift. Only the float32 rounding of the stored
// samples remains.
//
// Thread safety: a SceneSound does not change after MakeSceneSound; any
// thread may synthesise from it, also several at once.

#include <cstdint>
#include <vector>

struct SceneTruth;

struct SceneSound {
  int sampleRate = 48000;
  // Knock j at the box is scene sample firstKnockSample + j * knockPeriodSamples.
  std::int64_t firstKnockSample = 0;
  std::int64_t knockPeriodSamples = 0;
  // The knock as heard: knockLength frames of 16 interleaved floats, frame i
  // sounding at scene sample (knock's sample) + knockOffset + i.
  std::int64_t knockOffset = 0;
  int knockLength = 0;
  std::vector<float> knock;
  double knockScale = 0.0;  // KnockSignal is scaled by this at the array
  // The fan and its echo-free path to each microphone: one period of
  // fanLength frames (a power of two) of 16 interleaved floats, repeated.
  int fanLength = 0;
  std::vector<float> fan;
  // Independent noise on each microphone: root mean square, full scale 1.0.
  double noiseRms = 0.0;
  std::uint64_t noiseSeed = 0;
};

// Makes the scene's sound for the layout's sources and times (about 0.1 s of
// work). Any thread.
SceneSound MakeSceneSound(const SceneTruth& layout);

// The knock as the box makes it, before scaling: 0 before t = 0 (seconds
// after the knock), a click and ringing modes afterwards, 0 again after
// 0.1 s. Pure.
double KnockSignal(double t);

// Writes scene samples first .. first + frames - 1 as 16 interleaved floats
// per frame into out (frames * 16 floats). Requires: first >= 0. Allocates
// nothing; any thread.
void SynthesizeSceneAudio(const SceneSound& sound, std::int64_t first, int frames, float* out);
