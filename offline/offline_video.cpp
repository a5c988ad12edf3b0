#include "offline/offline_video.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "diag/log.h"
#include "diag/new_file.h"
#include "diag/platform.h"
#include "diag/stamps.h"
#include "export/save_job.h"
#include "export/video_check.h"
#include "imaging/render_map.h"
#include "imaging/srp.h"
#include "offline/input_file.h"
#include "offline/sound_file.h"
#include "replay/canvas_text.h"
#include "replay/replay_view.h"

namespace {

constexpr int kHop = 1024;
constexpr double kPlaybackFps = 30.0;
constexpr int kStripTop = 600;
constexpr int kStripHeight = 100;
constexpr double kProgressAfterSeconds = 2.0;

// A recording read front to back as 16-channel float frames: a sound file
// through the library, anything else as raw float32 at 48 kHz.
struct FrameStream {
  SoundFileReader* sound = nullptr;
  InputFile raw;
  int rate = 48000;
};

bool OpenStream(const std::string& path, bool raw, FrameStream& stream, std::string& problem) {
  InputFile probe;
  std::string reason;
  if (!OpenInputFile(path, probe, reason)) {
    problem = "offline: cannot open " + path + ": " + reason;
    return false;
  }
  unsigned char first[12] = {};
  std::size_t got = 0;
  while (got < sizeof first) {
    const long long n = ReadInputFile(probe, first + got, sizeof first - got, reason);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (raw || !HasSoundFileHeader(first, got)) {
    SeekInputFile(probe, 0);
    stream.raw = probe;
    stream.rate = 48000;
    return true;
  }
  CloseInputFile(probe);
  SoundFileInfo info;
  stream.sound = OpenSoundFile(path, info, reason);
  if (stream.sound == nullptr) {
    problem = "offline: cannot read " + path + ": " + reason;
    return false;
  }
  char line[1024];
  if (info.channels != kSrpChannels || info.rate < 16000 || info.rate > 192000) {
    std::snprintf(line, sizeof line, "offline: %s has %d channels at %d Hz; 16 channels at 16000 to 192000 Hz are needed",
                  path.c_str(), info.channels, info.rate);
    problem = line;
    CloseSoundFile(stream.sound);
    stream.sound = nullptr;
    return false;
  }
  stream.rate = info.rate;
  return true;
}

// Reads up to `frames` whole frames; fewer only at the end.
std::size_t ReadFrames(FrameStream& stream, float* to, std::size_t frames) {
  std::string reason;
  if (stream.sound != nullptr) {
    const std::int64_t got = ReadSoundFrames(stream.sound, to, static_cast<std::int64_t>(frames), reason);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  const std::size_t want = frames * kSrpChannels * sizeof(float);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(to);
  std::size_t done = 0;
  while (done < want) {
    const long long n = ReadInputFile(stream.raw, bytes + done, want - done, reason);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done / (kSrpChannels * sizeof(float));
}

void CloseStream(FrameStream& stream) {
  CloseSoundFile(stream.sound);
  stream.sound = nullptr;
  CloseInputFile(stream.raw);
}

void CleanFrames(float* samples, std::size_t frames) {
  for (std::size_t i = 0; i < frames * kSrpChannels; ++i) {
    if (!std::isfinite(samples[i])) samples[i] = 0.0f;
  }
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
  FrameStream stream;
  std::string problem;
  if (!OpenStream(path, settings.raw, stream, problem)) {
    LogPrint("%s", problem.c_str());
    return 1;
  }
  const int rate = stream.rate;
  std::vector<float> buffer(static_cast<std::size_t>(kHop) * kSrpChannels);
  std::vector<float> pieceMin, pieceMax;
  std::uint64_t frames = 0;
  for (;;) {
    const std::size_t got = ReadFrames(stream, buffer.data(), kHop);
    if (got == 0) break;
    CleanFrames(buffer.data(), got);
    float lo = 0.0f, hi = 0.0f;
    for (std::size_t n = 0; n < got; ++n) {
      float sum = 0.0f;
      for (int k = 0; k < kSrpChannels; ++k) sum += buffer[n * kSrpChannels + static_cast<std::size_t>(k)];
      lo = std::min(lo, sum / kSrpChannels);
      hi = std::max(hi, sum / kSrpChannels);
    }
    pieceMin.push_back(lo);
    pieceMax.push_back(hi);
    frames += got;
    if (got < static_cast<std::size_t>(kHop)) break;
  }
  CloseStream(stream);
  if (frames < static_cast<std::uint64_t>(kSrpBlockFrames)) {
    LogPrint("offline: too short");
    return 1;
  }
  FrequencyBand band = settings.band;
  if (band == kFullBand && band.high > rate / 2) band.high = rate / 2;
  if (band.low < 100 || band.high > rate / 2 || band.low >= band.high) {
    LogPrint("offline: the band %d-%d Hz is outside 100 to %d Hz (half of %s's rate)", band.low,
             band.high, rate / 2, path.c_str());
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
  char stamp[64];
  FormatFileStamp(ReadLocalTime(), stamp);
  const std::string finalStem = LogFolder + kPathSeparator + "offline_" + stamp;
  const std::string tempStem = LogFolder + kPathSeparator + "partial_offline_" + stamp;
  cv::VideoWriter writer;
  std::string temp;
  std::string reason;
  try {
    if (!OpenVideoByWriterAttempts(tempStem, cv::Size(kCanvasWidth, kCanvasHeight), writer, temp, reason)) {
      LogPrint("offline video: could not open a video file (%s)", reason.c_str());
      return 1;
    }
  } catch (const cv::Exception& e) {
    LogPrint("offline video: could not open a video file (%s)", e.err.c_str());
    return 1;
  }

  Srp srp;
  srp.band = band;
  srp.Init(rate);
  const std::uint64_t count = (frames - kSrpBlockFrames) / kHop + 1;
  const double audioSeconds = static_cast<double>(frames) / rate;
  const double mapsPerSecond = static_cast<double>(rate) / kHop;
  const std::string bandText = BandSuffix(band);
  char rateText[160];
  std::snprintf(rateText, sizeof rateText, "%.3f maps/s (1,024-frame hop at %d Hz), played at 30 fps = %.2fx%s",
                mapsPerSecond, rate, kPlaybackFps / mapsPerSecond, bandText.c_str());

  if (!OpenStream(path, settings.raw, stream, problem)) {
    writer.release();
    std::remove(temp.c_str());
    LogPrint("%s", problem.c_str());
    return 1;
  }
  std::vector<float> window(static_cast<std::size_t>(kSrpBlockFrames) * kSrpChannels, 0.0f);
  cv::Mat canvas(kCanvasHeight, kCanvasWidth, CV_8UC3);
  bool ok = ReadFrames(stream, window.data(), kSrpBlockFrames) == static_cast<std::size_t>(kSrpBlockFrames);
  CleanFrames(window.data(), kSrpBlockFrames);
  bool progressShown = false;
  double lastProgress = 0.0;
  std::uint64_t written = 0;
  try {
    for (std::uint64_t f = 0; ok && f < count; ++f) {
      if (f > 0) {
        // Slide by one hop: the newest 2,048 frames.
        std::memmove(window.data(), window.data() + kHop * kSrpChannels,
                     sizeof(float) * kHop * kSrpChannels);
        float* fresh = window.data() + kHop * kSrpChannels;
        if (ReadFrames(stream, fresh, kHop) != static_cast<std::size_t>(kHop)) {
          ok = false;
          break;
        }
        CleanFrames(fresh, kHop);
      }
      const double level = srp.Process(window.data(), 0.0);
      cv::Mat map = srp.CopyMap();
      cv::Point peak;
      double most = 0.0, least = 0.0;
      cv::minMaxLoc(map, &least, &most, nullptr, &peak);
      const cv::Point pixel = MapCellToPixel(peak.x, peak.y);
      // The time of the block's newest frame.
      const double t = static_cast<double>(f * kHop + kSrpBlockFrames) / rate;

      canvas.setTo(cv::Scalar(24, 24, 24));
      cv::Mat area = canvas(cv::Rect(0, 0, kPictureWidth, kPictureHeight));
      background.copyTo(area);
      if (most > least) RenderAcousticMap(area, map);
      char caption[160];
      std::snprintf(caption, sizeof caption, "t %.3f s / %.3f s   level %.1f dBFS", t, audioSeconds, level);
      DrawCanvasText(canvas, caption, cv::Point(10, 28), 0.7, cv::Scalar(255, 255, 255), 2);
      DrawWaveformStrip(canvas, cv::Rect(0, kStripTop, kCanvasWidth, kStripHeight), waveMin, waveMax,
                        cv::Scalar(120, 220, 120));
      const int head = std::min(kCanvasWidth - 1, static_cast<int>(t / audioSeconds * kCanvasWidth));
      cv::line(canvas, cv::Point(head, kStripTop), cv::Point(head, kStripTop + kStripHeight - 1),
               cv::Scalar(0, 200, 255), 1);
      DrawCanvasText(canvas, rateText, cv::Point(10, 726), 0.5, cv::Scalar(200, 200, 200), 1);
      DrawCanvasText(canvas, path, cv::Point(10, 750), 0.45, cv::Scalar(160, 160, 160), 1);
      writer.write(canvas);
      ++written;
      LogPrint("offline video frame %llu: t %.3f s, level %.1f dBFS, peak pixel (%d, %d)",
               static_cast<unsigned long long>(f + 1), t, level, pixel.x, pixel.y);

      const double now = NowSeconds();
      if (now - started >= kProgressAfterSeconds && now - lastProgress >= 0.25) {
        ShowProgress(static_cast<double>(f + 1) / static_cast<double>(count), audioSeconds, now - started);
        progressShown = true;
        lastProgress = now;
      }
    }
    writer.release();
  } catch (const cv::Exception& e) {
    reason = e.err;
    ok = false;
  }
  CloseStream(stream);
  if (progressShown) {
    ShowProgress(static_cast<double>(written) / static_cast<double>(count), audioSeconds, NowSeconds() - started);
    std::printf("\n");
  }
  if (ok && !VideoFileComplete(temp, reason)) ok = false;
  if (!ok) {
    std::remove(temp.c_str());
    LogPrint("offline video %s: failed after %llu of %llu frames (%s)", path.c_str(),
             static_cast<unsigned long long>(written), static_cast<unsigned long long>(count),
             reason.empty() ? "the file became shorter while it was read" : reason.c_str());
    return 1;
  }
  const std::string extension = temp.substr(temp.size() - 4);
  std::string out;
  for (int n = 1; n <= 10000 && out.empty(); ++n) {
    const std::string name = NumberedName(finalStem, n, extension);
    if (RenameNoReplace(temp, name)) {
      out = name;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (out.empty()) {
    const std::string why = SystemReason(errno);
    std::remove(temp.c_str());
    LogPrint("offline video %s: cannot give the video its name (%s)", path.c_str(), why.c_str());
    return 1;
  }
  const double wall = NowSeconds() - started;
  LogPrint("offline video %s: %llu frames, %.3f s of audio at %d Hz in %.1f s (%.1fx real time), "
           "%.3f maps/s played at 30 fps%s, saved %s",
           path.c_str(), static_cast<unsigned long long>(count), audioSeconds, rate, wall,
           wall > 0.0 ? audioSeconds / wall : 0.0, mapsPerSecond, bandText.c_str(), out.c_str());
  return 0;
}
