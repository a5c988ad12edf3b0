#include "export/save_job.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <sndfile.h>

#include "camera/camera.h"
#include "diag/platform.h"
#include "replay/replay_view.h"
#include "support/picture_diff.h"
#include "support/program_run.h"
#include "support/scripted_puc.h"
#include "support/stdout_capture.h"

#if defined(__SANITIZE_THREAD__)
// When no video writer can open a path, OpenCV's default back end reaches
// into GDAL, which takes two of its own locks in both orders.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libgdal.so\n"; }
#endif

namespace {

using Strings = std::vector<std::string>;

const char kStamp[] = "20240105_090307";
const char kStatus[] = "INFINICAM GbE-2 1,000 fps + UMA-16   recorded 2024-01-05 09:03:07";
const char kHelp[] = "1,000 fps slow motion (30 fps playback = 1/33 speed)";
constexpr double kGain = 1.5;


std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// A saved clip's side file as JSON (discarded when it is not JSON).
nlohmann::json SideFileOf(const std::string& path) {
  return nlohmann::json::parse(ReadWholeFile(path), nullptr, false);
}

// The side file's text field, "null" for null and "?" when missing or of
// another type.
std::string SideText(const nlohmann::json& side, const char* key) {
  if (!side.is_object() || !side.contains(key)) return "?";
  const nlohmann::json& value = side.at(key);
  return value.is_string() ? value.get<std::string>() : value.is_null() ? "null" : "?";
}

// The names of every file in folder.
Strings FilesIn(const std::string& folder) {
  Strings names;
  for (const std::string& path : ListFiles(folder, "", "")) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

// ffprobe's view of the first video stream: codec_name, width, height,
// r_frame_rate and nb_read_frames (frames counted by decoding). Empty when
// the file has no video stream.
std::map<std::string, std::string> Probe(const std::string& path) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(Shell(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of default=nw=1 " +
      Quoted(path)));
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// soxi's channels, rate, bits per sample and sample count of a WAV file.
// quiet drops sox's notes, such as its warning about the extensible format
// header of float files (which it then reads right).
std::string Soxi(const std::string& path, bool quiet = false) {
  std::string out;
  for (const char* option : {"-c", "-r", "-b", "-s"}) {
    std::string value =
        Shell(std::string("soxi ") + option + " " + Quoted(path) + (quiet ? " 2>/dev/null" : " 2>&1"));
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    out += (out.empty() ? "" : " ") + value;
  }
  return out;
}

// Every frame of a video, decoded by ffmpeg into 800 x 760 BGR pictures.
std::vector<cv::Mat> DecodeVideo(const std::string& path) {
  const std::string raw =
      Shell("ffmpeg -v error -i " + Quoted(path) + " -f rawvideo -pix_fmt bgr24 -");
  const std::size_t bytes = static_cast<std::size_t>(kCanvasWidth) * kCanvasHeight * 3;
  std::vector<cv::Mat> frames;
  for (std::size_t at = 0; at + bytes <= raw.size(); at += bytes) {
    cv::Mat frame(kCanvasHeight, kCanvasWidth, CV_8UC3);
    std::copy(raw.begin() + static_cast<std::ptrdiff_t>(at),
              raw.begin() + static_cast<std::ptrdiff_t>(at + bytes), frame.data);
    frames.push_back(frame);
  }
  return frames;
}

// The same over brightness alone: the codec keeps brightness closer than
// colour.
double GreyMeanAbsDiff(const cv::Mat& a, const cv::Mat& b, const cv::Rect& region) {
  cv::Mat greyA, greyB, diff;
  cv::cvtColor(a(region), greyA, cv::COLOR_BGR2GRAY);
  cv::cvtColor(b(region), greyB, cv::COLOR_BGR2GRAY);
  cv::absdiff(greyA, greyB, diff);
  return cv::mean(diff)[0];
}

// Whether a decoded frame shows `expected` rather than `other`: over the
// pixels of region where the two compositions clearly differ (a caption's
// digits, a play head), the frame must lie at most half as far from
// `expected` as from `other`. This looks past the codec's general blur.
::testing::AssertionResult ShowsRatherThan(const cv::Mat& frame, const cv::Mat& expected,
                                           const cv::Mat& other, const cv::Rect& region,
                                           int clearly = 40) {
  cv::Mat grey[3];
  cv::cvtColor(frame(region), grey[0], cv::COLOR_BGR2GRAY);
  cv::cvtColor(expected(region), grey[1], cv::COLOR_BGR2GRAY);
  cv::cvtColor(other(region), grey[2], cv::COLOR_BGR2GRAY);
  cv::Mat differ;
  cv::absdiff(grey[1], grey[2], differ);
  cv::Mat mask = differ > clearly;
  const int pixels = cv::countNonZero(mask);
  if (pixels < 10) return ::testing::AssertionFailure() << "the compositions hardly differ";
  cv::Mat toExpected, toOther;
  cv::absdiff(grey[0], grey[1], toExpected);
  cv::absdiff(grey[0], grey[2], toOther);
  const double near = cv::mean(toExpected, mask)[0];
  const double far = cv::mean(toOther, mask)[0];
  if (2.0 * near < far) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "over " << pixels << " differing pixels: " << near
                                       << " from the expected composition, " << far
                                       << " from the other";
}

const cv::Rect kTitleBar(0, 0, 800, 44);
const cv::Rect kPictureArea(0, 44, 800, 556);
const cv::Rect kTimeline(0, 600, 800, 100);
const cv::Rect kTextArea(0, 700, 800, 60);

// The first byte of frame i's transfer data: the scripted decoder makes
// picture row r of value first + r (modulo 256).
std::uint8_t FirstByte(int i) { return static_cast<std::uint8_t>(30 + 40 * (i % 5)); }

// What the job should make of frame i's decoded picture: 1.5 x (v - 12),
// rounded and held within 0..255; or with another black level.
cv::Mat BrightPicture(int i, double blackLevel = 12.0) {
  cv::Mat picture(600, 800, CV_8UC1);
  for (int r = 0; r < 600; ++r) {
    const int v = (FirstByte(i) + r) % 256;
    const double b = std::round(kGain * (v - blackLevel));
    picture.row(r).setTo(static_cast<int>(std::min(255.0, std::max(0.0, b))));
  }
  return picture;
}

// A clip as assembly leaves it, with `count` frames of 64 bytes.
std::shared_ptr<Clip> MakeClip(int count, const std::vector<double>& times = {}) {
  auto clip = std::make_shared<Clip>();
  clip->valid = true;
  for (int i = 0; i < count; ++i) {
    clip->frames.emplace_back(64, FirstByte(i));
    clip->frameTimes.push_back(i < static_cast<int>(times.size()) ? times[static_cast<std::size_t>(i)]
                                                                 : -0.4 + 0.8 * i / std::max(1, count));
  }
  clip->waveMin.resize(800);
  clip->waveMax.resize(800);
  for (int k = 0; k < 800; ++k) {
    const float e = static_cast<float>(std::exp(-std::abs(k - 400) / 60.0));
    clip->waveMax[static_cast<std::size_t>(k)] = e;
    clip->waveMin[static_cast<std::size_t>(k)] = -0.6f * e;
  }
  clip->map = cv::Mat::zeros(30, 40, CV_32FC1);
  clip->map.at<float>(20, 30) = 1.0f;
  clip->map.at<float>(19, 30) = 0.6f;
  clip->peakX = 610;
  clip->peakY = 410;
  clip->level = -12.5;
  for (int n = 0; n < 4800; ++n) clip->audio.push_back(0.3f * static_cast<float>(std::sin(n * 0.13)));
  clip->sampleRate = 48000;
  // The 16-channel window: each channel its own tone, so that a swap or a
  // scaling shows.
  for (int n = 0; n < 3000; ++n) {
    for (int k = 0; k < 16; ++k) {
      clip->audio16.push_back(0.05f * static_cast<float>(k + 1) * static_cast<float>(std::sin(n * 0.01 * (k + 1))));
    }
  }
  clip->soundFrame = 1500;
  clip->mapBlockStart = 988;
  clip->mirror = true;
  clip->stamp = kStamp;
  return clip;
}

class SaveJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetScriptedPuc();
    StdoutCapture quiet;
    ASSERT_TRUE(camera.Open(1000));
    folder = MakeTempFolder("save_job");
  }
  void TearDown() override { ResetScriptedPuc(); }

