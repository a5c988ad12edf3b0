#include "app/live_loop.h"

#include <algorithm>
#include <cstdlib>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/device_choice.h"
#include "app/key_codes.h"
#include "app/live_view.h"
#include "app/options.h"
#include "app/replay_control.h"
#include "diag/format_into.h"
#include "diag/log.h"
#include "diag/platform.h"
#include "diag/stamps.h"
#include "replay/clip_assembly.h"
#include "replay/replay_view.h"

const char kWindowName[] = "INFINICAM GbE-2 + UMA-16 - acoustic camera";

namespace {

constexpr double kLiveDecodeInterval = 1.0 / 30.0;
constexpr int kLiveDecodeThreads = 4;
constexpr std::int64_t kMapEveryFrames = 1024;

const char kReplayHelp[] =
    "Space: pause  Left/Right: 1 ms  1-5: speed (1x 1/10 1/30 1/100 1/1000)  S: save video  "
    "N/Enter: next recording  , .: offset";

bool IsKey(int key, std::initializer_list<int> codes) {
  return std::find(codes.begin(), codes.end(), key) != codes.end();
}

}  // namespace

void LiveLoop::Run() {
  SetUp();
  while (!stopRequested) Turn();
  TearDown();
}

void LiveLoop::SetUp() {
  audio = std::make_unique<AudioCapture>(ChosenCapturePlatform(TheOptions.simulate));
  audioOk = audio->Start();
  sampleRate = audioOk ? audio->sampleRate : 48000;

  srp.Init(sampleRate);

  camera = std::make_unique<Camera>(ChosenPucLibrary(TheOptions.simulate));
  cameraOk = camera->Open(TheOptions.shutter) && camera->Start();
  if (!cameraOk) LogPrint("GbE-2 is not available.");

  windowShown = DisplayAvailable();
  if (windowShown) {
    // A display that is there but refuses the window (a desktop without
    // window station, a back end that cannot start) makes OpenCV throw:
    // the program runs on without a window as if there were no display.
    try {
      cv::namedWindow(kWindowName, cv::WINDOW_NORMAL | cv::WINDOW_GUI_NORMAL);
      cv::resizeWindow(kWindowName, 1200, 1140);
      if (TheOptions.fullscreen) {
        cv::setWindowProperty(kWindowName, cv::WND_PROP_FULLSCREEN, cv::WINDOW_FULLSCREEN);
      }
    } catch (const cv::Exception& e) {
      LogPrint("window: cannot be opened (%s), running without a window", e.err.c_str());
      windowShown = false;
    }
  } else {
    LogPrint("window: no display, running without a window");
  }
  fullscreenOn = TheOptions.fullscreen;

  decoded = cv::Mat::zeros(kCameraHeight, kCameraWidth, CV_8UC1);
  grey = cv::Mat(kCameraHeight, kCameraWidth, CV_8UC1, cv::Scalar(40));
  canvas.create(kCanvasHeight, kCanvasWidth, CV_8UC3);
  liveRaw.assign(cameraOk ? camera->xferSize : 0, 0);
  liveBlock.assign(static_cast<std::size_t>(kSrpBlockFrames) * kSrpChannels, 0.0f);
  stripLow.reserve(kTriggerHistory);
  stripHigh.reserve(kTriggerHistory);
  startTime = NowSeconds();
  prevTurnTime = startTime;
}

void LiveLoop::DecodeInto(const std::vector<std::uint8_t>& frame) {
  camera->DecodeFrame(frame.data(), frame.size(), decoded.data, decoded.total(), kLiveDecodeThreads);
  decoded.convertTo(grey, CV_8U, TheOptions.pictureGain, -12.0 * TheOptions.pictureGain);
}

