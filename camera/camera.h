#pragma once
// The INFINICAM GbE-2 for the whole run: opened through the camera library
// table at 800 x 600 and 1,000 frames per second, it receives every frame in
// a transfer callback that keeps the newest good frame (polled by the live
// view) and a history of the last 2,100 good frames with their receive times
// and unwrapped sequence numbers (read by clip assembly). A frame is kept as
// the raw transfer data, `xferSize` bytes; DecodeFrame turns it into an 8-bit
// grey picture.
//
// Thread safety: Open, Start, Stop and Close run on the main thread.
// OnXferData runs on the library's transfer thread. CopyLatestIfNew may be
// called from any thread. DecodeFrame may be called from any thread, also
// from two at once, between a successful Open and Close. Readers of the
// history hold `mutex` while they read it and nothing else while they hold
// it.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "camera/puc_library.h"

// What the program asks of the camera.
constexpr std::uint32_t kCameraWidth = 800;
constexpr std::uint32_t kCameraHeight = 600;
constexpr std::uint32_t kCameraFramesPerSecond = 1000;
// Good frames kept in the history: 2.1 s at 1,000 frames per second.
constexpr int kCameraHistoryFrames = 2100;
// Frames that the library buffers on its side.
constexpr std::uint32_t kCameraLibraryRingFrames = 64;

class Camera {
 public:
  // A camera driven through `library` (by default the platform's). Opens
  // nothing yet.
  explicit Camera(const PucLibrary& library = PlatformPucLibrary());
  // Ends a transfer that is still running and releases the device, without
  // logging; the normal way out is Stop, then Close.
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // Initialises the library, finds and opens the first camera, sets 800 x
  // 600, 1,000 frames per second and 1/`shutter` s, reads the size, the
  // quantization block and the transfer size, and allocates every buffer;
  // logs one line per step. Returns false at the first failing step (or when
  // the buffers cannot be allocated); `handle` may then already be set, and
  // Close releases it. Main thread. Requires: called once.
  bool Open(std::uint32_t shutter);

  // Sets the library's ring to 64 frames and begins the transfer with
  // OnXferData and this camera as user pointer; logs "PUC_BeginXferData: %d".
  // Returns true when the transfer runs. Main thread, after a successful
  // Open; returns false without calling the library otherwise.
  bool Start();

  // The transfer callback (`user` is the Camera). Counts the frame, unwraps
  // its sequence number and, unless it is damaged, copies it into `latest`
  // and the next history slot. A null record, data pointer or user pointer is
  // ignored. Library's transfer thread; takes `mutex` for the counters and
  // the two copies; allocates nothing.
  static void OnXferData(const PucTransferRecord* record, void* user);

  // When a good frame arrived since the caller's last successful call
  // (`newFrameCount` differs from `lastSeen`), copies `latest` into
  // `destination` (resized to `xferSize` if it has another size: give it that
  // size once beforehand and no call allocates), sets `lastSeen` and returns
  // true; otherwise returns false and leaves both alone. The caller starts
  // with lastSeen = 0 and decodes its copy after the call. Any thread; takes
  // `mutex`.
  bool CopyLatestIfNew(std::vector<std::uint8_t>& destination, std::uint64_t& lastSeen);

  // Decodes one frame's transfer data (`dataBytes` of it, at least
  // `xferSize`) into `pixels`, an 8-bit single-channel picture of `height`
  // rows `lineBytes` apart (800 x 600 with pitch 800), using `threadCount`
  // decoder threads (4 for the live view and the replay, 2 for the save job).
  // Returns true when the library decoded it. Returns false without calling
  // the library when the camera is not open, when the data is shorter than
  // `xferSize` or when `pixelBytes` cannot hold height x lineBytes (a camera
  // that reports a larger picture than the caller's); the pixels are then
  // untouched. Any thread, also two at once; takes no lock, as the fields it
  // reads do not change after Open.
  bool DecodeFrame(const std::uint8_t* data, std::size_t dataBytes, std::uint8_t* pixels,
                   std::size_t pixelBytes, int threadCount) const;

  // Ends the transfer (PUC_EndXferData), then logs "GbE-2 total: received
  // %ld, damaged %ld". Main thread; does nothing unless Start succeeded and
  // Stop was not called since.
  void Stop();

  // Releases the device (PUC_CloseDevice) when `handle` is set, also after a
  // failed Open or Start, and clears `handle`. A transfer that is still
  // running is ended first. Main thread.
  void Close();

  // The table every library call goes through. Set by the constructor.
  const PucLibrary* library;

  // Set before Open, main thread; read without a lock afterwards. A picture
  // source other than the GbE-2 names itself, keeps a history fitting its
  // frame rate and moves its frames back by its latency (frame_time.h).
  std::string name = "GbE-2";                  // in the camera's own log lines
  int historyFrames = kCameraHistoryFrames;    // slots of the history, at least 1
  double latencySeconds = 0.0;                 // light to arrival
  double framesPerSecond = kCameraFramesPerSecond;  // the source's real rate

  // Written by Open on the main thread before the transfer starts; read
  // without a lock afterwards (they do not change while frames arrive).
  PucHandle handle = nullptr;           // 0 means none
  std::uint32_t width = 0;              // picture size reported by the camera
  std::uint32_t height = 0;
  std::uint32_t lineBytes = 0;          // width rounded up to a multiple of 4
  std::uint32_t xferSize = 0;           // bytes of one frame's transfer data
  PucQuantization quantization = {};    // passed to every decode
  // What a camera that is there refused, when Open failed for it:
  // "GbE-2 refused shutter 500 (code -2)", "GbE-2 gives 640 x 480 pictures,
  // not 800 x 600". Empty when the camera was not found (or opened).
  std::string refusal;

  // Guards every field below. Written by OnXferData (library thread) and
  // Open; read by CopyLatestIfNew, clip assembly and Stop.
  mutable std::mutex mutex;
  std::vector<std::uint8_t> latest;     // newest good frame, xferSize bytes
  std::uint64_t newFrameCount = 0;      // good frames copied into latest
  std::int32_t receivedCount = 0;       // callbacks with data, damaged included
  std::int32_t damagedCount = 0;        // callbacks with the damaged flag set
  // History of good frames: slots 0 .. ringFill - 1 are valid; the next good
  // frame goes to slot ringWrite. Each slot has xferSize bytes, its receive
  // time (NowSeconds) and its unwrapped sequence number.
  std::vector<std::vector<std::uint8_t>> ring;
  std::vector<double> ringTimes;
  std::vector<std::int64_t> ringSeqs;
  std::uint64_t ringWrite = 0;
  std::uint64_t ringFill = 0;
  std::int64_t seqExtended = -1;        // unwrapped number of the last callback; -1 before
  std::uint16_t lastSeq = 0;            // raw number of the last callback

 private:
  // Main thread only.
  bool opened = false;        // Open succeeded and Close was not called since
  bool transferring = false;  // Start succeeded and Stop was not called since
};
