#pragma once
// The sound trigger: cuts the audio that arrived since the last turn into
// 240-frame blocks, keeps the one-second waveform history, and marks a block
// that rises 15 dB above the adapting background and 10 dB above the
// threshold as the pending trigger.
//
// Main thread only (part of the live loop's state).

#include <cstdint>

#include "audio/audio_ring.h"

constexpr int kTriggerBlockFrames = 240;
constexpr int kTriggerHistory = 200;
constexpr int kTriggerWaitMargin = 3008;  // frames beyond half a second

struct SoundTrigger {
  std::int64_t nextBlock = -1;       // absolute frame of the next block; -1 before the first turn
  std::int64_t pendingTrigger = -1;  // absolute frame awaiting clip assembly; -1 none
  double background = 1e-9;          // mean square, exponential average
  double lastTriggerTime = -10.0;    // NowSeconds of the last automatic trigger
  bool autoReplay = true;
  // Frames that the pass left unanalysed (a stall of over a second, or a
  // block the ring no longer held); 0 while the loop keeps up.
  std::int64_t skippedFrames = 0;
  float blockBuf[kTriggerBlockFrames * AudioRing::kChannels] = {};
  float historyMin[kTriggerHistory] = {};
  float historyMax[kTriggerHistory] = {};

  // The block pass of one turn at time now: analyses every whole block from
  // nextBlock (at most the newest sampleRate frames) up to total, which the
  // caller read once from the ring. May set pendingTrigger and log
  // "sound detected: ...".
  void BlockPass(double now, const AudioRing& ring, std::int64_t total, int sampleRate,
                 bool replayActive, double threshold);

  // True when a pending trigger's whole clip window (and the margin) is in
  // the ring at total.
  bool HandOverDue(std::int64_t total, int sampleRate) const;
};

// Frames a trigger waits for: sampleRate / 2 (truncated) + 3,008.
std::int64_t TriggerWaitFrames(int sampleRate);