  // Starts the job on a thread of its own as the live loop does, waits for
  // it, and returns its log lines.
  Strings Save(std::shared_ptr<Clip> clip, double offsetMs = 0.0) {
    state.busy = true;
    state.failed = false;
    state.framesDone = 0;
    state.framesTotal = static_cast<std::int32_t>(clip ? clip->frameTimes.size() : 0);
    StdoutCapture capture;
    std::thread job(SaveJobInFolder, std::cref(folder), std::move(clip), std::cref(camera), offsetMs,
                    kGain, std::ref(state));
    job.join();
    return capture.Messages();
  }

  std::string Path(const std::string& name) const { return folder + "/" + name; }

  Camera camera{ScriptedPucLibrary()};
  std::string folder;
  SaveState state;
};

TEST_F(SaveJobTest, WritesAnMp4OfComposedFramesAndTheWav) {
  const std::vector<double> times = {-0.2, -0.010, 0.0, 0.05, 0.3};
  struct Case {
    double offsetMs;
    const char* name;  // the video's name in the folder
  };
  for (Case c : {Case{0.0, "Tavrisk_20240105_090307.mp4"}, Case{3.0, "Tavrisk_20240105_090307_2.mp4"}}) {
    SCOPED_TRACE(c.offsetMs);
    const int decodesBefore = DecodeCount();
    const Strings log = Save(MakeClip(5, times), c.offsetMs);
    const std::string video = Path(c.name);
    const std::string base = video.substr(0, video.size() - 4);

    EXPECT_FALSE(state.busy);
    EXPECT_EQ(state.framesDone, 5);
    EXPECT_EQ(state.framesTotal, 5);
    EXPECT_EQ(state.resultText, video);
    EXPECT_EQ(log, (Strings{"saved " + video + " (5 frames) and " + base + ".wav",
                            "16-channel audio: " + base + "_16ch.wav and " + base + ".json"}));
    EXPECT_EQ(DecodeCount() - decodesBefore, 5);
    EXPECT_EQ(LastDecode().threadCount, 2u);

    const auto probe = Probe(video);
    EXPECT_EQ(probe.count("codec_name") ? probe.at("codec_name") : "", "mpeg4");
    EXPECT_EQ(probe.count("width") ? probe.at("width") : "", "800");
    EXPECT_EQ(probe.count("height") ? probe.at("height") : "", "760");
    EXPECT_EQ(probe.count("r_frame_rate") ? probe.at("r_frame_rate") : "", "30/1");
    EXPECT_EQ(probe.count("nb_read_frames") ? probe.at("nb_read_frames") : "", "5");
    EXPECT_EQ(Soxi(base + ".wav"), "1 48000 16 4800");
    EXPECT_EQ(Soxi(base + "_16ch.wav", true), "16 48000 32 3000");
    {
      // Every sample as it was, in microphone order.
      SF_INFO info{};
      SNDFILE* file = sf_open((base + "_16ch.wav").c_str(), SFM_READ, &info);
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(info.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
      EXPECT_EQ(info.frames, 3000);
      std::vector<float> back(3000 * 16 + 16);
      EXPECT_EQ(sf_readf_float(file, back.data(), 3001), 3000);
      sf_close(file);
      back.resize(3000 * 16);
      EXPECT_EQ(back, MakeClip(1)->audio16);
    }
    const std::string side = ReadWholeFile(base + ".json");
    for (const char* field : {"\"sampleRate\": 48000,", "\"frames\": 3000,", "\"soundFrame\": 1500,",
                              "\"mapBlockStart\": 988,", "\"mirror\": true,", "\"flip\": false,"}) {
      EXPECT_NE(side.find(field), std::string::npos) << field << "\n" << side;
    }
    char offset[40];
    std::snprintf(offset, sizeof offset, "\"videoOffsetMs\": %.0f,", c.offsetMs);
    EXPECT_NE(side.find(offset), std::string::npos) << side;
    // The clip's files, its recording time (the stamp's local time) and its
    // level under the name with the unit and under the older one.
    const nlohmann::json parsed = SideFileOf(base + ".json");
    const std::string leaf = base.substr(folder.size() + 1);
    EXPECT_EQ(SideText(parsed, "video"), c.name) << side;
    EXPECT_EQ(SideText(parsed, "wav"), leaf + ".wav") << side;
    EXPECT_EQ(SideText(parsed, "audio"), leaf + "_16ch.wav") << side;
    EXPECT_EQ(SideText(parsed, "recorded"), "2024-01-05 09:03:07") << side;
    EXPECT_EQ(parsed.value("levelDbfs", 0.0), -12.5) << side;
    EXPECT_EQ(parsed.value("level", 0.0), -12.5) << side;

    // Each video frame is the replay composition of its camera frame at its
    // own time plus the offset, with the job's captions. MPEG-4 is lossy:
    // compare by mean difference, and make sure the neighbouring frame's
    // composition (another picture, number and time) or the frame without
    // the offset is clearly further away.
    const std::vector<cv::Mat> frames = DecodeVideo(video);
    ASSERT_EQ(frames.size(), 5u);
    auto compose = [](const Clip& clip, int i, double t) {
      char title[64];
      std::snprintf(title, sizeof title, "frame %4d / %d", i + 1, 5);
      cv::Mat canvas;
      ComposeReplay(canvas, BrightPicture(i), clip, t, title, kStatus, kHelp, false);
      return canvas;
    };
    const std::shared_ptr<Clip> clip = MakeClip(5, times);
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      const cv::Mat& frame = frames[static_cast<std::size_t>(i)];
      const double time = times[static_cast<std::size_t>(i)];
      const cv::Mat expected = compose(*clip, i, time + c.offsetMs / 1000.0);
      for (const cv::Rect& region : {kTitleBar, kPictureArea, kTimeline, kTextArea}) {
        EXPECT_LT(MeanAbsDiff(frame, expected, region), 8.0) << region;
      }
      // Not the neighbouring camera frame; not another frame number.
      const int next = (i + 1) % 5;
      EXPECT_TRUE(ShowsRatherThan(frame, expected,
                                  compose(*clip, next, times[static_cast<std::size_t>(next)]),
                                  kPictureArea));
      cv::Mat renumbered;
      ComposeReplay(renumbered, BrightPicture(i), *clip, time + c.offsetMs / 1000.0,
                    "frame    " + std::to_string(next + 1) + " / 5", kStatus, kHelp, false);
      EXPECT_TRUE(ShowsRatherThan(frame, expected, renumbered, kTitleBar));
      // The recording time reads year, month, day; the help line has the
      // right speed.
      for (const auto& [status, help] :
           {std::make_pair(std::string(kStatus).replace(51, 5, "05-01"), std::string(kHelp)),
            std::make_pair(std::string(kStatus), std::string(kHelp).replace(41, 4, "1/30"))}) {
        cv::Mat misworded;
        ComposeReplay(misworded, BrightPicture(i), *clip, time + c.offsetMs / 1000.0,
                      "frame    " + std::to_string(i + 1) + " / 5", status, help, false);
        EXPECT_TRUE(ShowsRatherThan(frame, expected, misworded, kTextArea)) << status << help;
      }
      if (i == 0) {
        // Rows 50 to 139 of the first picture are a plain gradient that the
        // brightening keeps below white: a gain or black level off by a few
        // steps shows there (the codec itself stays within about 2.5).
        const cv::Rect band(0, 50, 800, 90);
        EXPECT_LT(GreyMeanAbsDiff(frame, expected, band), 4.0);
        cv::Mat unscaledBlack;
        ComposeReplay(unscaledBlack, BrightPicture(i, 12.0 / kGain), *clip, time + c.offsetMs / 1000.0,
                      "frame    1 / 5", kStatus, kHelp, false);
        EXPECT_TRUE(ShowsRatherThan(frame, expected, unscaledBlack, band, 3));
      }
      if (c.offsetMs != 0.0) {
        // The caption and the play head carry the offset: -10 ms shows as
        // -7.0 ms, with the head at column 394 rather than 392.
        const cv::Mat unshifted = compose(*clip, i, time);
        EXPECT_TRUE(ShowsRatherThan(frame, expected, unshifted, kTitleBar));
        EXPECT_TRUE(ShowsRatherThan(frame, expected, unshifted, kTimeline));
      }
    }
  }
}

