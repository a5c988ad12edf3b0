#include "app/live_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/device_choice.h"
#include "app/key_codes.h"
#include "app/live_view.h"
#include "app/options.h"
#include "app/replay_control.h"
#include "app/smoothing_steps.h"
#include "app/window_loss.h"
#include "app/window_picture.h"
#include "picture/picture_source.h"
#include "diag/format_into.h"
#include "diag/log.h"
#include "diag/new_file.h"
#include "diag/platform.h"
#include "diag/stamps.h"
#include "diag/stop_request.h"
#include "diag/thread_start.h"
#include "imaging/decibel_map.h"
#include "imaging/frequency_band.h"
#include "replay/clip_assembly.h"
#include "replay/map_track.h"
#include "replay/replay_view.h"
#include "sim/scene.h"

const char kWindowName[] = "INFINICAM GbE-2 + UMA-16 - acoustic camera";
const char kReplayHelp[] =
    "Space: pause  Left/Right: 1 ms  1-5: speed (1x 1/10 1/30 1/100 1/1000)  S: save video  "
    "N/Enter: next recording  , .: offset  D: dB  M: maps";

namespace {

constexpr double kLiveDecodeInterval = 1.0 / 30.0;
constexpr int kLiveDecodeThreads = 4;
constexpr std::int64_t kMapEveryFrames = 1024;
// How long a notice replaces the status line, and the hint of a run without
// the array.
constexpr double kNoticeSeconds = 5.0;
constexpr double kHintSeconds = 15.0;
// How long a replay turn may spend on the clip's map per frame while they
// are made: the replay runs on meanwhile, showing the nearest made map.
constexpr double kTrackSecondsPerTurn = 0.006;
// The functional method renews a quarter of its roots per live map, so that
// its maps keep the live pace; each root is then at most three maps (64 ms)
// older than the average it comes from.
constexpr int kLiveRootRenewal = 4;

bool IsKey(int key, std::initializer_list<int> codes) {
  return std::find(codes.begin(), codes.end(), key) != codes.end();
}

// Whether two canvases hold the same pixels. Bottom rows first: the
// waveform strip and the status line change more often than the picture.
bool SameImage(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  const std::size_t rowBytes = a.cols * a.elemSize();
  for (int y = a.rows - 1; y >= 0; --y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), rowBytes) != 0) return false;
  }
  return true;
}

// The picture area of the program's window; empty when the window cannot
// tell (a back end may throw for a window it no longer has).
cv::Size WindowArea() {
  try {
    return cv::getWindowImageRect(kWindowName).size();
  } catch (const cv::Exception&) {
    return cv::Size();
  }
}

}  // namespace

void LiveLoop::Run() {
  SetUp();
  while (!stopRequested) Turn();
  TearDown();
}