void LiveLoop::Turn() {
  const double now = NowSeconds();
  ++turns;

  // 1. Sound trigger and clip hand-over.
  if (audioOk) {
    const std::int64_t total = audio->ring.TotalFrames();
    trigger.BlockPass(now, audio->ring, total, sampleRate, replayActive, TheOptions.threshold);
    if (trigger.HandOverDue(total, sampleRate)) {
      AssembleClip(clip, *audio, srp, *camera, cameraOk, trigger.pendingTrigger);
      trigger.pendingTrigger = -1;
      if (clip.valid) StartReplay();
    }
  }

  // 2. Live map from the newest block, once 1,024 new frames are in.
  if (!replayActive && audioOk && audio->ring.CopyLatest(liveBlock.data())) {
    const std::int64_t total = audio->ring.TotalFrames();
    if (total - lastMapTotal >= kMapEveryFrames) {
      lastMapTotal = total;
      level = srp.Process(liveBlock.data(), smoothing);
      ++maps;
    }
  }

  // 3. Replay clock and frame choice.
  if (replayActive) UpdateReplay(now);

  // 4. Live picture, at most 30 times a second.
  if (!replayActive && cameraOk && now - lastLiveDecode >= kLiveDecodeInterval) {
    if (camera->CopyLatestIfNew(liveRaw, lastSeen)) {
      DecodeInto(liveRaw);
      lastLiveDecode = now;
    }
  }

  // 5. Compose.
  canvas.setTo(cv::Scalar(24, 24, 24));
  cv::Mat pictureArea = canvas(cv::Rect(0, 0, kCanvasWidth, 600));
  cv::cvtColor(grey, pictureArea, cv::COLOR_GRAY2BGR);
  bool mapDrawn = false;
  if (replayActive) {
    ComposeReplayCanvas(now);
  } else {
    WaveformCurves(trigger.historyMin, trigger.historyMax, waveScale, stripLow, stripHigh);
    LiveViewState view;
    view.audioOk = audioOk;
    view.cameraOk = cameraOk;
    view.triggerPending = trigger.pendingTrigger >= 0;
    view.autoReplay = trigger.autoReplay;
    view.mirror = srp.mirror;
    view.flip = srp.flip;
    view.level = level;
    view.threshold = TheOptions.threshold;
    view.smoothing = smoothing;
    const bool wantMap = audioOk && level > TheOptions.threshold;
    mapDrawn = DrawLiveView(canvas, view, wantMap ? srp.CopyMap() : cv::Mat(), stripLow, stripHigh);
  }

  // 6. Show.
  if (windowShown) cv::imshow(kWindowName, canvas);

  // 7. Peak log, once a second while the map is drawn.
  if (mapDrawn && now - lastLevelLog >= 1.0) {
    cv::Point peak;
    cv::minMaxLoc(srp.CopyMap(), nullptr, nullptr, nullptr, &peak);
    const cv::Point pixel = MapCellToPixel(peak.x, peak.y);
    LogPrint("level %.1f dBFS, peak pixel (%d, %d)", level, pixel.x, pixel.y);
    lastLevelLog = now;
  }

  // 8. Keys: typed, or injected by the automatic test.
  int key = windowShown ? cv::waitKeyEx(1) : kKeyNone;
  if (TheOptions.autoSaveTest && key == kKeyNone) key = AutomationKey(now);
  HandleKey(key, now);
  if (stopRequested) return;  // a quit key ends the turn here

  // 9. Window closed by the user.
  if (windowShown && cv::getWindowProperty(kWindowName, cv::WND_PROP_VISIBLE) < 1.0) {
    stopRequested = true;
    return;
  }

  // 10. Automatic stop.
  if (TheOptions.runSeconds > 0 && now - startTime >= TheOptions.runSeconds) {
    TakeScreenshot("screenshot (run-seconds): %s");
    stopRequested = true;
    return;
  }
  prevTurnTime = now;
}

void LiveLoop::StartReplay() {
  replayActive = true;
  paused = false;
  position = -0.5;
  shownIndex = -1;
}