// The frames are composed on a second thread a few frames ahead of the
// encoder, in a ring of canvases: over a clip several times as long as the
// ring, every video frame is still its own composition, not one of the
// frames composed before or after it into the same or the next slot.
TEST_F(SaveJobTest, LongClipKeepsEveryFrameInOrder) {
  const int count = 13;
  Save(MakeClip(count));
  const std::vector<cv::Mat> frames = DecodeVideo(Path("Tavrisk_20240105_090307.mp4"));
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(count));
  const std::shared_ptr<Clip> clip = MakeClip(count);
  auto compose = [&](int i) {
    char title[64];
    std::snprintf(title, sizeof title, "frame %4d / %d", i + 1, count);
    cv::Mat canvas;
    ComposeReplay(canvas, BrightPicture(i), *clip, clip->frameTimes[static_cast<std::size_t>(i)], title,
                  kStatus, kHelp, false);
    return canvas;
  };
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    const cv::Mat& frame = frames[static_cast<std::size_t>(i)];
    const cv::Mat expected = compose(i);
    EXPECT_LT(MeanAbsDiff(frame, expected, kPictureArea), 8.0);
    // The neighbours show other pictures; frames 4 and 5 away show other
    // numbers and times over a picture like this one.
    for (int other : {i - 1, i + 1, i - 4, i + 4, i - 5, i + 5}) {
      if (other < 0 || other >= count) continue;
      const cv::Mat wrong = compose(other);
      const cv::Rect region = (other - i) % 5 == 0 ? kTitleBar : kPictureArea;
      EXPECT_TRUE(ShowsRatherThan(frame, expected, wrong, region)) << "frame " << other;
    }
  }
}