void LiveLoop::SetUp() {
  // The virtual scene places its sounds through the same lens as the map;
  // it is built when the first virtual device starts, just below.
  if (TheOptions.simulate) SetSceneFocalLength(ChosenFocalLength(TheOptions));
  const CapturePlatform& capture =
      capturePlatform != nullptr ? *capturePlatform : ChosenCapturePlatform(TheOptions.simulate);
  audio = std::make_unique<AudioCapture>(capture);
  audioOk = audio->Start();
  sampleRate = audioOk ? audio->sampleRate : 48000;

  srp.band = TheOptions.band;
  srp.focalPixels = ChosenFocalLength(TheOptions);
  srp.method = TheOptions.method;
  srp.averageSeconds = TheOptions.averageSeconds;
  srp.exponent = TheOptions.exponent;
  srp.rootRenewal = kLiveRootRenewal;
  srp.Init(sampleRate);
  mapPerFrame = TheOptions.replayMapPerFrame;
  trigger.saveAll = TheOptions.saveAll;

  camera = std::make_unique<Camera>(pucLibrary != nullptr ? *pucLibrary
                                                          : ChosenCameraLibrary(TheOptions));
  PrepareCamera(*camera, TheOptions);
  cameraOk = camera->Open(TheOptions.shutter) && camera->Start();
  if (PictureSourceChosen(TheOptions)) camera->framesPerSecond = CurrentPictureSourceInfo().framesPerSecond;
  if (!cameraOk) LogPrint("%s is not available.", camera->name.c_str());
  sources.cameraName = camera->name;
  sources.framesPerSecond = camera->framesPerSecond;
  sources.virtualCamera = TheOptions.simulate && !TheOptions.cameraGiven && pucLibrary == nullptr;
  sources.virtualArray = TheOptions.simulate && capturePlatform == nullptr;
  // A first run without the hardware: say once how to see the program work.
  if (!audioOk) {
    const char* hint = "no UMA-16 found: --simulate runs the virtual scene, --camera webcam uses a webcam";
    LogPrint("%s", hint);
    notice = hint;
    noticeUntil = NowSeconds() + kHintSeconds;
  }

  windowShown = DisplayAvailable();
  if (windowShown) {
    // A display that is there but refuses the window (a desktop without
    // window station, a back end that cannot start) makes OpenCV throw:
    // the program runs on without a window as if there were no display.
    try {
      WindowCallMark mark(*this);
      cv::namedWindow(kWindowName, cv::WINDOW_NORMAL | cv::WINDOW_GUI_NORMAL);
      // The window is known to OpenCV by its first title; what it shows
      // names the real sources.
      if (SourceWindowTitle(sources) != kWindowName) cv::setWindowTitle(kWindowName, SourceWindowTitle(sources));
      workArea = ScreenWorkArea();
      const cv::Size area = StartWindowArea(cv::Size(kCanvasWidth, kCanvasHeight), workArea.size());
      cv::resizeWindow(kWindowName, area.width, area.height);
      if (!workArea.empty()) {
        // At the top of the work area, centred: where the window manager put
        // the small window it opened with, the grown one may reach below
        // the screen.
        cv::moveWindow(kWindowName, workArea.x + std::max(0, (workArea.width - area.width) / 2), workArea.y);
      }
      if (area != StartWindowArea(cv::Size(kCanvasWidth, kCanvasHeight), cv::Size())) {
        LogPrint("window: %d x %d, to fit the screen's work area of %d x %d", area.width, area.height,
                 workArea.width, workArea.height);
      }
      if (TheOptions.fullscreen) {
        cv::setWindowProperty(kWindowName, cv::WND_PROP_FULLSCREEN, cv::WINDOW_FULLSCREEN);
      }
    } catch (const cv::Exception& e) {
      LogPrint("window: cannot be opened (%s), running without a window", e.err.c_str());
      windowShown = false;
    }
    // After the window's library has set itself up, so that the handler
    // runs before the library's own teardown.
    if (windowShown) WatchForWindowLoss();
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
  lastAudioArrival = startTime;
  lastCameraArrival = startTime;
}

// A device that stops delivering (pulled out, driver hung) is not detected
// by the capture or the camera, which keep retrying: the loop notices that
// nothing new came for kStalledAfter seconds, says so once, and stops
// showing stale data as if it were live; when data comes back it says that
// too.
void LiveLoop::WatchAudio(double now) {
  if (audioOk) {
    const std::int64_t total = audio->ring.TotalFrames();
    if (total != lastAudioTotal) {
      lastAudioTotal = total;
      lastAudioArrival = now;
      if (audioStopped) {
        audioStopped = false;
        LogPrint("UMA-16 delivering again");
      }
    } else if (!audioStopped && now - lastAudioArrival >= kStalledAfter) {
      audioStopped = true;
      level = -120.0;  // the meter goes empty: no level is known
      LogPrint("UMA-16 stopped delivering");
    }
  }
}

// Called after the turn's attempt to copy a new picture, so that a turn that
// took long (a busy machine) is not taken for a camera that stopped.
void LiveLoop::WatchCamera(double now) {
  if (cameraOk && !replayActive) {
    if (cameraStopped && now - lastCameraArrival < kStalledAfter) {
      cameraStopped = false;
      LogPrint("%s delivering again", camera->name.c_str());
    } else if (!cameraStopped && now - lastCameraArrival >= kStalledAfter) {
      cameraStopped = true;
      LogPrint("%s stopped delivering", camera->name.c_str());
    }
  }
}

// Without a window nothing waits for keys: the loop would spin hundreds of
// turns a second for nothing. It runs at the camera's live picture rate
// instead.
void LiveLoop::PaceWithoutWindow(double turnStart) {
  const double rest = turnStart + kLiveDecodeInterval - NowSeconds();
  if (rest > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(rest));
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
      TakeClip(trigger.pendingTrigger, trigger.pendingReplay);
      trigger.pendingTrigger = -1;
    }
    PlaceSounds(total);
  }
  if (!saveQueue.empty() && !saveState.busy.load()) StartQueuedSave();

  WatchAudio(now);

  // 2. Live map from the newest block, once 1,024 new frames are in. The
  // block is copied only when a map is due, and the count taken before the
  // copy, so that frames that come during it count towards the next map.
  if (!replayActive && audioOk && !audioStopped) {
    const std::int64_t total = audio->ring.TotalFrames();
    if (total - lastMapTotal >= kMapEveryFrames && audio->ring.CopyLatest(liveBlock.data())) {
      lastMapTotal = total;
      level = srp.Process(liveBlock.data(), smoothing);
      ++maps;
    }
  }

  // 3. Replay clock and frame choice, and the clip's maps per frame while
  // they are being made.
  if (replayActive) {
    UpdateReplay(now);
    if (mapPerFrame) AdvanceMapTrack(kTrackSecondsPerTurn);
  }

  // 4. Live picture, at most 30 times a second.
  if (!replayActive && cameraOk && now - lastLiveDecode >= kLiveDecodeInterval) {
    if (camera->CopyLatestIfNew(liveRaw, lastSeen)) {
      DecodeInto(liveRaw);
      lastLiveDecode = now;
      lastCameraArrival = now;
    }
  }
  WatchCamera(now);

  // 5. Compose. The replay view draws the whole canvas itself. The live
  // view starts from the picture, which covers the top 600 rows: only the
  // rows below it are cleared.
  bool mapDrawn = false;
  if (replayActive) {
    ComposeReplayCanvas(now);
  } else {
    canvas(cv::Rect(0, 600, kCanvasWidth, kCanvasHeight - 600)).setTo(cv::Scalar(24, 24, 24));
    cv::Mat pictureArea = canvas(cv::Rect(0, 0, kCanvasWidth, 600));
    cv::cvtColor(grey, pictureArea, cv::COLOR_GRAY2BGR);
    WaveformCurves(trigger.historyMin, trigger.historyMax, waveScale, stripLow, stripHigh);
    LiveViewState view;
    view.audioOk = audioOk;
    view.cameraOk = cameraOk;
    view.audioStopped = audioStopped;
    view.cameraStopped = cameraStopped;
    view.cameraName = camera->name.c_str();
    view.cameraRefusal = camera->refusal.c_str();
    view.triggerPending = trigger.pendingTrigger >= 0;
    view.autoReplay = trigger.autoReplay;
    view.mirror = srp.mirror;
    view.flip = srp.flip;
    view.level = level;
    view.threshold = TheOptions.threshold;
    view.smoothing = smoothing;
    view.notice = now < noticeUntil ? notice.c_str() : nullptr;
    const bool wantMap = audioOk && !audioStopped && level > TheOptions.threshold;
    view.band = srp.band;
    view.mapRangeDb = kMapRangesDb[mapRangeIndex];
    if (srp.method != &kMapMethods[0]) view.method = srp.MethodText();
    view.levelMap = srp.method->levels;
    if (view.mapRangeDb > 0) view.peakLevel = srp.PeakLevel();
    mapDrawn = DrawLiveView(canvas, view, wantMap ? srp.CopyMap() : cv::Mat(), stripLow, stripHigh);
  }

  // 6. Show. A canvas like the one shown last (a paused replay, a view
  // whose devices deliver nothing) is not handed to the window again: the
  // window would only convert, scale and draw the same picture. A window
  // of the canvas's shape gets the canvas already scaled to its size.
  if (windowShown && !SameImage(canvas, shownCanvas)) {
    WindowCallMark mark(*this);
    cv::imshow(kWindowName, PictureForWindow(canvas, WindowArea(), windowPicture));
    canvas.copyTo(shownCanvas);
    // Once the window is on the display: its class, for desktop tools, and
    // its frame on the screen.
    if (windowSettleTries >= 0 && windowSettleTries < 30) {
      windowSettleTries = SettleWindow(SourceWindowTitle(sources), workArea) ? -1 : windowSettleTries + 1;
    }
  }
  shownTime = NowSeconds();
  mapShown = mapDrawn;

  // 7. Peak log, once a second while the map is drawn.
  if (mapDrawn && now - lastLevelLog >= 1.0) {
    cv::Point peak;
    cv::minMaxLoc(srp.CopyMap(), nullptr, nullptr, nullptr, &peak);
    const cv::Point pixel = MapCellToPixel(peak.x, peak.y);
    LogPrint("level %.1f dBFS, peak pixel (%d, %d)", level, pixel.x, pixel.y);
    lastLevelLog = now;
  }

  // 8. Keys: typed, or injected by the automatic test.
  int key = kKeyNone;
  if (windowShown) {
    WindowCallMark mark(*this);
    key = cv::waitKeyEx(1);
  } else {
    PaceWithoutWindow(now);
  }
  if (TheOptions.autoSaveTest && key == kKeyNone) key = AutomationKey(now);
  if (TheOptions.demoKnock && key == kKeyNone) key = DemoKnockKey();
  HandleKey(key, now);
  if (stopRequested) return;  // a quit key ends the turn here

  // A stop request from outside (a signal, the console) ends the run as Q
  // does.
  if (const char* by = StopRequestName()) {
    LogPrint("stop requested by %s", by);
    stopRequested = true;
    return;
  }

  // 9. Window closed by the user.
  if (windowShown && WindowClosed()) {
    stopRequested = true;
    return;
  }

  // 10. Automatic stop.
  if (TheOptions.runSeconds > 0 && now - startTime >= TheOptions.runSeconds) {
    TakeScreenshot("screenshot (run-seconds): %s");
    if (TheOptions.autoSaveTest && autoTestStep < 3) {
      FailAutoTest("not finished within the run time");
    }
    stopRequested = true;
    return;
  }
  prevTurnTime = now;
}