void LiveLoop::UpdateReplay(double now) {
  if (!paused) {
    position = AdvancePosition(position, now - prevTurnTime, kReplaySpeedTable[speedIndex].speed);
  }
  if (clip.frameTimes.empty()) return;
  const int i = ChooseFrame(clip.frameTimes, position - videoOffsetMs / 1000.0);
  if (i != shownIndex) {
    DecodeInto(clip.frames[i]);
    shownIndex = i;
  }
}

void LiveLoop::ComposeReplayCanvas(double now) {
  std::string title = std::string("REPLAY ") + kReplaySpeedTable[speedIndex].label;
  char status[256];
  if (saveState.busy.load()) {
    FormatInto(status, "saving ... %d / %d frames", saveState.framesDone.load(),
               saveState.framesTotal.load());
  } else if (savedUntil > now) {
    FormatInto(status, "saved: %s", saveState.resultText.c_str());
  } else {
    FormatInto(status, "frame %d / %zu   video offset %+.0f ms   sound %.1f dBFS", shownIndex + 1,
               clip.frameTimes.size(), videoOffsetMs, clip.level);
  }
  ComposeReplay(canvas, grey, clip, position, title, status, kReplayHelp, paused);
}

int LiveLoop::AutomationKey(double now) {
  const double elapsed = now - startTime;
  switch (autoTestStep) {
    case 0:
      if (elapsed > 3.0) {
        autoTestStep = 1;
        return 't';
      }
      return kKeyNone;
    case 1:
      if (replayActive && elapsed > 6.0) {
        autoTestStep = 2;
        return 's';
      }
      return kKeyNone;
    case 2:
      if (!saveState.busy.load() && saveState.framesDone.load() > 0) {
        autoTestStep = 3;
        return 'p';
      }
      return kKeyNone;
    default:
      return 'q';
  }
}

void LiveLoop::TakeScreenshot(const char* logText) {
  char stamp[64];
  FormatFileStamp(ReadLocalTime(), stamp);
  const std::string path = LogFolder + kPathSeparator + "shot_" + stamp + ".png";
  try {
    cv::imwrite(path, canvas);
  } catch (const cv::Exception&) {
    // Not reported: the log line still names the path.
  }
  LogPrint(logText, path.c_str());
}

void LiveLoop::StartSave() {
  if (saveThread.joinable()) saveThread.join();
  saveState.busy = true;
  saveState.framesDone = 0;
  saveState.framesTotal = static_cast<std::int32_t>(clip.frameTimes.size());
  auto copy = std::make_shared<Clip>(clip);
  const std::size_t frames = clip.frameTimes.size();
  saveThread = std::thread(SaveJob, std::move(copy), std::cref(*camera), videoOffsetMs,
                           TheOptions.pictureGain, std::ref(saveState));
  savedUntil = 0.0;
  LogPrint("save: start (%zu frames)", frames);
}