TEST_F(SaveJobTest, LaterSavesAndLeftoversGetFreeNames) {
  // Leftovers of earlier runs, each named for the stamp it belongs to.
  std::ofstream(Path("Tavrisk_20240105_100000.avi")) << "old video";
  MakeFolder(Path("Tavrisk_20240105_110000.mp4"));
  std::ofstream(Path("Tavrisk_20240105_120000.wav")) << std::string(5000, 'x');
  std::ofstream(Path("Tavrisk_20240105_130000_16ch.wav")) << "old audio";
  std::ofstream(Path("Tavrisk_20240105_140000.json")) << "{}";
  struct Case {
    const char* stamp;
    const char* video;  // the name the save gets
  };
  const Case cases[] = {
      {kStamp, "Tavrisk_20240105_090307.mp4"},
      {kStamp, "Tavrisk_20240105_090307_2.mp4"},
      {kStamp, "Tavrisk_20240105_090307_3.mp4"},
      {"20240105_100000", "Tavrisk_20240105_100000_2.mp4"},  // an .avi counts as taken
      {"20240105_110000", "Tavrisk_20240105_110000_2.mp4"},  // so does a folder
      {"20240105_120000", "Tavrisk_20240105_120000_2.mp4"},  // and a WAV alone: never replaced
      {"20240105_130000", "Tavrisk_20240105_130000_2.mp4"},  // or a 16-channel WAV
      {"20240105_140000", "Tavrisk_20240105_140000_2.mp4"},  // or a side file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video);
    std::shared_ptr<Clip> clip = MakeClip(1);
    clip->stamp = c.stamp;
    Save(clip);
    EXPECT_EQ(state.resultText, Path(c.video));
    EXPECT_TRUE(PathExists(Path(c.video)));
    const std::string wav = Path(std::string(c.video, std::strlen(c.video) - 4) + ".wav");
    EXPECT_EQ(ReadWholeFile(wav).size(), 44u + 2u * 4800u) << wav;
    const std::string base = std::string(c.video, std::strlen(c.video) - 4);
    EXPECT_TRUE(PathExists(Path(base + "_16ch.wav"))) << base;
    // The side file names its own files, _2 and all, not the first save's,
    // and each of them is there.
    const nlohmann::json side = SideFileOf(Path(base + ".json"));
    EXPECT_EQ(SideText(side, "audio"), base + "_16ch.wav") << side;
    EXPECT_EQ(SideText(side, "wav"), base + ".wav") << side;
    EXPECT_EQ(SideText(side, "video"), c.video) << side;
    for (const char* key : {"audio", "wav", "video"}) EXPECT_TRUE(PathExists(Path(SideText(side, key)))) << key;
  }
  // A taken name's files that were renamed first went back: nothing of a
  // save sits under the leftovers' names.
  EXPECT_EQ(ReadWholeFile(Path("Tavrisk_20240105_130000_16ch.wav")), "old audio");
  EXPECT_EQ(ReadWholeFile(Path("Tavrisk_20240105_140000.json")), "{}");
  for (const char* name : {"Tavrisk_20240105_130000.wav", "Tavrisk_20240105_140000.wav",
                           "Tavrisk_20240105_140000_16ch.wav", "Tavrisk_20240105_130000.json"}) {
    EXPECT_FALSE(PathExists(Path(name))) << name;
  }
  EXPECT_FALSE(PathExists(Path("Tavrisk_20240105_100000.wav")));
  EXPECT_EQ(ReadWholeFile(Path("Tavrisk_20240105_100000.avi")), "old video");
  EXPECT_EQ(ReadWholeFile(Path("Tavrisk_20240105_120000.wav")), std::string(5000, 'x'));
  EXPECT_FALSE(PathExists(Path("Tavrisk_20240105_120000.mp4")));
  // No temporary file is left behind.
  EXPECT_EQ(ListFiles(folder, "partial_", ""), Strings{});
}