void LiveLoop::AdvanceMapTrack(double seconds) {
  if (!clip.valid) return;
  if (clip.track == nullptr) {
    clip.track = StartMapTrack(clip, TheOptions.replayWindow);
    clip.replayWindowFrames = TheOptions.replayWindow;
    if (clip.track == nullptr) return;
  }
  // Logged once, by the call that completes the track.
  if (MapTrackComplete(*clip.track) || !ContinueMapTrack(*clip.track, clip, seconds)) return;
  // Where the map per frame first lights up on the sound's own cell: the
  // moment the sound reached the array, as the maps see it.
  const ClipMapTrack& track = *clip.track;
  const int first = FirstTrackMapAt(track, clip.peakX / 20, clip.peakY / 20, TheOptions.threshold);
  if (first < 0) {
    LogPrint("replay maps: %d maps of %d frames in %.2f s, none on the sound's cell", track.count,
             track.windowFrames, track.seconds);
  } else {
    LogPrint("replay maps: %d maps of %d frames in %.2f s, the first on the sound's cell at t = %+.1f ms",
             track.count, track.windowFrames, track.seconds, 1000.0 * (track.firstTime + first * track.step));
  }
}

void LiveLoop::TakeClip(std::int64_t triggerSample, bool replay) {
  if (!replay) {
    // A clip for the save queue alone: the clip on screen stays.
    if (SaveQueueFull(triggerSample)) return;
    try {
      auto taken = std::make_shared<Clip>();
      AssembleClip(*taken, *audio, srp, *camera, cameraOk, triggerSample);
      taken->source = SourceCaption(sources);
      if (taken->valid) QueueSave(std::move(taken), -1);
    } catch (const std::bad_alloc&) {
      LogPrint("save: not enough memory, the clip of the sound at sample %lld is not saved",
               static_cast<long long>(triggerSample));
    }
    return;
  }
  // With a real camera the clip copies some 1,000 frames: a machine short of
  // memory gives this clip up and goes on live.
  try {
    clip.track.reset();  // a new clip gets maps of its own
    ++clipNumber;
    AssembleClip(clip, *audio, srp, *camera, cameraOk, triggerSample);
    clip.source = SourceCaption(sources);
  } catch (const std::bad_alloc&) {
    clip = Clip();
    LogPrint("replay: not enough memory, clip given up");
    ShowNotice("not enough memory: the clip was given up", NowSeconds());
  }
  if (!clip.valid) return;
  StartReplay();
  if (!TheOptions.saveAll) return;
  if (SaveQueueFull(triggerSample)) return;
  try {
    QueueSave(std::make_shared<Clip>(clip), clipNumber);
  } catch (const std::bad_alloc&) {
    LogPrint("save: not enough memory to copy the clip, not saved");
  }
}

