#pragma once
// The sound trigger: cuts the audio that arrived since the last turn into
// 240-frame blocks, keeps the one-second waveform history, and detects a
// block that rises 15 dB above the adapting background and 10 dB above the
// threshold, at most one every two seconds. It watches in every mode: each
// sound is logged and counted, during a replay and with auto replay off as
// well. A sound becomes the pending trigger (a clip) when it is to be
// replayed (live, with auto replay on) or every clip is saved (--save-all).
//
// After a gap in the audio (the device stalled, or overran and restarted:
// the ring's frame clock jumped by more than kTriggerGapSeconds from one
// pass to the next) the background no longer fits, and the splice where the
// stream resumed can hold a step or a click. The blocks up to
// kTriggerRelearnBlocks past the newest packet are then not tested: the
// first of them restarts the background and the others lower it to the
// quietest block among them, so that a glitch at the splice neither fires
// nor stays in the background. The catch-up after a slow loop (skipped
// frames) is no gap: the audio itself is continuous.
//
// Main thread only (part of the live loop's state).

#include <cstdint>

#include "audio/audio_ring.h"

constexpr int kTriggerBlockFrames = 240;
constexpr int kTriggerHistory = 200;
constexpr int kTriggerWaitMargin = 3008;  // frames beyond half a second
// Audio time that never came, beyond which the background is re-learnt; far
// above the jitter of packet times.
constexpr double kTriggerGapSeconds = 0.1;
constexpr int kTriggerRelearnBlocks = 20;  // 0.1 s at 48 kHz

struct SoundTrigger {
  std::int64_t nextBlock = -1;       // absolute frame of the next block; -1 before the first turn
  std::int64_t pendingTrigger = -1;  // absolute frame awaiting clip assembly; -1 none
  bool pendingReplay = false;        // the pending clip is replayed (else only saved)
  bool saveAll = false;              // every sound is a clip, replayed or not (--save-all)
  std::int64_t soundsDetected = 0;   // sounds since the start
  // The newest sounds that were detected (absolute frames of their loudest
  // samples) and not yet placed on the map by the live loop, oldest first.
  static constexpr int kUnplacedSounds = 8;
  std::int64_t unplaced[kUnplacedSounds] = {};
  int unplacedCount = 0;
  double background = 1e-9;          // mean square, exponential average
  double lastTriggerTime = -10.0;    // NowSeconds of the last sound detected
  bool autoReplay = true;
  // Frames that the pass left unanalysed (a stall of over a second, or a
  // block the ring no longer held); 0 while the loop keeps up.
  std::int64_t skippedFrames = 0;
  // The ring's anchor at the last pass, to see the frame clock jump.
  AudioAnchor lastAnchor;
  // Blocks that start before this frame re-learn the background after a
  // gap instead of being tested; -1 none. relearnFirst: the next such block
  // is the first, and sets the background outright.
  std::int64_t relearnUntil = -1;
  bool relearnFirst = false;
  float blockBuf[kTriggerBlockFrames * AudioRing::kChannels] = {};
  float historyMin[kTriggerHistory] = {};
  float historyMax[kTriggerHistory] = {};

  // The block pass of one turn at time now: analyses every whole block from
  // nextBlock (at most the newest sampleRate frames) up to total, which the
  // caller read once from the ring. Logs "sound detected: ..." for each
  // sound and may set pendingTrigger. Reads the ring's anchor to see a gap.
  void BlockPass(double now, const AudioRing& ring, std::int64_t total, int sampleRate,
                 bool replayActive, double threshold);

  // True when a pending trigger's whole clip window (and the margin) is in
  // the ring at total.
  bool HandOverDue(std::int64_t total, int sampleRate) const;
};

// Frames a trigger waits for: sampleRate / 2 (truncated) + 3,008.
std::int64_t TriggerWaitFrames(int sampleRate);