// No camera, or one that delivered nothing: the sound is saved, and no
// video without a picture in it.
TEST_F(SaveJobTest, ClipWithoutFramesIsSavedAsItsSoundAlone) {
  for (const char* name : {"Tavrisk_20240105_090307.wav", "Tavrisk_20240105_090307_2.wav"}) {
    SCOPED_TRACE(name);
    const Strings log = Save(MakeClip(0));
    const std::string base = Path(std::string(name, std::strlen(name) - 4));
    EXPECT_FALSE(state.busy);
    EXPECT_FALSE(state.failed);
    EXPECT_EQ(state.resultText, Path(name));
    EXPECT_EQ(log, (Strings{"saved " + base + ".wav (no camera picture: sound only, no video)",
                            "16-channel audio: " + base + "_16ch.wav and " + base + ".json"}));
    EXPECT_EQ(Soxi(base + ".wav"), "1 48000 16 4800");
    EXPECT_TRUE(PathExists(base + "_16ch.wav"));
    const std::string leaf = base.substr(folder.size() + 1);
    const nlohmann::json side = SideFileOf(base + ".json");
    EXPECT_EQ(SideText(side, "audio"), leaf + "_16ch.wav") << side;
    EXPECT_EQ(SideText(side, "wav"), leaf + ".wav") << side;
    // Sound alone: the side file names no video.
    EXPECT_EQ(SideText(side, "video"), "null") << side;
  }
  EXPECT_EQ(ListFiles(folder, "", ".mp4"), Strings{});
  EXPECT_EQ(ListFiles(folder, "", ".avi"), Strings{});
  EXPECT_EQ(ListFiles(folder, "partial_", ""), Strings{});
  EXPECT_EQ(DecodeCount(), 0);
}

TEST_F(SaveJobTest, FolderThatCannotBeMadeEndsWithoutAVideo) {
  // A file where the folder should be: nothing can be created below it.
  std::ofstream(Path("file")) << "in the way";
  folder = Path("file") + "/recordings";
  const Strings log = Save(MakeClip(3));
  EXPECT_FALSE(state.busy);
  EXPECT_TRUE(state.failed);
  EXPECT_EQ(state.resultText, "save failed: cannot create " + folder +
                                  "/partial_Tavrisk_20240105_090307.wav (Not a directory)");
  EXPECT_EQ(log, Strings{state.resultText});
  // The counters keep what main stored when it started the job.
  EXPECT_EQ(state.framesTotal, 3);
  EXPECT_EQ(state.framesDone, 0);
  EXPECT_EQ(DecodeCount(), 0);
}