bool LiveLoop::SaveQueueFull(std::int64_t triggerSample) const {
  if (saveQueue.size() < kSaveQueueClips) return false;
  LogPrint("save: %zu clips wait for their save already, the clip of the sound at sample %lld is not saved",
           saveQueue.size(), static_cast<long long>(triggerSample));
  return true;
}

void LiveLoop::QueueSave(std::shared_ptr<Clip> taken, long long number) {
  saveQueue.push_back(QueuedClip{std::move(taken), number});
  if (saveState.busy.load()) LogPrint("save: queued (%zu waiting)", saveQueue.size());
}

void LiveLoop::StartQueuedSave() {
  QueuedClip next = std::move(saveQueue.front());
  saveQueue.pop_front();
  // The video as the replay would show it now: one map, or a map per frame
  // made here first, as for S.
  Clip& c = *next.clip;
  c.mapPerFrame = mapPerFrame;
  c.mapThreshold = TheOptions.threshold;
  if (mapPerFrame) {
    if (c.track == nullptr) {
      c.track = StartMapTrack(c, TheOptions.replayWindow);
      c.replayWindowFrames = TheOptions.replayWindow;
    }
    if (c.track != nullptr) ContinueMapTrack(*c.track, c, 1e9);
  }
  StartSaveJob(std::move(next.clip), next.number);
}

