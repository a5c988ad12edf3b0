/*
 * Searches newly arrived audio for sudden sounds. BlockPass first compares the ring's anchor with
 * the last one to find a gap, then walks whole blocks from nextBlock towards total; a block yields
 * a level, a peak frame and a history entry, and either re-learns the background or is tested
 * against it. A detection can set pendingTrigger, which HandOverDue compares with total. Nothing
 * here clears pendingTrigger, so until the caller does, later sounds are counted and listed but
 * start no clip.
 */
#include "app/sound_trigger.h"

#include <cmath>
#include <cstring>

#include "diag/log.h"

std::int64_t TriggerWaitFrames(int sampleRate) {
  // At 48,000 Hz this is 24,000 + 3,008 = 27,008 frames.
  return static_cast<std::int64_t>(sampleRate * 0.5) + kTriggerWaitMargin;
}

bool SoundTrigger::HandOverDue(std::int64_t total, int sampleRate) const {
  return pendingTrigger >= 0 && total >= pendingTrigger + TriggerWaitFrames(sampleRate);
}

void SoundTrigger::BlockPass(double now, const AudioRing& ring, std::int64_t total, int sampleRate,
                             bool replayActive, double threshold) {
  constexpr int kChannels = AudioRing::kChannels;
  // A gap: from the last pass's newest packet to this one's, more time went
  // by than their frames account for. The lost frames lie somewhere before
  // the newest packet, so the re-learning reaches past it. (A ring without
  // a packet has the anchor (0, 0): no time to compare.)
  const AudioAnchor anchor = ring.GetAnchor();
  if (nextBlock >= 0 && lastAnchor.anchorTime != 0.0 && anchor.anchorIndex > lastAnchor.anchorIndex) {
    const double lost = anchor.anchorTime - lastAnchor.anchorTime -
                        static_cast<double>(anchor.anchorIndex - lastAnchor.anchorIndex) / sampleRate;
    if (lost > kTriggerGapSeconds) {
      relearnUntil = anchor.anchorIndex + static_cast<std::int64_t>(kTriggerRelearnBlocks) * kTriggerBlockFrames;
      relearnFirst = true;
    }
  }
  // Stored before the early returns below, or the next pass would compare with an outdated packet.
  lastAnchor = anchor;

  std::int64_t start = nextBlock >= 0 ? nextBlock : total;
  if (total - start > sampleRate) {  // a stall: keep the newest second
    // With start 0, total 100,000 and 48,000 Hz, 52,000 frames count as skipped and the pass
    // begins at frame 52,000.
    skippedFrames += total - sampleRate - start;
    start = total - sampleRate;
  }
  if (start + kTriggerBlockFrames > total) {
    nextBlock = start;
    return;
  }
  for (;;) {
    if (!ring.CopyRange(start, kTriggerBlockFrames, blockBuf)) {
      skippedFrames += total - start;
      nextBlock = total;
      return;
    }
    // Each channel's own mean is taken off, so a constant offset adds nothing to the level.
    double means[kChannels];
    for (int c = 0; c < kChannels; ++c) {
      double sum = 0.0;
      for (int n = 0; n < kTriggerBlockFrames; ++n) sum += blockBuf[n * kChannels + c];
      means[c] = sum / kTriggerBlockFrames;
    }
    double ss = 0.0;
    for (int c = 0; c < kChannels; ++c) {
      for (int n = 0; n < kTriggerBlockFrames; ++n) {
        const double e = blockBuf[n * kChannels + c] - means[c];
        ss += e * e;
      }
    }
    const double ms = ss / (kTriggerBlockFrames * kChannels);

    int peak = 0;
    float peakValue = 0.0f;
    float lo = 1e9f;
    float hi = -1e9f;
    for (int n = 0; n < kTriggerBlockFrames; ++n) {
      float sum = 0.0f;
      for (int c = 0; c < kChannels; ++c) sum += blockBuf[n * kChannels + c];
      const float m = sum * 0.0625f;
      if (std::fabs(m) > peakValue) {
        peakValue = std::fabs(m);
        peak = n;
      }
      if (m < lo) lo = m;
      if (m > hi) hi = m;
    }
    std::memmove(historyMin, historyMin + 1, sizeof(float) * (kTriggerHistory - 1));
    std::memmove(historyMax, historyMax + 1, sizeof(float) * (kTriggerHistory - 1));
    historyMin[kTriggerHistory - 1] = lo;
    historyMax[kTriggerHistory - 1] = hi;

    if (start < relearnUntil) {
      // A glitch at the splice can only raise a block: the quietest one is
      // the background.
      background = relearnFirst || ms < background ? ms : background;
      relearnFirst = false;
    } else {
      const double lvl = 10.0 * std::log10(ms + 1e-24);
      const double bg = 10.0 * std::log10(background + 1e-24);
      // now is fixed for the whole pass, so after one detection the two-second test fails for the
      // remaining blocks.
      if (lvl > bg + 15.0 && lvl > threshold + 10.0 && now - lastTriggerTime > 2.0) {
        lastTriggerTime = now;
        ++soundsDetected;
        LogPrint("sound detected: %.1f dBFS (background %.1f dBFS)", lvl, bg);
        if (unplacedCount == kUnplacedSounds) {  // the oldest gives way
          std::memmove(unplaced, unplaced + 1, sizeof(unplaced[0]) * (kUnplacedSounds - 1));
          --unplacedCount;
        }
        unplaced[unplacedCount++] = start + peak;
        const bool replay = !replayActive && autoReplay;
        if (pendingTrigger < 0 && (replay || saveAll)) {
          pendingTrigger = start + peak;
          pendingReplay = replay;
        }
      }
      // Updated after the test, so a loud block is judged against the background before it.
      background = ms * 0.01 + background * 0.99;
    }
    nextBlock = start + kTriggerBlockFrames;
    // With start 240 and total 600 the next block would end at 720, so the frames from 480 wait
    // for the next pass.
    if (start + 2 * kTriggerBlockFrames > total) return;
    start += kTriggerBlockFrames;
  }
}