TEST_F(SaveJobTest, AnOpenCvErrorInsideEndsTheJobCleanly) {
  // A map of three channels makes the heat-map drawing fail with an OpenCV
  // error at the first frame that shows the map (the second, at t = 0).
  std::shared_ptr<Clip> clip = MakeClip(3, {-0.3, 0.0, 0.3});
  clip->map = cv::Mat(30, 40, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
  const Strings log = Save(clip);
  EXPECT_FALSE(state.busy);
  EXPECT_EQ(state.framesDone, 1);
  EXPECT_EQ(state.framesTotal, 3);
  EXPECT_TRUE(state.failed);
  EXPECT_EQ(state.resultText.rfind("save failed: error after 1 of 3 frames (OpenCV error in ", 0), 0u)
      << state.resultText;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], state.resultText);
  // Neither the WAV written before the failure nor the partial video is
  // left, under any name; the job can run again and takes the first name.
  EXPECT_EQ(FilesIn(folder), Strings{});
  Save(MakeClip(2));
  EXPECT_FALSE(state.failed);
  EXPECT_EQ(state.resultText, Path("Tavrisk_20240105_090307.mp4"));
}

// The band of the clip and the operator's dB display travel into the
// video: the title names a narrow band, and the map is drawn as a dB
// display with its colour bar on every frame.
TEST_F(SaveJobTest, VideoShowsTheClipsBandAndTheDbDisplay) {
  const std::vector<double> times = {0.0, 0.3};
  std::shared_ptr<Clip> clip = MakeClip(2, times);
  clip->band = FrequencyBand{5000, 10000};
  state.busy = true;
  state.framesDone = 0;
  state.framesTotal = 2;
  {
    StdoutCapture quiet;
    std::thread job(SaveJobInFolderWithDisplay, std::cref(folder), clip, std::cref(camera), 0.0,
                    kGain, 10, std::ref(state));
    job.join();
  }
  ASSERT_EQ(state.resultText, Path("Tavrisk_20240105_090307.mp4"));
  const std::vector<cv::Mat> frames = DecodeVideo(state.resultText);
  ASSERT_EQ(frames.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const double t = times[static_cast<std::size_t>(i)];
    auto compose = [&](const std::string& title, int rangeDb) {
      cv::Mat canvas;
      ComposeReplay(canvas, BrightPicture(i), *clip, t, title, kStatus, kHelp, false, rangeDb);
      return canvas;
    };
    const std::string title = "frame    " + std::to_string(i + 1) + " / 2";
    const cv::Mat expected = compose(title + "  5000-10000 Hz", 10);
    for (const cv::Rect& region : {kTitleBar, kPictureArea, kTimeline, kTextArea}) {
      EXPECT_LT(MeanAbsDiff(frames[static_cast<std::size_t>(i)], expected, region), 8.0) << region;
    }
    EXPECT_TRUE(ShowsRatherThan(frames[static_cast<std::size_t>(i)], expected, compose(title, 10),
                                kTitleBar));
    EXPECT_TRUE(ShowsRatherThan(frames[static_cast<std::size_t>(i)], expected,
                                compose(title + "  5000-10000 Hz", 0), kPictureArea));
  }
}

TEST_F(SaveJobTest, ProgressRisesFrameByFrame) {
  std::shared_ptr<Clip> clip = MakeClip(40);
  state.busy = true;
  state.framesDone = 0;
  state.framesTotal = 40;
  std::vector<std::int32_t> seen;
  StdoutCapture quiet;
  std::thread job(SaveJobInFolder, std::cref(folder), clip, std::cref(camera), 0.0, kGain,
                  std::ref(state));
  const double deadline = NowSeconds() + 60.0;
  while (state.busy && NowSeconds() < deadline) {
    seen.push_back(state.framesDone);
    EXPECT_EQ(state.framesTotal, 40);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  job.join();
  EXPECT_FALSE(state.busy);
  seen.push_back(state.framesDone);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 40);
  EXPECT_GT(std::set<std::int32_t>(seen.begin(), seen.end()).size(), 2u);  // seen in between
  // The job let go of its copy of the clip.
  EXPECT_EQ(clip.use_count(), 1);
}

TEST(RecordingsFolderTest, BesideTheProgramAndUsedByTheJob) {
  const std::string expected = ProgramDirectory() + "/recordings";
  EXPECT_EQ(RecordingsFolder(), expected);
  EXPECT_TRUE(PathExists(expected));

  ResetScriptedPuc();
  Camera camera(ScriptedPucLibrary());
  std::shared_ptr<Clip> clip = MakeClip(0);
  clip->stamp = "test_" + std::to_string(getpid());
  SaveState state;
  state.busy = true;
  {
    StdoutCapture quiet;
    SaveJob(clip, camera, 0.0, kGain, state);
  }
  const std::string base = expected + "/Tavrisk_" + clip->stamp;
  EXPECT_FALSE(state.busy);
  // A clip without frames: its sound alone.
  EXPECT_EQ(state.resultText, base + ".wav");
  EXPECT_TRUE(PathExists(base + ".wav"));
  for (const char* ending : {".wav", "_16ch.wav", ".json"}) std::remove((base + ending).c_str());
}