void LiveLoop::PlaceSounds(std::int64_t total) {
  // A block like the clip's: from 512 frames before the loudest sample.
  constexpr std::int64_t kLead = 512;
  while (trigger.unplacedCount > 0) {
    const std::int64_t sound = trigger.unplaced[0];
    const std::int64_t blockStart = std::max<std::int64_t>(0, sound - kLead);
    if (blockStart + kSrpBlockFrames > total) return;  // not all in yet
    std::memmove(trigger.unplaced, trigger.unplaced + 1, sizeof(trigger.unplaced[0]) * (trigger.unplacedCount - 1));
    --trigger.unplacedCount;
    std::vector<float> block(static_cast<std::size_t>(kSrpBlockFrames) * kSrpChannels);
    if (!audio->ring.CopyRange(blockStart, kSrpBlockFrames, block.data())) continue;  // gone from the ring
    // A beamformer of its own: the live map and its average carry on.
    Srp own = srp;
    own.rootRenewal = 1;
    MapOfBlockAt(own, block.data(), 0, 0);
    cv::Point cell;
    cv::minMaxLoc(own.CopyMap(), nullptr, nullptr, nullptr, &cell);
    const cv::Point pixel = MapCellToPixel(cell.x, cell.y);
    LogPrint("sound at sample %lld: peak cell (%d, %d), pixel (%d, %d)%s", static_cast<long long>(sound), cell.x,
             cell.y, pixel.x, pixel.y,
             replayActive ? " during a replay" : trigger.autoReplay ? "" : " (auto replay off)");
  }
}

void LiveLoop::ShowNotice(const std::string& text, double now) {
  notice = text;
  noticeUntil = now + kNoticeSeconds;
}

