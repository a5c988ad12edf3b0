#include "offline/offline_video.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "diag/log.h"
#include "diag/new_file.h"
#include "diag/platform.h"
#include "diag/stop_request.h"
#include "diag/thread_start.h"
#include "export/clip_side.h"
#include "export/mpeg4_writer.h"
#include "export/save_job.h"
#include "export/video_check.h"
#include "imaging/srp.h"
#include "offline/map_data.h"
#include "offline/offline_input.h"
#include "replay/canvas_text.h"
#include "replay/map_caption.h"
#include "replay/replay_view.h"

namespace {

// Frames per piece of the first pass's waveform, and the default hop.
constexpr int kHop = 1024;
constexpr double kPlaybackFps = 30.0;
constexpr int kStripTop = 600;
constexpr int kStripHeight = 100;
constexpr double kProgressAfterSeconds = 2.0;
// Hops whose maps are made together, on all cores; two chunks of canvases
// (2 x 16 x 1.8 MB) are in memory at a time.
constexpr int kChunkHops = 16;

// One hop's result, made on a worker and logged by the main thread in order.
struct HopResult {
  double level = 0.0;
  double t = 0.0;
  cv::Point pixel;
  double peakLevel = 0.0;    // the peak direction's level, for the map data
  bool below = false;        // below the threshold: no map drawn
  std::vector<float> map;    // the map, when map data is written
};

// Writes the frames of one chunk while the main thread makes the next: two
// sets of canvases taken in turn, each either the main thread's to draw
// into or the encoder thread's to write.
class FrameEncoder {
 public:
  explicit FrameEncoder(VideoOut& video) : video_(video) {}
  FrameEncoder(const FrameEncoder&) = delete;
  FrameEncoder& operator=(const FrameEncoder&) = delete;
  ~FrameEncoder() {
    std::string ignored;
    Finish(ignored);
  }

  // Makes the frames, once for the whole video: canvases, or their YUV
  // pictures when the writer takes those. Then starts the thread. May throw
  // cv::Exception (no memory) or std::system_error (no thread).
  void Start() {
    for (std::vector<cv::Mat>& set : sets_) {
      set.resize(kChunkHops);
      for (cv::Mat& frame : set) {
        if (video_.TakesYuv()) {
          frame.create(kCanvasHeight * 3 / 2, kCanvasWidth, CV_8UC1);
        } else {
          frame.create(kCanvasHeight, kCanvasWidth, CV_8UC3);
        }
      }
    }
    thread_ = StartThread([this] { Run(); });
  }

  // The next set to draw into, once the encoder has written what it held;
  // nullptr when the encoder failed or stopped.
  std::vector<cv::Mat>* FreeSet() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return pending_[next_] == 0 || failed_; });
    if (failed_) return nullptr;
    return &sets_[next_];
  }

  // Hands the set from FreeSet, with its first `frames` canvases drawn, to
  // the encoder.
  void Submit(int frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_[next_] = frames;
    next_ ^= 1;
    changed_.notify_all();
  }

  // Waits until everything submitted is written (or the encoder failed or
  // stopped) and ends the thread. Returns the frames written; error
  // receives the writer's reason or OpenCV's message when a write failed.
  std::uint64_t Finish(std::string& error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finishing_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    error = error_;
    return written_;
  }

 private:
  void Run() {
    int set = 0;
    for (;;) {
      int frames = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return pending_[set] > 0 || finishing_; });
        frames = pending_[set];
        if (frames == 0) return;  // finishing, and nothing left
      }
      try {
        for (int i = 0; i < frames; ++i) {
          // A stop request ends the video between two frames; the first
          // write that fails ends it with the writer's reason.
          std::string reason;
          const bool stop = StopRequestName() != nullptr;
          if (stop || !WriteVideoOut(video_, sets_[set][static_cast<std::size_t>(i)], reason)) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stop) error_ = reason;
            failed_ = true;
            changed_.notify_all();
            return;
          }
          std::lock_guard<std::mutex> lock(mutex_);
          ++written_;
        }
      } catch (const std::exception& e) {
        // OpenCV's exceptions (and a failed allocation) end the video, not
        // the program.
        const cv::Exception* cvError = dynamic_cast<const cv::Exception*>(&e);
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = cvError != nullptr ? cvError->err : e.what();
        failed_ = true;
        changed_.notify_all();
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      pending_[set] = 0;
      set ^= 1;
      changed_.notify_all();
    }
  }

  VideoOut& video_;
  std::vector<cv::Mat> sets_[2];
  std::mutex mutex_;
  std::condition_variable changed_;
  int pending_[2] = {0, 0};  // frames of each set waiting to be written
  int next_ = 0;             // the set the main thread draws into next
  bool finishing_ = false;
  bool failed_ = false;  // a write failed, or a stop request came
  std::string error_;
  std::uint64_t written_ = 0;
  std::thread thread_;
};

