#pragma once
// Live mode: sets up the audio capture, the beamformer, the camera and the
// window, runs turns (trigger, live map, camera picture or replay, drawing,
// keys) until a stop is requested, then tears everything down in order.
//
// Main thread only. The capture thread writes the audio ring, the camera's
// transfer thread the camera's frames, and a save job works on its own copy
// of the clip; everything else here belongs to the main thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "app/sound_trigger.h"
#include "audio/audio_capture.h"
#include "camera/camera.h"
#include "camera/source_name.h"
#include "export/save_job.h"
#include "imaging/srp.h"
#include "replay/clip.h"

extern const char kWindowName[];
// The help line of the replay view.
extern const char kReplayHelp[];

class LiveLoop {
 public:
  // Runs live mode to its end; returns once the teardown is complete.
  void Run();

  // The device tables to use instead of those that --simulate chooses (for
  // tests that drive the loop with scripted devices). Set before Run.
  const CapturePlatform* capturePlatform = nullptr;
  const PucLibrary* pucLibrary = nullptr;

  // Devices and results of the set-up.
  std::unique_ptr<AudioCapture> audio;
  std::unique_ptr<Camera> camera;
  Srp srp;
  bool audioOk = false;
  bool cameraOk = false;
  std::int32_t sampleRate = 48000;
  bool windowShown = false;  // false without a display: no window, no keys
  // The screen's work area at start (empty when unknown), and the window's
  // settling once it is on the display (its class, its frame within the
  // work area): tried in the first turns that show it (-1 once done).
  cv::Rect workArea;
  int windowSettleTries = 0;
  SourceNames sources;       // for the window's title and the clips' captions

  // Live view.
  double level = -120.0;
  double smoothing = 0.6;
  std::int64_t lastMapTotal = 0;
  std::uint64_t lastSeen = 0;
  double lastLiveDecode = 0.0;
  double lastLevelLog = 0.0;
  double startTime = 0.0;
  double prevTurnTime = 0.0;
  float waveScale = 0.02f;
  // A device that started but stopped delivering: no audio frame, or no
  // good camera frame, for kStalledAfter seconds. Checked in live turns.
  static constexpr double kStalledAfter = 0.5;
  bool audioStopped = false;
  bool cameraStopped = false;
  std::int64_t lastAudioTotal = 0;
  double lastAudioArrival = 0.0;
  double lastCameraArrival = 0.0;
  // For the closing line: how the loop kept up.
  std::int64_t turns = 0;
  std::int64_t maps = 0;

  SoundTrigger trigger;

  // Replay and keys.
  bool replayActive = false;
  bool paused = false;
  int speedIndex = 1;
  double position = -0.5;
  int shownIndex = -1;
  double videoOffsetMs = 0.0;
  double savedUntil = 0.0;
  // A notice that replaces the status line until noticeUntil.
  std::string notice;
  double noticeUntil = 0.0;
  // Clips are counted as they are taken; a save remembers whose it was, so
  // that S on a clip already saved says so instead of saving it again.
  long long clipNumber = 0;
  long long savedClipNumber = -1;
  // The clip whose loss N or Q has announced: the next N or Q goes on.
  long long warnedClipNumber = -1;
  int mapRangeIndex = 0;  // into kMapRangesDb (key D); 0 = peak-normalised map
  bool mapPerFrame = false;  // the replay's maps: one, or one per frame (key M in replay)
  bool fullscreenOn = false;
  int autoTestStep = 0;
  bool autoTestFailed = false;  // the program then ends with exit code 1
  bool autoTestSaveEnded = false;  // its save was seen ended for a turn
  int demoStep = 0;
  bool stopRequested = false;
  Clip clip;
  std::thread saveThread;
  SaveState saveState;
  // Clips waiting for the save job (--save-all), oldest first, at most
  // kSaveQueueClips; number is the clip's clipNumber while it is the clip on
  // screen, -1 for a clip taken in the background.
  struct QueuedClip {
    std::shared_ptr<Clip> clip;
    long long number = -1;
  };
  static constexpr std::size_t kSaveQueueClips = 4;
  std::deque<QueuedClip> saveQueue;
  int saveJobs = 0;  // save jobs started
  // The trigger's count of sounds when the replay on screen began.
  std::int64_t soundsAtReplayStart = 0;

  // Pictures and buffers, allocated in the set-up.
  cv::Mat decoded;  // 600 x 800 CV_8UC1, target of every decode
  cv::Mat grey;     // brightened picture shown in the picture area
  cv::Mat canvas;   // 760 x 800 CV_8UC3, the window content
  cv::Mat shownCanvas;  // a copy of the canvas last handed to the window
  cv::Mat windowPicture;  // the canvas scaled to the window's area, when the loop scales it
  std::vector<std::uint8_t> liveRaw;
  std::vector<float> liveBlock;
  std::vector<float> stripLow;
  std::vector<float> stripHigh;

  // Assembles the clip of a trigger and, when there is one, replays it (and
  // with --save-all queues it for saving); with replay false the clip only
  // goes to the save queue, and the clip on screen stays. Out of memory, the
  // clip is given up with a log line and a notice.
  void TakeClip(std::int64_t triggerSample, bool replay = true);
  // Enters replay at the start of the clip.
  void StartReplay();
  // Shows text in place of the status line for a few seconds from now.
  void ShowNotice(const std::string& text, double now);
  // Writes the canvas as a new file logs/shot_<stamp>.png (or the next free
  // _2, _3 ... name) and logs logText with the path (logText holds one %s);
  // a picture that could not be written is logged as "screenshot not
  // written: <path> (<reason>)".
  void TakeScreenshot(const char* logText);
  // Ends the automatic save test as failed, with the log line "automatic
  // save test failed: <reason>".
  void FailAutoTest(const char* reason);
  // Waits for a running save to finish (saying so in the log) and joins its
  // thread.
  void FinishSave();
  // Handles one key code (after the automation), as a typed key would be.
  void HandleKey(int key, double now);

  // The three stages of Run, public so that a benchmark can drive the turns
  // one by one and look at the loop between them.
  void SetUp();
  void Turn();
  void TearDown();
  // What the last turn showed: whether it drew the live map, and NowSeconds
  // once the canvas had been handed to the window (composed, without one).
  bool mapShown = false;
  double shownTime = 0.0;

 private:
  void DecodeInto(const std::vector<std::uint8_t>& frame);
  void WatchAudio(double now);
  void WatchCamera(double now);
  void PaceWithoutWindow(double turnStart);
  void UpdateReplay(double now);
  void ComposeReplayCanvas(double now);
  int AutomationKey(double now);
  int DemoKnockKey();
  void StartSave();
  void StartSaveJob(std::shared_ptr<Clip> copy, long long number);
  // True, with a log line saying the sound's clip is not saved, when the
  // save queue holds all it may.
  bool SaveQueueFull(std::int64_t triggerSample) const;
  void QueueSave(std::shared_ptr<Clip> taken, long long number);
  void StartQueuedSave();
  // Logs where on the map each detected sound lies, once its block is in.
  void PlaceSounds(std::int64_t total);
  bool WindowClosed();
  // True when N (leave) or Q (quit) in a replay would leave a clip that is
  // neither saved nor being saved: the first such key only says so.
  bool HoldUnsavedClip(bool quit, double now);
  // Makes the clip's maps per frame for up to `seconds` (starting its track
  // when it has none), and logs their summary once they are complete.
  void AdvanceMapTrack(double seconds);
};