void LiveLoop::StartReplay() {
  replayActive = true;
  soundsAtReplayStart = trigger.soundsDetected;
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
  std::string title = std::string("REPLAY ") + kReplaySpeedTable[speedIndex].label + BandSuffix(clip.band);
  char status[256];
  // Where the clip on screen waits in the save queue (--save-all).
  int waitsBehind = -1;
  for (std::size_t i = 0; i < saveQueue.size(); ++i) {
    if (saveQueue[i].number == clipNumber) waitsBehind = static_cast<int>(i) + (saveState.busy.load() ? 1 : 0);
  }
  if (now < noticeUntil) {
    FormatInto(status, "%s", notice.c_str());
  } else if (waitsBehind >= 0) {
    FormatInto(status, "save queued: %d %s before it", waitsBehind, waitsBehind == 1 ? "clip" : "clips");
  } else if (saveState.busy.load()) {
    // Its own save's progress, or another clip's.
    FormatInto(status, "saving %s... %d / %d frames", savedClipNumber == clipNumber ? "" : "another clip ",
               saveState.framesDone.load(), saveState.framesTotal.load());
  } else if (savedUntil > now || (savedClipNumber == clipNumber && !saveState.failed)) {
    // The clip's save stays said while the clip is shown.
    // A failed save says so in its own words ("save failed: ...").
    FormatInto(status, saveState.failed ? "%s" : "saved: %s", saveState.resultText.c_str());
  } else {
    FormatInto(status, "frame %d / %zu   video offset %+.0f ms   sound %.1f dBFS", shownIndex + 1,
               clip.frameTimes.size(), videoOffsetMs, clip.level);
  }
  // The trigger watches on: the sounds since this replay began.
  const long long sounds = static_cast<long long>(trigger.soundsDetected - soundsAtReplayStart);
  std::string shown = status;
  if (sounds > 0) shown += "   " + std::to_string(sounds) + (sounds == 1 ? " new sound" : " new sounds");
  clip.mapPerFrame = mapPerFrame;
  clip.mapThreshold = TheOptions.threshold;
  ComposeReplay(canvas, grey, clip, position, title, shown, kReplayHelp, paused,
                kMapRangesDb[mapRangeIndex]);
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
      if (saveState.busy.load()) return kKeyNone;
      // One more turn first: its canvas carries the save's outcome in the
      // status line, for the screenshot.
      if (!autoTestSaveEnded) {
        autoTestSaveEnded = true;
        return kKeyNone;
      }
      // A save that failed or wrote no frame would never let the test on:
      // it ends here instead, with the screenshot that shows the outcome.
      if (saveState.failed || saveState.framesDone.load() == 0) {
        FailAutoTest(saveState.failed ? saveState.resultText.c_str() : "the save wrote no frame");
      }
      autoTestStep = 3;
      return 'p';
    default:
      return 'q';
  }
}

void LiveLoop::FailAutoTest(const char* reason) {
  autoTestFailed = true;
  LogPrint("automatic save test failed: %s", reason);
}

// The demo's sequence: the first replay the sound trigger starts is paused at
// the sound (t = 0, the map on its source), shot, saved, then the program
// quits. Nothing happens before that replay, so the scene runs live as usual.
int LiveLoop::DemoKnockKey() {
  switch (demoStep) {
    case 0:
      if (!replayActive || position < 0.0) return kKeyNone;
      // The turn that crossed t = 0 is already drawn a few ms past it; the
      // paused next turn draws t = 0 itself.
      position = 0.0;
      paused = false;
      demoStep = 1;
      return kKeySpace;
    case 1:
      TakeScreenshot("screenshot (knock): %s");
      demoStep = 2;
      return 's';
    case 2:
      if (saveState.busy.load()) return kKeyNone;
      demoStep = 3;
      return 'q';
    default:
      return 'q';
  }
}

void LiveLoop::TakeScreenshot(const char* logText) {
  char stamp[64];
  FormatFileStamp(ReadLocalTime(), stamp);
  const std::string stem = LogFolder + kPathSeparator + "shot_" + stamp;
  std::string path = stem + ".png";
  std::string reason;
  std::vector<uchar> png;
  bool encoded = false;
  try {
    encoded = cv::imencode(".png", canvas, png);
  } catch (const cv::Exception& e) {
    reason = e.err;
  }
  if (!encoded) {
    LogPrint("screenshot not written: %s (%s)", path.c_str(),
             reason.empty() ? "PNG encoding failed" : reason.c_str());
  } else if (!WriteFreeFile(stem, ".png", png.data(), png.size(), path, reason)) {
    LogPrint("screenshot not written: %s (%s)", path.c_str(), reason.c_str());
  } else {
    LogPrint(logText, path.c_str());
  }
}