// Closes a video that will not be finished and removes its file.
void DiscardVideo(VideoOut& video, const std::string& path) {
  std::string ignored;
  try {
    CloseVideoOut(video, ignored);
  } catch (const cv::Exception&) {
  }
  std::remove(path.c_str());
}

// "[#####.....]  45 %  23.1x real time, 3 s left" on one console line.
void ShowProgress(double done, double audioSeconds, double wallSeconds) {
  const int width = 30;
  const int filled = static_cast<int>(done * width);
  char bar[width + 1];
  for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
  bar[width] = '\0';
  const double speed = wallSeconds > 0.0 ? audioSeconds * done / wallSeconds : 0.0;
  const double left = done > 0.0 ? wallSeconds * (1.0 - done) / done : 0.0;
  std::printf("\r[%s] %3d %%  %.1fx real time, %.0f s left ", bar, static_cast<int>(done * 100.0), speed, left);
  std::fflush(stdout);
}

}  // namespace

int RunOfflineVideo(const std::string& path, const OfflineSettings& settings,
                    const std::string& picturePath) {
  const double started = NowSeconds();
  // The background: grey, or the given picture at the camera's size.
  cv::Mat background(kPictureHeight, kPictureWidth, CV_8UC3, cv::Scalar(60, 60, 60));
  if (!picturePath.empty()) {
    cv::Mat loaded;
    try {
      loaded = cv::imread(picturePath, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
    }
    if (loaded.empty()) {
      LogPrint("offline: cannot read the picture %s", picturePath.c_str());
      return 1;
    }
    cv::resize(loaded, background, cv::Size(kPictureWidth, kPictureHeight), 0, 0, cv::INTER_AREA);
  }

  // Pass 1: length and the waveform (channel mean) in pieces of 1,024
  // frames, spread over the strip's columns afterwards.
  OfflineReader stream;
  std::string problem;
  if (!OpenOfflineReader(path, settings.raw, stream, problem)) {
    LogPrint("%s", problem.c_str());
    return 1;
  }
  const int rate = stream.rate;
  std::vector<float> pieceMin, pieceMax;
  OfflineScan scan;
  std::string warning;
  const bool scanned = ScanOfflineInput(stream, scan, problem, warning, [&](const float* samples, std::size_t got) {
    // A long recording's first pass stops as well; nothing is written yet.
    if (StopRequestName() != nullptr) return false;
    for (std::size_t from = 0; from < got; from += kHop) {
      const std::size_t to = std::min(got, from + kHop);
      float lo = 0.0f, hi = 0.0f;
      for (std::size_t n = from; n < to; ++n) {
        float sum = 0.0f;
        for (int k = 0; k < kSrpChannels; ++k) sum += samples[n * kSrpChannels + static_cast<std::size_t>(k)];
        lo = std::min(lo, sum / kSrpChannels);
        hi = std::max(hi, sum / kSrpChannels);
      }
      pieceMin.push_back(lo);
      pieceMax.push_back(hi);
    }
    return true;
  });
  if (!warning.empty()) LogPrint("%s", warning.c_str());
  if (!scanned) {
    CloseOfflineReader(stream);
    if (!problem.empty()) LogPrint("%s", problem.c_str());
    return 1;
  }
  const std::uint64_t frames = scan.frames;
  FrequencyBand band = settings.band;
  if (band == kFullBand && !settings.bandGiven && band.high > rate / 2) band.high = rate / 2;
  if (band.low < 100 || band.high > rate / 2 || band.low >= band.high) {
    LogPrint("offline: the band %d-%d Hz is outside 100 to %d Hz (half of %s's rate)", band.low,
             band.high, rate / 2, path.c_str());
    CloseOfflineReader(stream);
    return 1;
  }
  float scale = 1e-12f;
  for (std::size_t i = 0; i < pieceMin.size(); ++i) scale = std::max({scale, -pieceMin[i], pieceMax[i]});
  std::vector<float> waveMin(kCanvasWidth, 0.0f), waveMax(kCanvasWidth, 0.0f);
  // Each column shows the pieces within it, or the one it lies in when a
  // short recording has fewer pieces than columns.
  const std::size_t pieces = pieceMin.size();
  for (std::size_t c = 0; c < static_cast<std::size_t>(kCanvasWidth); ++c) {
    const std::size_t from = c * pieces / kCanvasWidth;
    const std::size_t to = std::max(from + 1, (c + 1) * pieces / kCanvasWidth);
    for (std::size_t i = from; i < to && i < pieces; ++i) {
      waveMin[c] = std::min(waveMin[c], pieceMin[i] / scale);
      waveMax[c] = std::max(waveMax[c], pieceMax[i] / scale);
    }
  }

  // The video, under a temporary name until it is complete.
  const std::string finalStem = OfflineOutputStem(settings, path, "_map");
  const std::string tempStem = PartialStem(finalStem);
  VideoOut video;
  std::string temp;
  std::string reason;
  try {
    if (!OpenVideoByWriterAttempts(tempStem, cv::Size(kCanvasWidth, kCanvasHeight), video, temp, reason)) {
      LogPrint("offline video %s: could not open a video file (%s)", path.c_str(), reason.c_str());
      CloseOfflineReader(stream);
      return 1;
    }
  } catch (const cv::Exception& e) {
    LogPrint("offline video %s: could not open a video file (%s)", path.c_str(), e.err.c_str());
    CloseOfflineReader(stream);
    return 1;
  }

  Srp srp;
  srp.band = band;
  // A saved clip's audio is shown as its own map was made: mirror, flip and
  // lens from its side file.
  const ClipSide side = ReadClipSide(path);
  if (!side.problems.empty()) LogPrint("offline: %s", ClipSideProblemText(side).c_str());
  if (side.found) {
    srp.mirror = side.mirror;
    srp.flip = side.flip;
    srp.focalPixels = side.focalPixels;
  }
  ChooseMapMethod(srp, settings, side);
  const int hop = settings.hop;
  srp.hopFrames = hop;
  srp.windowFrames = settings.windowFrames;
  srp.Init(rate);
  // Each map's block ends hop frames after the one before: the next chunk
  // starts with the last `overlap` frames of this one.
  const int overlap = std::max(0, kSrpBlockFrames - hop);
  const std::uint64_t count = (frames - kSrpBlockFrames) / hop + 1;
  const double audioSeconds = static_cast<double>(frames) / rate;
  const double mapsPerSecond = static_cast<double>(rate) / hop;
  const std::string bandText = BandSuffix(band);
  char rateText[160];
  const std::string methodText = srp.method == &kMapMethods[0] ? "" : "  " + srp.MethodText();
  char hopText[16];  // "1,024", "48"
  if (hop >= 1000) {
    std::snprintf(hopText, sizeof hopText, "%d,%03d", hop / 1000, hop % 1000);
  } else {
    std::snprintf(hopText, sizeof hopText, "%d", hop);
  }
  std::snprintf(rateText, sizeof rateText, "%.3f maps/s (%s-frame hop at %d Hz), played at 30 fps = %.2fx%s%s",
                mapsPerSecond, hopText, rate, kPlaybackFps / mapsPerSecond, bandText.c_str(), methodText.c_str());

  if (!RewindOfflineReader(stream)) {
    DiscardVideo(video, temp);
    CloseOfflineReader(stream);
    LogPrint("offline video %s: cannot go back to the recording's start", path.c_str());
    return 1;
  }

  // What every frame shares, drawn once: the background, the waveform and
  // the two lines under it. A frame copies it and draws its map, caption and
  // play head, none of which reaches into the shared parts.
  cv::Mat base(kCanvasHeight, kCanvasWidth, CV_8UC3, cv::Scalar(24, 24, 24));
  background.copyTo(base(cv::Rect(0, 0, kPictureWidth, kPictureHeight)));
  DrawWaveformStrip(base, cv::Rect(0, kStripTop, kCanvasWidth, kStripHeight), waveMin, waveMax,
                    cv::Scalar(120, 220, 120));
  DrawCanvasText(base, rateText, cv::Point(10, 726), 0.5, cv::Scalar(200, 200, 200), 1);
  DrawCanvasText(base, path, cv::Point(10, 750), 0.45, cv::Scalar(160, 160, 160), 1);

  // The maps of a chunk of hops are made on all cores while the encoder
  // writes the previous chunk on a thread of its own. Without smoothing each
  // hop's map of a one-block method depends on its own 2,048 frames alone,
  // so the order in which they are made does not change them; a method that
  // averages over time makes them in order, with the cores inside each map.
  const int workers = srp.method->averages ? 1 : std::max(1, cv::getNumThreads());
  // The map data, under a temporary name like the video.
  MapDataFile mapData;
  if (settings.mapData && !OpenMapData(mapData, PartialStem(OfflineOutputStem(settings, path, "")), reason)) {
    DiscardVideo(video, temp);
    CloseOfflineReader(stream);
    LogPrint("offline video %s: could not create the map data %s (%s)", path.c_str(), mapData.path.c_str(),
             reason.c_str());
    return 1;
  }
  std::vector<Srp> srps(static_cast<std::size_t>(workers), srp);
  std::vector<HopResult> results(kChunkHops);
  // The chunk's audio: its hops' blocks overlap, so kChunkHops hops and the
  // overlap hold them all; the overlap at its end is the next chunk's start.
  const std::size_t chunkFrames = static_cast<std::size_t>(kChunkHops) * hop + overlap;
  std::vector<float> audio(chunkFrames * kSrpChannels, 0.0f);
  FrameEncoder encoder(video);
  // Our writer takes YUV pictures: each worker draws its canvas and
  // converts it into the frame the encoder takes.
  std::vector<YuvConverter> converters(video.TakesYuv() ? static_cast<std::size_t>(workers) : 0);
  std::vector<cv::Mat> drawn(converters.size());
  std::atomic<bool> unconverted{false};
  bool ok = true;
  bool progressShown = false;
  double lastProgress = 0.0;
  std::uint64_t done = 0;
  std::uint64_t quiet = 0;  // frames below the threshold
  try {
    encoder.Start();
    bool first = true;
    while (ok && done < count) {
      // A stop request ends the video between two chunks (and the encoder
      // between two frames).
      if (StopRequestName() != nullptr) {
        ok = false;
        break;
      }
      const int hops = static_cast<int>(std::min<std::uint64_t>(kChunkHops, count - done));
      // The frames up to the chunk's last block's end.
      std::size_t want = static_cast<std::size_t>(hops) * hop + overlap;
      float* fresh = audio.data();
      if (!first) {
        std::memmove(audio.data(), audio.data() + static_cast<std::size_t>(kChunkHops) * hop * kSrpChannels,
                     sizeof(float) * static_cast<std::size_t>(overlap) * kSrpChannels);
        fresh = audio.data() + static_cast<std::size_t>(overlap) * kSrpChannels;
        want -= overlap;
      }
      first = false;
      if (ReadOfflineFrames(stream, fresh, want) != want) {
        ok = false;
        break;
      }

      std::vector<cv::Mat>* canvases = encoder.FreeSet();
      if (canvases == nullptr) {
        ok = false;
        break;
      }
      cv::parallel_for_(cv::Range(0, workers), [&](const cv::Range& range) {
        for (int w = range.start; w < range.end; ++w) {
          Srp& own = srps[static_cast<std::size_t>(w)];
          for (int h = w; h < hops; h += workers) {
            HopResult& r = results[static_cast<std::size_t>(h)];
            r.level = own.Process(audio.data() + static_cast<std::size_t>(h) * hop * kSrpChannels, 0.0);
            const cv::Mat map(kMapRows, kMapColumns, CV_32FC1, own.map.data());
            cv::Point peak;
            double most = 0.0, least = 0.0;
            cv::minMaxLoc(map, &least, &most, nullptr, &peak);
            r.pixel = MapCellToPixel(peak.x, peak.y);
            if (settings.mapData) {
              r.peakLevel = own.PeakLevel();
              r.map = own.map;
            }
            // The time of the block's newest frame.
            r.t = static_cast<double>((done + static_cast<std::uint64_t>(h)) * hop + kSrpBlockFrames) / rate;

            cv::Mat& frame = (*canvases)[static_cast<std::size_t>(h)];
            cv::Mat& canvas = video.TakesYuv() ? drawn[static_cast<std::size_t>(w)] : frame;
            base.copyTo(canvas);
            cv::Mat area = canvas(cv::Rect(0, 0, kPictureWidth, kPictureHeight));
            // A block below the threshold the user gave gets no map, as in
            // the live view; the dB display as the offline picture has it
            // (--db-range).
            r.below = settings.thresholdGiven && r.level < settings.threshold;
            DrawMapDisplay(area, most > least && !r.below ? map : cv::Mat(), settings.mapRangeDb,
                           settings.mapRangeDb > 0 ? own.PeakLevel() : 0.0, own.method->levels);
            char caption[160];
            std::snprintf(caption, sizeof caption, "t %.3f s / %.3f s   level %.1f dBFS", r.t, audioSeconds,
                          r.level);
            DrawCanvasText(canvas, caption, cv::Point(10, 28), 0.7, cv::Scalar(255, 255, 255), 2);
            const int head = std::min(kCanvasWidth - 1, static_cast<int>(r.t / audioSeconds * kCanvasWidth));
            cv::line(canvas, cv::Point(head, kStripTop), cv::Point(head, kStripTop + kStripHeight - 1),
                     cv::Scalar(0, 200, 255), 1);
            if (video.TakesYuv() && !converters[static_cast<std::size_t>(w)].Convert(canvas, frame)) {
              unconverted = true;
            }
          }
        }
      }, workers);
      if (unconverted) {
        reason = "colour conversion failed";
        ok = false;
        break;
      }
      encoder.Submit(hops);
      for (int h = 0; h < hops; ++h) {
        const HopResult& r = results[static_cast<std::size_t>(h)];
        LogPrint("offline video frame %llu: t %.3f s, level %.1f dBFS, peak pixel (%d, %d)%s",
                 static_cast<unsigned long long>(done + static_cast<std::uint64_t>(h) + 1), r.t, r.level,
                 r.pixel.x, r.pixel.y, r.below ? ", below the threshold: no map drawn" : "");
        if (r.below) ++quiet;
        if (settings.mapData) AppendMapData(mapData, r.t, r.peakLevel, r.map.data());
      }
      done += static_cast<std::uint64_t>(hops);

      const double now = NowSeconds();
      if (now - started >= kProgressAfterSeconds && now - lastProgress >= 0.25) {
        ShowProgress(static_cast<double>(done) / static_cast<double>(count), audioSeconds, now - started);
        progressShown = true;
        lastProgress = now;
      }
    }
  } catch (const cv::Exception& e) {
    reason = e.err;
    ok = false;
  } catch (const std::system_error& e) {
    reason = std::string("no thread for the encoder: ") + e.what();
    ok = false;
  }
  // Every frame handed over is written (or the encoder failed) before the
  // file is closed.
  std::string encodeError;
  const std::uint64_t written = encoder.Finish(encodeError);
  if (!encodeError.empty()) {
    reason = encodeError;
    ok = false;
  }
  std::string closeReason;
  bool closed = false;
  try {
    closed = CloseVideoOut(video, closeReason);
  } catch (const cv::Exception& e) {
    closeReason = e.err;
  }
  if (!closed && ok) {
    reason = closeReason;
    ok = false;
  }
  CloseOfflineReader(stream);
  if (progressShown) {
    ShowProgress(static_cast<double>(written) / static_cast<double>(count), audioSeconds, NowSeconds() - started);
    std::printf("\n");
  }
  // Cut short by a stop request: the frames written are no video of the
  // recording, and the partial files go.
  const bool stopped = written < count && StopRequestName() != nullptr;
  if (ok && !stopped && !VideoFileComplete(temp, reason)) ok = false;
  if (settings.mapData) {
    std::string why;
    if (!CloseMapData(mapData, why) && ok && !stopped) {
      reason = "map data " + mapData.path + ": " + why;
      ok = false;
    }
  }
  if (stopped || !ok) {
    if (settings.mapData) std::remove(mapData.path.c_str());
    std::remove(temp.c_str());
    if (stopped) {
      LogPrint("offline video %s: stopped after %llu of %llu frames, the partial video removed", path.c_str(),
               static_cast<unsigned long long>(written), static_cast<unsigned long long>(count));
    } else {
      LogPrint("offline video %s: failed after %llu of %llu frames (%s)", path.c_str(),
               static_cast<unsigned long long>(written), static_cast<unsigned long long>(count),
               reason.empty() ? "the file became shorter while it was read" : reason.c_str());
    }
    return 1;
  }
  const std::string extension = temp.substr(temp.size() - 4);
  std::string out;
  if (!RenameToFreeName(temp, finalStem, extension, out)) {
    const std::string why = SystemReason(errno);
    if (settings.mapData) std::remove(mapData.path.c_str());
    std::remove(temp.c_str());
    LogPrint("offline video %s: cannot give the video its name (%s)", path.c_str(), why.c_str());
    return 1;
  }
  // The map data takes the video's final name, on its own free number.
  std::string dataText;
  if (settings.mapData) {
    std::string dataPath;
    dataText = RenameToFreeName(mapData.path, OfflineOutputStem(settings, path, "_maps"), ".csv", dataPath)
                   ? ", map data " + dataPath
                   : ", map data left as " + mapData.path;
  }
  char quietText[96] = "";
  if (settings.thresholdGiven) {
    std::snprintf(quietText, sizeof quietText, ", %llu below the threshold %g dBFS without a map",
                  static_cast<unsigned long long>(quiet), settings.threshold);
  }
  const double wall = NowSeconds() - started;
  LogPrint("offline video %s: %llu frames%s, %.3f s of audio at %d Hz in %.1f s (%.1fx real time), "
           "%.3f maps/s played at 30 fps%s%s, saved %s%s",
           path.c_str(), static_cast<unsigned long long>(count), quietText, audioSeconds, rate, wall,
           wall > 0.0 ? audioSeconds / wall : 0.0, mapsPerSecond, bandText.c_str(), methodText.c_str(),
           out.c_str(), dataText.c_str());
  return 0;
}