void LiveLoop::HandleKey(int key, double now) {
  if (key == kKeyNone) {
    // Nothing typed; only the save message timer below applies.
  } else if (IsKey(key, {'Q', 'q', kKeyEsc})) {
    stopRequested = true;
    return;
  }
  const KeyCodes& codes = PlatformKeyCodes();
  if (IsKey(key, {'F', 'f', codes.f11})) {
    fullscreenOn = !fullscreenOn;
    if (windowShown) {
      cv::setWindowProperty(kWindowName, cv::WND_PROP_FULLSCREEN,
                            fullscreenOn ? cv::WINDOW_FULLSCREEN : cv::WINDOW_NORMAL);
    }
  }
  if (IsKey(key, {'P', 'p'}) || (!replayActive && IsKey(key, {'S', 's'}))) {
    TakeScreenshot("screenshot: %s");
  }
  if (!saveState.busy.load() && saveState.framesTotal.load() > 0 &&
      saveState.framesDone.load() == saveState.framesTotal.load() && savedUntil == 0.0) {
    savedUntil = now + 5.0;
  }
  if (key == kKeyNone) return;

  if (replayActive) {
    if (key == kKeySpace) {
      paused = !paused;
    } else if (IsKey(key, {'S', 's'})) {
      if (clip.valid && !saveState.busy.load()) StartSave();
    } else if (key == codes.left) {
      paused = true;
      position = std::max(position - 0.001, -0.5);
    } else if (key == codes.right) {
      paused = true;
      position = std::min(position + 0.001, 0.5);
    } else if (key >= '1' && key <= '5') {
      speedIndex = key - '1';
      LogPrint("replay speed %s", kReplaySpeedTable[speedIndex].label);
    } else if (IsKey(key, {',', '<'})) {
      videoOffsetMs -= 1.0;
      shownIndex = -1;
      LogPrint("video offset %+.0f ms", videoOffsetMs);
    } else if (IsKey(key, {'.', '>'})) {
      videoOffsetMs += 1.0;
      shownIndex = -1;
      LogPrint("video offset %+.0f ms", videoOffsetMs);
    } else if (IsKey(key, {'N', 'n', 'L', 'l', kKeyEnter})) {
      replayActive = false;
      std::fill(srp.map.begin(), srp.map.end(), 0.0f);
      lastSeen = 0;
      LogPrint("replay: next recording (back to live)");
    }
    return;
  }

  if (IsKey(key, {'M', 'm'})) {
    srp.mirror = !srp.mirror;
    srp.BuildSteering();
    std::fill(srp.map.begin(), srp.map.end(), 0.0f);
    LogPrint("mirror %d", srp.mirror ? 1 : 0);
  } else if (IsKey(key, {'V', 'v'})) {
    srp.flip = !srp.flip;
    srp.BuildSteering();
    std::fill(srp.map.begin(), srp.map.end(), 0.0f);
    LogPrint("flip %d", srp.flip ? 1 : 0);
  } else if (IsKey(key, {'+', '=', ';'})) {
    TheOptions.threshold += 3.0;
    LogPrint("threshold %.0f", TheOptions.threshold);
  } else if (key == '-') {
    TheOptions.threshold -= 3.0;
    LogPrint("threshold %.0f", TheOptions.threshold);
  } else if (key == '[') {
    smoothing = std::max(smoothing - 0.1, 0.0);
    LogPrint("smoothing %.2f", smoothing);
  } else if (key == ']') {
    smoothing = std::min(smoothing + 0.1, 0.95);
    LogPrint("smoothing %.2f", smoothing);
  } else if (IsKey(key, {'A', 'a'})) {
    trigger.autoReplay = !trigger.autoReplay;
    LogPrint("auto replay %d", trigger.autoReplay ? 1 : 0);
  } else if (IsKey(key, {'R', 'r'})) {
    if (clip.valid) {
      StartReplay();
      LogPrint("replay again");
    }
  } else if (IsKey(key, {'T', 't'})) {
    if (audioOk && trigger.pendingTrigger < 0) {
      trigger.pendingTrigger = audio->ring.TotalFrames() - TriggerWaitFrames(sampleRate);
      LogPrint("replay now (key)");
    }
  }
}

void LiveLoop::TearDown() {
  const double seconds = NowSeconds() - startTime;
  LogPrint("live loop: %lld turns (%.0f per second), %lld maps (%.2f per second), %lld audio frames "
           "skipped by the trigger",
           static_cast<long long>(turns), turns / seconds, static_cast<long long>(maps), maps / seconds,
           static_cast<long long>(trigger.skippedFrames));
  LogPrint("stopping");
  if (saveThread.joinable()) {
    if (saveState.busy.load()) LogPrint("waiting for saving to finish ...");
    saveThread.join();
  }
  audio->Stop();
  if (cameraOk) camera->Stop();
  camera->Close();
  if (windowShown) cv::destroyAllWindows();
}