// The writer attempts depend on the video library's back ends, which it
// reads from the environment once per process: these tests run this
// program again with back ends switched off, and the child below saves.
std::string ThisProgram() {
  char path[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Runs SaveJobChild in a child process with `environment` ("NAME=value ...")
// and returns its "RESULT ..." lines.
// wrapper, when given, is shell text that ends in a command taking the rest
// as its arguments (a limit to run the child under).
Strings RunChild(const std::string& folder, const std::string& environment,
                 const std::string& wrapper = "") {
  const std::string command = (wrapper.empty() ? "" : wrapper + " ") + "env " + environment +
                              " TAVRISK_SAVE_CHILD_FOLDER=" + Quoted(folder) + " " +
                              Quoted(ThisProgram()) + " --gtest_filter=SaveJobChild.*";
  const std::string out = Shell(command + " 2>&1");
  Strings results;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("RESULT ", 0) == 0) results.push_back(line.substr(7));
  }
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  return results;
}

TEST(SaveJobChild, SaveThreeFrames) {
  const char* folder = std::getenv("TAVRISK_SAVE_CHILD_FOLDER");
  if (folder == nullptr) GTEST_SKIP() << "runs only as the child of the writer tests";
  ResetScriptedPuc();
  Camera camera(ScriptedPucLibrary());
  {
    StdoutCapture quiet;
    ASSERT_TRUE(camera.Open(1000));
  }
  const char* frames = std::getenv("TAVRISK_SAVE_CHILD_FRAMES");
  const int count = frames != nullptr ? std::atoi(frames) : 3;
  SaveState state;
  state.busy = true;
  state.framesTotal = count;
  std::shared_ptr<Clip> clip = MakeClip(count);
  if (const char* audio = std::getenv("TAVRISK_SAVE_CHILD_AUDIO16_FRAMES")) {
    clip->audio16.resize(static_cast<std::size_t>(std::atoi(audio)) * 16);
  }
  std::thread job(SaveJobInFolder, std::string(folder), clip, std::cref(camera), 0.0, kGain,
                  std::ref(state));
  job.join();
  std::printf("RESULT %s\nRESULT busy %d, %d of %d frames\n", state.resultText.c_str(),
              static_cast<int>(state.busy), static_cast<int>(state.framesDone),
              static_cast<int>(state.framesTotal));
  std::fflush(stdout);
}

TEST(SaveJobWriterTest, WithoutFfmpegTheThirdAttemptWritesAnAvi) {
  const std::string folder = MakeTempFolder("save_job_avi");
  const Strings results = RunChild(folder, "OPENCV_VIDEOIO_PRIORITY_FFMPEG=0");
  const std::string video = folder + "/Tavrisk_20240105_090307.avi";
  EXPECT_EQ(results, (Strings{video, "busy 0, 3 of 3 frames"}));
  const auto probe = Probe(video);
  EXPECT_EQ(probe.count("codec_name") ? probe.at("codec_name") : "", "mjpeg");
  EXPECT_EQ(probe.count("width") ? probe.at("width") : "", "800");
  EXPECT_EQ(probe.count("height") ? probe.at("height") : "", "760");
  EXPECT_EQ(probe.count("r_frame_rate") ? probe.at("r_frame_rate") : "", "30/1");
  EXPECT_EQ(probe.count("nb_read_frames") ? probe.at("nb_read_frames") : "", "3");
  EXPECT_FALSE(PathExists(folder + "/Tavrisk_20240105_090307.mp4"));
  EXPECT_EQ(Soxi(folder + "/Tavrisk_20240105_090307.wav"), "1 48000 16 4800");
  // The side file was first written for the .mp4 of the first writer: it
  // names the video that was written.
  EXPECT_EQ(SideText(SideFileOf(folder + "/Tavrisk_20240105_090307.json"), "video"),
            "Tavrisk_20240105_090307.avi");
}

TEST(SaveJobWriterTest, WithoutAnyWriterOnlyTheWavIsWritten) {
  const std::string folder = MakeTempFolder("save_job_none");
  const Strings results =
      RunChild(folder, "OPENCV_VIDEOIO_PRIORITY_FFMPEG=0 OPENCV_VIDEOIO_PRIORITY_GSTREAMER=0 "
                       "OPENCV_VIDEOIO_PRIORITY_CV_MJPEG=0 OPENCV_VIDEOIO_PRIORITY_INTEL_MFX=0 "
                       "OPENCV_VIDEOIO_PRIORITY_CV_IMAGES=0");
  EXPECT_EQ(results, (Strings{"save failed: could not open a video file (no video encoder accepted it)",
                              "busy 0, 0 of 3 frames"}));
  // The WAV alone is not a recording: nothing is left.
  EXPECT_EQ(FilesIn(folder), Strings{});
}