void LiveLoop::StartSave() {
  // The video is made as the replay shows it: with a map per frame, every
  // map is made first, so that the job's copy shares a finished track.
  clip.mapPerFrame = mapPerFrame;
  clip.mapThreshold = TheOptions.threshold;
  if (mapPerFrame) AdvanceMapTrack(1e9);
  if (mapPerFrame && clip.track != nullptr) {
    // The video frame where the sound first shows on its own cell, as the
    // saved video will show it (its frames at their moments with the offset).
    const ClipMapTrack& track = *clip.track;
    for (std::size_t k = 0; k < clip.frameTimes.size(); ++k) {
      const double t = clip.frameTimes[k] + videoOffsetMs / 1000.0;
      const int i = NearestTrackMap(track, t);
      if (i >= 0 && TrackMapOnCell(track, i, clip.peakX / 20, clip.peakY / 20, clip.mapThreshold)) {
        LogPrint("save: map per frame, first on the sound's cell in video frame %zu (t = %+.1f ms)", k + 1,
                 t * 1000.0);
        break;
      }
    }
  }
  // The job works on its own copy, with a real camera some hundreds of
  // megabytes: a machine short of memory gives this save up and goes on.
  std::shared_ptr<Clip> copy;
  try {
    copy = std::make_shared<Clip>(clip);
  } catch (const std::bad_alloc&) {
    LogPrint("save: not enough memory to copy the clip, not saved");
    ShowNotice("not enough memory: the clip was not saved", NowSeconds());
    return;
  }
  StartSaveJob(std::move(copy), clipNumber);
}

void LiveLoop::StartSaveJob(std::shared_ptr<Clip> copy, long long number) {
  if (saveThread.joinable()) saveThread.join();
  // By the first save the live view and the replay have set up what they
  // use: the handler, registered again, runs before whatever they
  // registered for the exit since the window opened.
  if (windowShown && saveJobs == 0) WatchForWindowLoss();
  ++saveJobs;
  savedClipNumber = number;
  saveState.busy = true;
  saveState.failed = false;
  saveState.framesDone = 0;
  saveState.framesTotal = static_cast<std::int32_t>(copy->frameTimes.size());
  const std::size_t frames = copy->frameTimes.size();
  saveThread = StartThread(SaveJobWithDisplay, std::move(copy), std::cref(*camera), videoOffsetMs,
                           TheOptions.pictureGain, kMapRangesDb[mapRangeIndex], std::ref(saveState));
  savedUntil = 0.0;
  LogPrint("save: start (%zu frames)", frames);
}

bool LiveLoop::HoldUnsavedClip(bool quit, double now) {
  const bool saved = savedClipNumber == clipNumber && !saveState.failed;  // or being saved
  if (!replayActive || !clip.valid || saved || warnedClipNumber == clipNumber || TheOptions.saveAll) return false;
  warnedClipNumber = clipNumber;
  const char* text = quit ? "clip not saved: S saves, Q again quits" : "clip not saved: S saves, N again discards";
  LogPrint("%s", text);
  ShowNotice(text, now);
  return true;
}