// A disk that fills up during the save: the size limit of the child process
// (RLIMIT_FSIZE, with SIGXFSZ ignored, so that writes past it fail with
// EFBIG as they would with ENOSPC on a full disk).
TEST(SaveJobWriterTest, AFileSystemLimitFailsTheSaveAndLeavesNothing) {
  struct Case {
    const char* name;
    long limitBytes;
    int audio16Frames;   // of the 16-channel window, 64 bytes each
    std::string result;  // resultText
  };
  const Case cases[] = {
      // The 9,644-byte WAV file does not fit.
      {"wav", 4096, 100, "save failed: WAV file not written (File too large)"},
      // The WAV fits, the 192,000 bytes of 16-channel audio do not.
      {"16ch", 12000, 3000, "save failed: 16-channel WAV file not written ("},
      // The WAV files fit, the video does not (a frame or its index).
      {"video", 12000, 100, "save failed: video file incomplete ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = MakeTempFolder(std::string("save_job_limit_") + c.name);
    const Strings results = RunChild(
        folder, "TAVRISK_SAVE_CHILD_FRAMES=40 TAVRISK_SAVE_CHILD_AUDIO16_FRAMES=" + std::to_string(c.audio16Frames),
        "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(c.limitBytes));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].rfind(c.result, 0), 0u) << results[0];
    EXPECT_EQ(results[1].rfind("busy 0, ", 0), 0u) << results[1];
    EXPECT_EQ(FilesIn(folder), Strings{});
  }
}

// A power cut after "saved" must not find a short file under a final name:
// each file of the save reaches the disk (fsync) before its rename, and the
// folder after the renames. strace shows the child's system calls in order,
// each file descriptor with its path.
TEST(SaveJobWriterTest, EveryFileReachesTheDiskBeforeItsFinalName) {
  if (Shell("command -v strace").empty()) GTEST_SKIP() << "needs strace";
  const std::string folder = MakeTempFolder("save_job_flush");
  const std::string trace = folder + ".trace";
  const Strings results = RunChild(folder, "", "exec strace -f -y -qq -e signal=none "
                                   "-e trace=fsync,fdatasync,rename,renameat,renameat2 -o " + Quoted(trace));
  const std::string base = folder + "/Tavrisk_20240105_090307";
  ASSERT_EQ(results, (Strings{base + ".mp4", "busy 0, 3 of 3 frames"}));
  Strings calls;
  std::istringstream lines(ReadWholeFile(trace));
  std::string line;
  while (std::getline(lines, line)) calls.push_back(line);
  // The index of the first call that holds all of `parts` and succeeded.
  auto find = [&calls](const Strings& parts) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      bool all = calls[i].find("= 0") != std::string::npos;
      for (const std::string& part : parts) all = all && calls[i].find(part) != std::string::npos;
      if (all) return static_cast<long>(i);
    }
    return -1L;
  };
  long lastRename = -1;
  for (const char* ending : {".wav", "_16ch.wav", ".json", ".mp4"}) {
    SCOPED_TRACE(ending);
    const std::string partial = folder + "/partial_Tavrisk_20240105_090307" + ending;
    const long renamed = find({"rename", "\"" + partial + "\"", "\"" + base + ending + "\""});
    const long flushed = find({"sync(", "<" + partial + ">"});
    ASSERT_GE(renamed, 0) << ReadWholeFile(trace);
    ASSERT_GE(flushed, 0) << ReadWholeFile(trace);
    EXPECT_LT(flushed, renamed);
    lastRename = std::max(lastRename, renamed);
  }
  const long folderFlushed = find({"fsync(", "<" + folder + ">"});
  EXPECT_GT(folderFlushed, lastRename) << ReadWholeFile(trace);
}

}  // namespace

namespace {

// Another camera's clip names the camera and its own rate, not the GbE-2's
// 1,000 fps slow motion; a webcam is "webcam" whichever number it has.
TEST_F(SaveJobTest, CaptionNamesTheRealSourceAndItsRate) {
  struct Case {
    const char* name;
    double fps;
    const char* source;  // the clip's sources as the live loop names them; "" none
    const char* status;
    bool slowMotion;  // the 1,000 fps help line
  };
  const Case cases[] = {
      {"webcam 1", 30.0, "", "webcam 30 fps + UMA-16   recorded 2024-01-05 09:03:07", false},
      {"video file", 25.0, "", "video file 25 fps + UMA-16   recorded 2024-01-05 09:03:07", false},
      // The simulated scene's camera plays a GbE-2, and is named for what it is.
      {"GbE-2", 1000.0, "virtual camera 1,000 fps + virtual UMA-16",
       "virtual camera 1,000 fps + virtual UMA-16   recorded 2024-01-05 09:03:07", true},
  };
  const char otherHelp[] = "one camera frame per video frame (30 fps playback)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    camera.name = c.name;
    camera.framesPerSecond = c.fps;
    std::shared_ptr<Clip> clip = MakeClip(1, {0.0});
    clip->source = c.source;
    Save(clip);
    ASSERT_FALSE(state.failed) << state.resultText;
    const std::vector<cv::Mat> frames = DecodeVideo(state.resultText);
    ASSERT_EQ(frames.size(), 1u);
    auto compose = [&](const char* status, const char* helpLine) {
      cv::Mat canvas;
      ComposeReplay(canvas, BrightPicture(0), *clip, 0.0, "frame    1 / 1", status, helpLine, false);
      return canvas;
    };
    const char* help = c.slowMotion ? kHelp : otherHelp;
    EXPECT_LT(MeanAbsDiff(frames[0], compose(c.status, help), kTextArea), 8.0);
    EXPECT_TRUE(ShowsRatherThan(frames[0], compose(c.status, help), compose(kStatus, kHelp), kTextArea));
    std::remove(state.resultText.c_str());
  }
}

}  // namespace