void LiveLoop::HandleKey(int key, double now) {
  if (key == kKeyNone) {
    // Nothing typed; only the save message timer below applies.
  } else if (IsKey(key, {'Q', 'q', kKeyEsc})) {
    if (HoldUnsavedClip(true, now)) return;
    stopRequested = true;
    return;
  }
  const KeyCodes& codes = PlatformKeyCodes();
  if (IsKey(key, {'F', 'f', codes.f11})) {
    fullscreenOn = !fullscreenOn;
    if (windowShown) {
      WindowCallMark mark(*this);
      cv::setWindowProperty(kWindowName, cv::WND_PROP_FULLSCREEN,
                            fullscreenOn ? cv::WINDOW_FULLSCREEN : cv::WINDOW_NORMAL);
    }
  }
  // The map display holds for live, replay and the saved video alike.
  if (IsKey(key, {'D', 'd'})) {
    mapRangeIndex = (mapRangeIndex + 1) % kMapRangeCount;
    if (kMapRangesDb[mapRangeIndex] > 0) {
      LogPrint("dB display %d dB", kMapRangesDb[mapRangeIndex]);
    } else {
      LogPrint("dB display off");
    }
  }
  if (IsKey(key, {'P', 'p'}) || (!replayActive && IsKey(key, {'S', 's'}))) {
    TakeScreenshot("screenshot: %s");
  }
  if (!saveState.busy.load() && saveState.framesTotal.load() > 0 &&
      (saveState.failed || saveState.framesDone.load() == saveState.framesTotal.load()) &&
      savedUntil == 0.0) {
    savedUntil = now + 5.0;
  }
  if (key == kKeyNone) return;

  if (replayActive) {
    if (key == kKeySpace) {
      paused = !paused;
    } else if (IsKey(key, {'S', 's'})) {
      // One save at a time, and one per clip: a second S says why it saves
      // nothing.
      if (TheOptions.saveAll) {
        ShowNotice("--save-all saves every clip", now);
      } else if (saveState.busy.load()) {
        LogPrint("save: a save is running, this clip is not saved");
        ShowNotice("a save is running: press S again once it is done", now);
      } else if (savedClipNumber == clipNumber && !saveState.failed) {
        LogPrint("save: already saved as %s", saveState.resultText.c_str());
        ShowNotice("already saved as " + saveState.resultText, now);
      } else if (clip.valid) {
        StartSave();
      }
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
    } else if (IsKey(key, {'M', 'm'})) {
      mapPerFrame = !mapPerFrame;
      LogPrint("replay maps: %s", mapPerFrame ? "map per frame" : "one map");
    } else if (IsKey(key, {'N', 'n', 'L', 'l', kKeyEnter})) {
      if (HoldUnsavedClip(false, now)) return;
      replayActive = false;
      std::fill(srp.map.begin(), srp.map.end(), 0.0f);
      lastSeen = 0;
      lastCameraArrival = now;  // no live frames were copied during the replay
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
  } else if (IsKey(key, {'K', 'k'})) {
    // The next map method starts its average afresh, like a new band.
    srp.method = &NextMapMethod(*srp.method);
    srp.ResetAverage();
    std::fill(srp.map.begin(), srp.map.end(), 0.0f);
    LogPrint("map method %s", srp.MethodText().c_str());
  } else if (IsKey(key, {'B', 'b'})) {
    // A new beamformer for the next band; Init starts its map afresh, so
    // nothing of the old band lingers in the picture.
    srp.band = NextBandPreset(srp.band);
    srp.Init(sampleRate);
    LogPrint("band %d-%d Hz", srp.band.low, srp.band.high);
  } else if (IsKey(key, {'+', '=', ';'})) {
    TheOptions.threshold += 3.0;
    LogPrint("threshold %.0f", TheOptions.threshold);
  } else if (key == '-') {
    TheOptions.threshold -= 3.0;
    LogPrint("threshold %.0f", TheOptions.threshold);
  } else if (key == '[' || key == ']') {
    smoothing = NextSmoothing(smoothing, key == ']' ? +1 : -1);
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
      trigger.pendingReplay = true;
      LogPrint("replay now (key)");
    }
  }
}

void LiveLoop::FinishSave() {
  if (saveThread.joinable()) {
    if (saveState.busy.load()) LogPrint("waiting for saving to finish ...");
    saveThread.join();
  }
  // Nothing that was taken is lost: the clips that wait are saved too.
  if (!saveQueue.empty()) LogPrint("saving the %zu clips that wait ...", saveQueue.size());
  while (!saveQueue.empty()) {
    StartQueuedSave();
    saveThread.join();
  }
}

bool LiveLoop::WindowClosed() {
  WindowCallMark mark(*this);
  return cv::getWindowProperty(kWindowName, cv::WND_PROP_VISIBLE) < 1.0;
}

void LiveLoop::TearDown() {
  const double seconds = NowSeconds() - startTime;
  LogPrint("live loop: %lld turns (%.0f per second), %lld maps (%.2f per second), %lld audio frames "
           "skipped by the trigger",
           static_cast<long long>(turns), turns / seconds, static_cast<long long>(maps), maps / seconds,
           static_cast<long long>(trigger.skippedFrames));
  LogPrint("stopping");
  FinishSave();
  audio->Stop();
  if (cameraOk) camera->Stop();
  camera->Close();
  if (windowShown) cv::destroyAllWindows();
}
