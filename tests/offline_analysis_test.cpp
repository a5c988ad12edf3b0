#include "offline/offline_analysis.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "export/clip_audio.h"
#include "export/clip_side.h"
#include "imaging/decibel_map.h"
#include "imaging/render_map.h"
#include "imaging/srp.h"
#include "replay/map_caption.h"
#include "sim/burst_recording.h"
#include "support/pe_file.h"
#include "support/program_run.h"

namespace {

TEST(OfflineBlockStartTest, BlockAroundTheFirstLoudestFrame) {
  struct Case {
    std::size_t frames;
    std::vector<std::size_t> loud;  // frames holding the same largest value
    std::size_t start;
  };
  const Case cases[] = {
      {2048, {0}, 0},
      {10000, {500}, 0},
      {10000, {1024}, 0},
      {10000, {1025}, 1},
      {10000, {5000}, 3976},
      {10000, {9999}, 10000 - 2048},
      {10000, {3000, 6000}, 1976},  // a tie: the earlier frame decides
      {10000, {}, 0},               // all zeros
  };
  for (const Case& c : cases) {
    std::vector<float> samples(c.frames * 16, 0.0f);
    for (std::size_t f = 0; f < c.frames; ++f) samples[f * 16 + f % 16] = 0.01f;
    for (std::size_t f : c.loud) samples[f * 16 + 5] = -0.9f;
    EXPECT_EQ(OfflineBlockStart(samples, c.frames), c.start) << c.frames << " frames";
  }
}

// Pieces of any size give the same scan as the whole recording: the loudest
// frame (ties keep the earlier one, also across pieces) and the counts.
TEST(ScanFramesTest, PiecesGiveTheSameResultAsTheWhole) {
  const std::size_t frames = 10000;
  std::vector<float> samples(frames * 16, 0.0f);
  for (std::size_t f = 0; f < frames; ++f) samples[f * 16 + f % 16] = 0.01f;
  samples[3000 * 16 + 2] = -0.9f;
  samples[6000 * 16 + 9] = 0.9f;  // the same magnitude later: not the loudest frame
  samples[4000 * 16 + 1] = 2.0f;  // beyond full scale, and the loudest
  samples[4100 * 16 + 1] = -2.0f;
  samples[5000 * 16 + 4] = std::numeric_limits<float>::infinity();  // counts as 0
  samples[5001 * 16 + 4] = std::numeric_limits<float>::quiet_NaN();
  samples[5002 * 16 + 4] = 1.0f;  // exactly full scale
  std::vector<std::uint32_t> bits(samples.size());
  std::memcpy(bits.data(), samples.data(), bits.size() * 4);
  for (std::size_t piece : {frames, std::size_t(1), std::size_t(7), std::size_t(4000), std::size_t(4001)}) {
    OfflineScan scan;
    for (std::size_t at = 0; at < frames; at += piece) {
      ScanFrames(scan, bits.data() + at * 16, std::min(piece, frames - at));
    }
    EXPECT_EQ(scan.frames, frames) << piece;
    EXPECT_EQ(scan.loudestFrame, 4000u) << piece;
    EXPECT_EQ(scan.overFullScale, 2u) << piece;
    EXPECT_EQ(scan.notFinite, 2u) << piece;
    EXPECT_EQ(OfflineBlockStart(scan), 2976u) << piece;
  }
  OfflineScan silent;
  std::vector<std::uint32_t> zeros(2048 * 16, 0u);
  zeros[5] = 0x80000000u;  // -0.0f
  ScanFrames(silent, zeros.data(), 2048);
  EXPECT_EQ(silent.loudestBits, 0u);
  EXPECT_EQ(silent.loudestFrame, 0u);
}

std::string Line(const std::string& log, const std::string& start) {
  for (const std::string& m : LogMessages(log)) {
    if (m.compare(0, start.size(), start) == 0) return m;
  }
  return "";
}

class OfflineRunTest : public ::testing::Test {
 protected:
  std::string Input(const std::string& name) { return folder_ + "/" + name; }
  void SetUp() override { folder_ = MakeTempFolder("offline_input"); }
  std::string folder_;
};

TEST_F(OfflineRunTest, BurstFromAKnownCellIsFoundAndDrawnThere) {
  BurstRecordingSpec spec;
  spec.direction = CellDirection(30, 8);
  const std::string path = Input("burst.raw");
  ASSERT_TRUE(WriteRawRecording(path, MakeBurstRecording(spec)));

  ProgramRun run = RunTavrisk({"--offline", path});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string log = ReadRunLog(run);
  std::vector<std::string> lines = LogMessages(log);
  ASSERT_EQ(lines.size(), 3u) << log;
  EXPECT_EQ(lines[0].rfind("log file: ", 0), 0u);
  EXPECT_EQ(lines[1], "srp: 48000 Hz, 392 frequency bins (800 - 10000 Hz), 40 x 30 directions");
  const std::string summary = lines[2];
  EXPECT_NE(summary.find("offline " + path + ": level "), std::string::npos) << summary;
  EXPECT_NE(summary.find(" dBFS, peak cell (30, 8) = pixel (610, 170), saved "), std::string::npos)
      << summary;
  EXPECT_EQ(log.find("Tavrisk start"), std::string::npos);

  // Named after its input, in the logs folder.
  std::vector<std::string> pictures = ListFiles(run.folder + "/logs", "", ".png");
  ASSERT_EQ(pictures, std::vector<std::string>{run.folder + "/logs/burst_map.png"});
  EXPECT_NE(summary.find("saved " + pictures[0]), std::string::npos) << summary;
  cv::Mat picture = cv::imread(pictures[0], cv::IMREAD_UNCHANGED);
  ASSERT_EQ(picture.size(), cv::Size(800, 600));
  ASSERT_EQ(picture.type(), CV_8UC3);
  // Cross on the cell, colour around it, plain grey far away.
  EXPECT_EQ(picture.at<cv::Vec3b>(170, 610), cv::Vec3b(255, 255, 255));
  EXPECT_NE(picture.at<cv::Vec3b>(180, 620), cv::Vec3b(60, 60, 60));
  EXPECT_EQ(picture.at<cv::Vec3b>(500, 100), cv::Vec3b(60, 60, 60));
}

// Pixels where two pictures differ by more than `clearly` in some channel.
int PixelsApart(const cv::Mat& a, const cv::Mat& b, int clearly = 60) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  cv::Mat most;
  cv::transform(diff, most, cv::Matx13f(1, 0, 0));
  for (int ch = 1; ch < 3; ++ch) {
    cv::Mat one;
    cv::extractChannel(diff, one, ch);
    one.convertTo(one, most.type());
    most = cv::max(most, one);
  }
  return cv::countNonZero(most > clearly);
}

// The offline picture says what it shows, along its top: the file's name,
// the block's time in the file, its level, the band and (when it is not the
// default) the map method, over the same map as a picture without captions;
// --db-range draws the map as the live view's dB display with its colour bar.
TEST_F(OfflineRunTest, PictureSaysWhatItShows) {
  BurstRecordingSpec spec;
  spec.direction = CellDirection(30, 22);  // far below the caption
  const std::vector<float> samples = MakeBurstRecording(spec);
  const std::string path = Input("burst_from_the_right.raw");
  ASSERT_TRUE(WriteRawRecording(path, samples));
  const std::size_t frames = samples.size() / 16;

  // The picture as it was before captions: the map of the loudest block
  // over grey, made here by the same beamformer and renderers.
  const std::size_t start = OfflineBlockStart(samples, frames);
  Srp srp;
  srp.Init(48000);
  srp.Process(samples.data() + start * 16, 0.0);
  const cv::Mat map = srp.CopyMap();
  const double peakLevel = srp.PeakLevel();
  const cv::Mat grey(600, 800, CV_8UC3, cv::Scalar(60, 60, 60));
  cv::Mat plain = grey.clone();
  RenderAcousticMap(plain, map);

  // One run of the program: its picture and the summary's level.
  auto analyse = [&](const std::vector<std::string>& extra, double* level) {
    std::vector<std::string> args = {"--offline", path};
    args.insert(args.end(), extra.begin(), extra.end());
    ProgramRun run = RunTavrisk(args);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string summary = Line(ReadRunLog(run), "offline " + path + ":");
    const std::size_t at = summary.find(": level ");
    EXPECT_NE(at, std::string::npos) << ReadRunLog(run);
    if (level != nullptr && at != std::string::npos) *level = std::atof(summary.c_str() + at + 8);
    const std::vector<std::string> pictures = ListFiles(run.folder + "/logs", "", "_map.png");
    return pictures.size() == 1 ? cv::imread(pictures[0]) : cv::Mat();
  };
  double level = 0.0;
  const cv::Mat picture = analyse({}, &level);
  ASSERT_EQ(picture.size(), cv::Size(800, 600));

  // Below the caption, the map as before; in the caption's rows, text that
  // the plain picture does not have.
  const cv::Rect caption(0, 0, 800, kMapCaptionHeight);
  const cv::Rect below(0, kMapCaptionHeight, 800, 600 - kMapCaptionHeight);
  EXPECT_EQ(PixelsApart(picture(below), plain(below), 4), 0);
  EXPECT_GT(PixelsApart(picture(caption), plain(caption)), 300);

  // The text is this file's and block's: the caption drawn with what the
  // program should say matches, and one with any item off does not.
  MapCaption said;
  said.file = path;
  said.blockStart = start / 48000.0;
  said.blockEnd = (start + 2048) / 48000.0;
  said.fileSeconds = frames / 48000.0;
  said.level = level;
  said.band = kFullBand;
  auto captioned = [&](const MapCaption& c) {
    cv::Mat out = plain.clone();
    DrawMapCaption(out, c);
    return out;
  };
  EXPECT_LE(PixelsApart(picture(caption), captioned(said)(caption)), 2);
  MapCaption otherFile = said, otherBlock = said, otherLevel = said, otherBand = said, otherMethod = said;
  otherFile.file = Input("burst_from_the_left.raw");
  otherBlock.blockStart += 0.1;
  otherLevel.level -= 1.0;
  otherBand.band = FrequencyBand{800, 2000};
  otherMethod.method = "steady 0.35 s";
  for (const MapCaption& wrong : {otherFile, otherBlock, otherLevel, otherBand, otherMethod}) {
    EXPECT_GT(PixelsApart(picture(caption), captioned(wrong)(caption)), 20);
  }
  // Another method is named after the band, as in the live status line.
  double steadyLevel = 0.0;
  const cv::Mat steady = analyse({"--method", "steady"}, &steadyLevel);
  ASSERT_FALSE(steady.empty());
  MapCaption steadySaid = said;
  steadySaid.level = steadyLevel;
  steadySaid.method = "steady 0.35 s";
  // The caption's rows hold no map here (nor in the steady map, whose
  // source lies as far below): the text alone, over grey.
  EXPECT_EQ(PixelsApart(plain(caption), grey(caption), 0), 0);
  cv::Mat steadyExpected = grey.clone();
  DrawMapCaption(steadyExpected, steadySaid);
  EXPECT_LE(PixelsApart(steady(caption), steadyExpected(caption)), 2);

  // --db-range 10: the dB display of the same map, with the colour bar and
  // its scale at the right, as the live view's key D shows it.
  auto showsColourBar = [](const cv::Mat& shot) {
    const cv::Vec3b top = shot.at<cv::Vec3b>(62, 780);
    const cv::Vec3b bottom = shot.at<cv::Vec3b>(297, 780);
    const cv::Vec3b outline = shot.at<cv::Vec3b>(200, 771);
    return top[2] > 100 && top[0] < 40 && bottom[0] > 100 && bottom[2] < 40 && outline == cv::Vec3b(0, 0, 0);
  };
  EXPECT_FALSE(showsColourBar(picture));
  const cv::Mat db = analyse({"--db-range", "10"}, nullptr);
  ASSERT_EQ(db.size(), cv::Size(800, 600));
  EXPECT_TRUE(showsColourBar(db));
  cv::Mat expected = grey.clone();
  RenderDecibelMap(expected, map, 10);
  DrawMapColourBar(expected, 10, peakLevel, false);
  DrawMapCaption(expected, said);
  EXPECT_LE(PixelsApart(db, expected, 4), 2);
  // Not the other ranges' display, nor the plain map's.
  cv::Mat sixDb = grey.clone();
  RenderDecibelMap(sixDb, map, 6);
  EXPECT_GT(PixelsApart(db(below), sixDb(below), 4), 1000);
  EXPECT_GT(PixelsApart(db(below), plain(below), 4), 1000);
}

TEST_F(OfflineRunTest, UnusableInputsEndWithCodeOne) {
  struct Case {
    const char* name;
    long bytes;  // -1: missing, -2: a folder, -3: a FIFO without a writer, -4: /dev/zero
    const char* line;  // after "offline: cannot open <path>" when it starts with ':', after
                       // "offline: <path>" when it starts with ' '
  };
  const Case cases[] = {
      {"missing.raw", -1, ": No such file or directory"},
      // A folder is a batch of its files: an empty one has none.
      {"folder", -2, "offline batch: no files to analyse"},
      {"fifo", -3, ": not a regular file (a FIFO)"},
      {"/dev/zero", -4, ": not a regular file (a character device)"},
      {"empty.raw", 0, " is too short: 0 frames, and at least 2048 frames (0.043 s at 48000 Hz) are needed"},
      {"one_byte.raw", 1, " is too short: 0 frames, and at least 2048 frames (0.043 s at 48000 Hz) are needed"},
      {"short.raw", 131071, " is too short: 2047 frames, and at least 2048 frames (0.043 s at 48000 Hz) are needed"},
  };
  for (const Case& c : cases) {
    const std::string path = c.bytes == -4 ? std::string(c.name) : Input(c.name);
    if (c.bytes == -2) {
      mkdir(path.c_str(), 0777);
    } else if (c.bytes == -3) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else if (c.bytes >= 0) {
      std::ofstream(path, std::ios::binary) << std::string(static_cast<std::size_t>(c.bytes), '\x01');
    }
    // Neither the FIFO nor the endless device may hold the program up.
    ProgramRun run = RunTavrisk({"--offline", path}, 30.0);
    ASSERT_FALSE(run.timedOut) << c.name;
    EXPECT_EQ(run.exitCode, 1) << c.name;
    std::string expected = c.line;
    if (expected[0] == ':') expected = "offline: cannot open " + path + expected;
    if (expected[0] == ' ') expected = "offline: " + path + expected;
    EXPECT_EQ(Line(ReadRunLog(run), "offline"), expected) << c.name;
    EXPECT_TRUE(ListFiles(run.folder + "/logs", "", ".png").empty()) << c.name;
  }
}

TEST_F(OfflineRunTest, DigitalSilenceSaysThereIsNoSound) {
  const std::string path = Input("zeros.raw");
  // 2,048 whole frames and a partial one: the tail is ignored. Negative
  // zeros and a NaN are silence too.
  std::string bytes(131072 + 37, '\0');
  bytes[4 * 700 + 3] = '\x80';  // -0.0f
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(&bytes[4 * 900], &nan, sizeof nan);
  std::ofstream(path, std::ios::binary) << bytes;
  ProgramRun run = RunTavrisk({"--offline", path});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string log = ReadRunLog(run);
  const std::string summary = Line(log, "offline " + path);
  EXPECT_NE(summary.find(": level -240.0 dBFS, no sound (every sample is 0), saved "), std::string::npos)
      << log;
  EXPECT_EQ(summary.find("peak"), std::string::npos) << summary;
  std::vector<std::string> pictures = ListFiles(run.folder + "/logs", "zeros_map", ".png");
  ASSERT_EQ(pictures.size(), 1u);
  // The plain picture: no map and no peak mark, only the caption at its
  // top, which says so.
  cv::Mat picture = cv::imread(pictures[0]);
  ASSERT_EQ(picture.size(), cv::Size(800, 600));
  const cv::Rect below(0, kMapCaptionHeight, 800, 600 - kMapCaptionHeight);
  cv::Mat expected(below.size(), CV_8UC3, cv::Scalar(60, 60, 60));
  EXPECT_EQ(cv::norm(picture(below), expected, cv::NORM_INF), 0.0);
  cv::Mat captioned(600, 800, CV_8UC3, cv::Scalar(60, 60, 60));
  MapCaption caption;
  caption.file = path;
  caption.blockEnd = 2048.0 / 48000.0;
  caption.fileSeconds = 2048.0 / 48000.0;
  caption.level = -240.0;
  caption.silence = true;
  DrawMapCaption(captioned, caption);
  EXPECT_EQ(cv::norm(picture, captioned, cv::NORM_INF), 0.0);
}

// A clipped recording has a few samples beyond full scale: they are counted
// and it is analysed. One scaled so far that much of it lies beyond full
// scale is no float32 audio and is refused, unless --raw vouches for it.
TEST_F(OfflineRunTest, SamplesBeyondFullScale) {
  struct Case {
    const char* name;
    float scale;
    bool raw;
    bool analysed;
  };
  const Case cases[] = {
      {"clipped.raw", 4.0f, false, true},
      {"scaled.raw", 4000.0f, false, false},
      {"scaled.raw", 4000.0f, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.raw ? " --raw" : ""));
    BurstRecordingSpec spec;
    spec.direction = CellDirection(9, 21);
    std::vector<float> samples = MakeBurstRecording(spec);
    for (float& v : samples) v *= c.scale;
    // Exactly full scale is still within it.
    samples[7] = 1.0f;
    samples[8] = -1.0f;
    std::size_t beyond = 0;
    for (float v : samples) beyond += std::fabs(v) > 1.0f ? 1 : 0;
    const double share = static_cast<double>(beyond) / static_cast<double>(samples.size());
    ASSERT_GT(beyond, 1000u);
    // The cases lie on either side of the 1 % that a recording may have.
    ASSERT_EQ(share <= 0.01, c.scale < 10.0f) << share;
    const std::string path = Input(c.name);
    ASSERT_TRUE(WriteRawRecording(path, samples));
    std::vector<std::string> args = {"--offline", path};
    if (c.raw) args.push_back("--raw");
    ProgramRun run = RunTavrisk(args);
    const std::string log = ReadRunLog(run);
    if (!c.analysed) {
      EXPECT_EQ(run.exitCode, 1) << run.output;
      const std::string line = Line(log, "offline: " + path + ":");
      const std::string start = "offline: " + path + ": not a sound file (not float32 samples: ";
      const std::string end = " % beyond full scale); --raw reads it as raw float32 anyway";
      ASSERT_EQ(line.rfind(start, 0), 0u) << log;
      ASSERT_GT(line.size(), start.size() + end.size()) << line;
      EXPECT_EQ(line.substr(line.size() - end.size()), end) << line;
      EXPECT_NEAR(std::atof(line.c_str() + start.size()), share * 100.0, 0.5) << line;
      EXPECT_TRUE(ListFiles(run.folder + "/logs", "", ".png").empty());
      continue;
    }
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(log.find("offline: " + path + ": " + std::to_string(beyond) + " samples exceed full scale (|x| > 1)"),
              std::string::npos)
        << log;
    const std::string summary = Line(log, "offline " + path);
    EXPECT_NE(summary.find("peak cell (9, 21) = pixel (190, 430)"), std::string::npos) << summary;
  }
}

// Files that are no sound: videos, pictures, programs, archives and MP3s
// by their first bytes, headerless files by their samples. Each is refused
// with what it looks like, and no picture is written; --raw still reads any
// of them as raw float32.
TEST_F(OfflineRunTest, FilesThatAreNotSoundAreRefused) {
  BurstRecordingSpec spec;
  const std::string recording = Input("burst.raw");
  ASSERT_TRUE(WriteRawRecording(recording, MakeBurstRecording(spec)));
  auto shell = [](const std::string& command) {
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
  };
  const std::string video = "ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=30 -t 2 -y ";
  const std::string tone = "ffmpeg -v error -f lavfi -i sine=f=440:d=60 -ac 2 -c:a libmp3lame -y ";
  struct Case {
    const char* name;
    std::string make;  // a shell command writing {out}; "" for the files made below
    std::string what;  // in "not a sound file (...)"; ending in ": " a prefix
  };
  const Case cases[] = {
      {"clip.mp4", video + "{out}", "an MP4 or MOV video"},
      {"clip.mov", video + "{out}", "an MP4 or MOV video"},
      {"clip.mkv", video + "{out}", "a Matroska or WebM video"},
      {"clip.avi", video + "-c:v mjpeg {out}", "an AVI video"},
      {"tone.mp3", tone + "{out}", "an MP3 file, at most 2 channels"},
      {"bare.mp3", tone + "-id3v2_version 0 -write_xing 0 {out}", "an MP3 file, at most 2 channels"},
      {"photo.jpg", "", "a JPEG picture"},
      {"photo.png", "", "a PNG picture"},
      {"anim.gif", video + "-frames:v 3 {out}", "a GIF picture"},
      {"burst.zip", "cd " + folder_ + " && zip -q {out} burst.raw", "a ZIP archive"},
      {"tavrisk", "cp " + std::string(TAVRISK_PROGRAM) + " {out}", "an ELF program"},
      {"library.dll", "", "a Windows program"},
      {"random.raw", "head -c 3000000 /dev/urandom > {out}", "not float32 samples: "},
      // The recording as 16-bit integers: half of its samples read as floats
      // are not numbers.
      {"pcm16.raw", "sox -t f32 -L -c 16 -r 48000 " + recording + " -t s16 {out}", "not float32 samples: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Input(c.name);
    if (c.make.empty()) {
      const cv::Mat picture(240, 320, CV_8UC3, cv::Scalar(0, 90, 180));
      if (std::string(c.name) == "library.dll") {
        ASSERT_TRUE(WriteBytes(path, MakePeFile(PeFileSpec())));
      } else {
        ASSERT_TRUE(cv::imwrite(path, picture));
      }
    } else {
      std::string command = c.make;
      command.replace(command.find("{out}"), 5, path);
      ASSERT_TRUE(shell(command)) << command;
    }
    ProgramRun run = RunTavrisk({"--offline", path});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const std::string log = ReadRunLog(run);
    const std::string line = Line(log, "offline: " + path + ":");
    const std::string start = "offline: " + path + ": not a sound file (" + c.what;
    EXPECT_EQ(line.rfind(start, 0), 0u) << log;
    if (c.what.back() != ' ') {
      EXPECT_EQ(line, start + "); --raw reads it as raw float32 anyway");
    }
    EXPECT_EQ(Line(log, "offline " + path), "") << log;
    EXPECT_TRUE(ListFiles(run.folder + "/logs", "", ".png").empty());
  }
  // --raw takes any of them for raw float32: random bytes are analysed.
  ProgramRun run = RunTavrisk({"--offline", Input("random.raw"), "--raw"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(Line(ReadRunLog(run), "offline " + Input("random.raw") + ": level ").find(", saved "), std::string::npos)
      << ReadRunLog(run);
  // The real recording is still read raw, as it always was.
  run = RunTavrisk({"--offline", recording});
  EXPECT_EQ(run.exitCode, 0) << run.output;
}

// With a threshold given, a block below it is not drawn: the plain picture,
// and the line says so; above it the map is drawn as without one.
TEST_F(OfflineRunTest, ThresholdLeavesAQuietBlockWithoutAMap) {
  BurstRecordingSpec spec;
  spec.direction = CellDirection(30, 8);
  const std::string path = Input("burst.raw");
  ASSERT_TRUE(WriteRawRecording(path, MakeBurstRecording(spec)));
  struct Case {
    std::vector<std::string> extra;
    bool drawn;
  };
  const Case cases[] = {{{}, true}, {{"--threshold", "-40"}, true}, {{"--threshold", "-10.5"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.empty() ? "no threshold" : c.extra[1]);
    std::vector<std::string> args = {"--offline", path};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProgramRun run = RunTavrisk(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string summary = Line(ReadRunLog(run), "offline " + path + ":");
    const double level = std::atof(summary.c_str() + summary.find(": level ") + 8);
    ASSERT_LT(level, -10.5) << summary;
    ASSERT_GT(level, -40.0) << summary;
    const std::vector<std::string> pictures = ListFiles(run.folder + "/logs", "burst_map", ".png");
    ASSERT_EQ(pictures.size(), 1u);
    const cv::Mat picture = cv::imread(pictures[0]);
    // Below the caption rows (which name the file, its level and band).
    const cv::Rect below(0, kMapCaptionHeight, 800, 600 - kMapCaptionHeight);
    const double fromPlain =
        cv::norm(picture(below), cv::Mat(below.size(), CV_8UC3, cv::Scalar(60, 60, 60)), cv::NORM_INF);
    if (c.drawn) {
      EXPECT_NE(summary.find(" dBFS, peak cell (30, 8) = pixel (610, 170), saved "), std::string::npos) << summary;
      EXPECT_GT(fromPlain, 0.0);
    } else {
      char expected[128];
      std::snprintf(expected, sizeof expected, ": level %.1f dBFS below the threshold -10.5 dBFS, no map drawn, saved ",
                    level);
      EXPECT_NE(summary.find(expected), std::string::npos) << summary;
      EXPECT_EQ(summary.find("peak"), std::string::npos) << summary;
      EXPECT_EQ(fromPlain, 0.0);
    }
  }
}

TEST_F(OfflineRunTest, NonFiniteSamplesCountAsSilence) {
  BurstRecordingSpec spec;
  spec.direction = CellDirection(9, 21);
  std::vector<float> samples = MakeBurstRecording(spec);
  samples[100] = std::numeric_limits<float>::quiet_NaN();
  samples[5000] = std::numeric_limits<float>::infinity();
  samples[24000 * 16 + 3] = -std::numeric_limits<float>::infinity();  // inside the burst
  const std::string path = Input("nan.raw");
  ASSERT_TRUE(WriteRawRecording(path, samples));
  ProgramRun run = RunTavrisk({"--offline", path});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string log = ReadRunLog(run);
  EXPECT_NE(log.find("offline: " + path + ": 3 samples are not finite numbers and count as 0"), std::string::npos)
      << log;
  const std::string summary = Line(log, "offline " + path);
  EXPECT_NE(summary.find("peak cell (9, 21) = pixel (190, 430)"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("nan dBFS"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("inf dBFS"), std::string::npos) << summary;
}

TEST_F(OfflineRunTest, LargeRecordingIsReadWhole) {
  // 300 MB of silence (sparse on disk) with a burst in its last second.
  BurstRecordingSpec spec;
  spec.direction = CellDirection(14, 25);
  std::vector<float> burst = MakeBurstRecording(spec);
  const std::string path = Input("large.raw");
  const long long bytes = 300LL * 1024 * 1024;
  {
    std::ofstream out(path, std::ios::binary);
    out.seekp(bytes - static_cast<long long>(burst.size() * sizeof(float)));
    out.write(reinterpret_cast<const char*>(burst.data()),
              static_cast<std::streamsize>(burst.size() * sizeof(float)));
  }
  ProgramRun run = RunTavrisk({"--offline", path});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string summary = Line(ReadRunLog(run), "offline " + path);
  EXPECT_NE(summary.find("peak cell (14, 25) = pixel (290, 510)"), std::string::npos) << summary;
  std::remove(path.c_str());
}

// Runs the program in folder and returns its exit code and its largest
// resident memory (kB), as the kernel counted it.
std::pair<int, long> RunMeasured(const std::string& folder, const std::string& input) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(127);
    std::FILE* out = std::freopen("output.txt", "w", stdout);
    if (out == nullptr) _exit(127);
    dup2(1, 2);
    execl("./tavrisk", "tavrisk", "--offline", input.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return {-1, 0};
  return {WEXITSTATUS(status), usage.ru_maxrss};
}

// A 2 GB recording (sparse on disk: silence, then a burst in its last
// second) takes no more memory than the smallest one: the input goes through
// a fixed buffer, not into memory.
TEST_F(OfflineRunTest, TwoGigabyteRecordingTakesNoMoreMemoryThanASmallOne) {
  BurstRecordingSpec spec;
  spec.direction = CellDirection(14, 25);
  std::vector<float> burst = MakeBurstRecording(spec);
  const std::string small = Input("small.raw");
  ASSERT_TRUE(WriteRawRecording(small, burst));
  const std::string large = Input("large2g.raw");
  const long long bytes = 2048LL * 1024 * 1024;
  {
    std::ofstream out(large, std::ios::binary);
    out.seekp(bytes - static_cast<long long>(burst.size() * sizeof(float)));
    out.write(reinterpret_cast<const char*>(burst.data()),
              static_cast<std::streamsize>(burst.size() * sizeof(float)));
  }
  const std::string smallFolder = PrepareProgramFolder();
  const std::string largeFolder = PrepareProgramFolder();
  const std::pair<int, long> smallRun = RunMeasured(smallFolder, small);
  const std::pair<int, long> largeRun = RunMeasured(largeFolder, large);
  std::remove(large.c_str());
  ASSERT_EQ(smallRun.first, 0);
  ASSERT_EQ(largeRun.first, 0);
  ProgramRun probe;
  probe.folder = largeFolder;
  const std::string summary = Line(ReadRunLog(probe), "offline " + large);
  EXPECT_NE(summary.find("peak cell (14, 25) = pixel (290, 510)"), std::string::npos) << summary;
  EXPECT_LT(largeRun.second - smallRun.second, 16 * 1024)
      << "max resident kB: small " << smallRun.second << ", 2 GB " << largeRun.second;
}

// Standard sound files made from one raw recording by sox and ffmpeg: each
// gives the raw file's result at the file's own rate.
class OfflineSoundFileTest : public OfflineRunTest {
 protected:
  // A burst from cell (12, 20) at `rate`, as a raw file, and the command
  // line options of sox that read it.
  std::string MakeRaw(int rate) {
    BurstRecordingSpec spec;
    spec.sampleRate = rate;
    spec.direction = CellDirection(12, 20);
    const std::string path = Input("burst_" + std::to_string(rate) + ".raw");
    EXPECT_TRUE(WriteRawRecording(path, MakeBurstRecording(spec)));
    return path;
  }
  static std::string SoxRaw(int rate) {
    return "sox -t f32 -L -c 16 -r " + std::to_string(rate) + " ";
  }
  static bool Run(const std::string& command) {
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
  }
  // A clip saved as the save job leaves its audio: "<stem>_16ch.wav" with
  // the side file "<stem>.json"; a burst from direction at 0.5 s, its map
  // block around it. Returns the WAV's path.
  std::string SaveClipAudio(Clip& clip, const Direction& direction, const std::string& stem) {
    BurstRecordingSpec spec;
    spec.direction = direction;
    clip.audio16 = MakeBurstRecording(spec);
    clip.sampleRate = 48000;
    clip.mapBlockStart = 24000 - 1024;  // around the burst at 0.5 s
    const std::string audio = Input(stem + "_16ch.wav");
    std::string reason;
    EXPECT_TRUE(WriteClipAudio16(audio, clip, reason)) << reason;
    EXPECT_TRUE(WriteTextFile(Input(stem + ".json"), ClipSideText(clip, ClipFileNamesOf(stem, ""), 0.0), reason))
        << reason;
    return audio;
  }
  // The summary line of an offline run of path with extra options, and the
  // run's whole log in *log.
  std::string Offline(const std::string& path, std::vector<std::string> extra = {},
                      std::string* log = nullptr, int* exitCode = nullptr) {
    std::vector<std::string> args = {"--offline", path};
    args.insert(args.end(), extra.begin(), extra.end());
    ProgramRun run = RunTavrisk(args);
    if (exitCode != nullptr) *exitCode = run.exitCode;
    const std::string text = ReadRunLog(run);
    if (log != nullptr) *log = text;
    const std::string summary = Line(text, "offline " + path + ":");
    return summary.empty() ? Line(text, "offline:") : summary;
  }
};

double LevelOf(const std::string& summary) {
  const std::size_t at = summary.find(": level ");
  return at == std::string::npos ? 1e9 : std::atof(summary.c_str() + at + 8);
}

std::string PeakOf(const std::string& summary) {
  const std::size_t at = summary.find("peak cell");
  return at == std::string::npos ? "" : summary.substr(at, summary.find(", saved") - at);
}

TEST_F(OfflineSoundFileTest, EveryFormatGivesTheRawFilesResultAtItsRate) {
  struct Format {
    const char* name;
    std::string command;  // {raw} and {out} are replaced; {rate} too
    double levelTolerance;  // dB: float is exact, integers are rounded
  };
  const Format formats[] = {
      {"float.wav", "SOX {raw} -b 32 -e floating-point {out}", 0.0},
      {"pcm32.wav", "SOX {raw} -b 32 -e signed-integer {out}", 0.0},
      {"pcm24.wav", "SOX {raw} -b 24 {out}", 0.05},
      {"pcm16.wav", "SOX {raw} -b 16 {out}", 0.15},
      {"float.w64", "SOX {raw} -b 32 -e floating-point -t w64 {out}", 0.0},
      {"pcm24.caf", "SOX {raw} -b 24 -t caf {out}", 0.05},
      {"float_rf64.wav",
       "ffmpeg -v error -f f32le -ar {rate} -ac 16 -i {raw} -c:a pcm_f32le -rf64 always -y {out}", 0.0},
  };
  for (int rate : {48000, 44100}) {
    SCOPED_TRACE(rate);
    const std::string raw = MakeRaw(rate);
    // A raw file is read at 48 kHz: give it the real rate through a float
    // WAV to have the reference at 44.1 kHz.
    std::string reference;
    if (rate == 48000) {
      reference = Offline(raw);
    } else {
      const std::string wav = Input("reference_44100.wav");
      ASSERT_TRUE(Run(SoxRaw(rate) + raw + " -b 32 -e floating-point " + wav));
      reference = Offline(wav);
    }
    ASSERT_EQ(PeakOf(reference), "peak cell (12, 20) = pixel (250, 410)") << reference;
    for (const Format& f : formats) {
      SCOPED_TRACE(f.name);
      const std::string out = Input(std::to_string(rate) + "_" + f.name);
      std::string command = f.command;
      auto replace = [&command](const std::string& key, const std::string& value) {
        for (std::size_t at; (at = command.find(key)) != std::string::npos;) command.replace(at, key.size(), value);
      };
      replace("SOX {raw}", SoxRaw(rate) + "{raw}");
      replace("{raw}", raw);
      replace("{out}", out);
      replace("{rate}", std::to_string(rate));
      ASSERT_TRUE(Run(command)) << command;
      std::string log;
      int code = -1;
      const std::string summary = Offline(out, {}, &log, &code);
      EXPECT_EQ(code, 0) << log;
      EXPECT_NE(log.find("srp: " + std::to_string(rate) + " Hz, "), std::string::npos) << log;
      EXPECT_EQ(PeakOf(summary), PeakOf(reference)) << summary;
      EXPECT_NEAR(LevelOf(summary), LevelOf(reference), f.levelTolerance + 1e-9) << summary;
    }
  }
}

TEST_F(OfflineSoundFileTest, RawStaysTheFallbackAndCanBeChosen) {
  const std::string raw = MakeRaw(44100);
  const std::string wav = Input("b.wav");
  ASSERT_TRUE(Run(SoxRaw(44100) + raw + " -b 32 -e floating-point " + wav));
  std::string log;
  // The header's rate, read as a sound file.
  Offline(wav, {}, &log);
  EXPECT_NE(log.find("srp: 44100 Hz, "), std::string::npos) << log;
  // --raw: the same bytes as headerless float32 at 48 kHz.
  Offline(wav, {"--raw"}, &log);
  EXPECT_NE(log.find("srp: 48000 Hz, "), std::string::npos) << log;
  // A raw file whose first bytes are no known header is read raw anyway.
  Offline(raw, {}, &log);
  EXPECT_NE(log.find("srp: 48000 Hz, "), std::string::npos) << log;
}

TEST_F(OfflineSoundFileTest, UnusableSoundFilesAreRefusedWithWhy) {
  const std::string raw = MakeRaw(48000);
  const std::string wav = Input("whole.wav");
  ASSERT_TRUE(Run(SoxRaw(48000) + raw + " -b 24 " + wav));
  const std::string whole = ReadWholeFile(wav);
  struct Case {
    const char* name;
    std::string make;      // shell command making Input(name) ("" : cut from whole.wav)
    std::string expected;  // the line, after "offline: <path>"
  };
  const std::string sox = SoxRaw(48000) + raw;
  const Case cases[] = {
      {"five.wav", sox + " -b 16 {out} remix 1 2 3 4 5", " has 5 channels; 16 are needed"},
      {"one.wav", sox + " -b 16 {out} remix 1", " has 1 channel; 16 are needed"},
      // FLAC holds at most 8 channels: a FLAC file is refused by its count.
      {"eight.flac", sox + " -b 24 {out} remix 1 2 3 4 5 6 7 8", " has 8 channels; 16 are needed"},
      {"slow.wav", sox + " -b 16 {out} rate 8000", " has a rate of 8000 Hz; 16000 to 192000 Hz are analysed"},
      {"cut.wav", "", " is damaged: cut short: its RIFF chunk should hold "},
      {"cut.w64", sox + " -b 32 -e floating-point -t w64 {out}.whole && head -c 500000 {out}.whole > {out}",
       " is damaged: cut short: its riff chunk should hold "},
      {"cut_rf64.wav",
       "ffmpeg -v error -f f32le -ar 48000 -ac 16 -i " + raw +
           " -c:a pcm_f32le -rf64 always -f wav -y {out}.whole && head -c 500000 {out}.whole > {out}",
       " is damaged: cut short: its RF64 chunk should hold "},
      // Three bytes, less than one sample, are missing from the end.
      {"cut.caf", sox + " -b 24 -t caf {out}.whole && head -c -3 {out}.whole > {out}",
       " is damaged: cut short: its data chunk should hold "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Input(c.name);
    if (c.make.empty()) {
      std::ofstream(out, std::ios::binary) << whole.substr(0, whole.size() / 2);
    } else {
      std::string command = c.make;
      for (std::size_t at; (at = command.find("{out}")) != std::string::npos;) command.replace(at, 5, out);
      ASSERT_TRUE(Run(command)) << command;
    }
    std::string log;
    int code = -1;
    const std::string line = Offline(out, {}, &log, &code);
    EXPECT_EQ(code, 1) << log;
    EXPECT_EQ(line.rfind("offline: " + out + c.expected, 0), 0u) << line;
    EXPECT_EQ(log.find("saved "), std::string::npos) << log;
  }
}

TEST_F(OfflineSoundFileTest, BandIsUsedNamedAndKeptWithinTheRate) {
  const std::string raw = MakeRaw(48000);
  const std::string wav32k = Input("b32k.wav");
  ASSERT_TRUE(Run(SoxRaw(48000) + raw + " -b 24 " + wav32k + " rate 32000"));
  std::string log;
  int code = -1;
  // A narrow band: the beamformer's bins and both the line and the picture
  // name it; the picture's caption names the full band too, so the two
  // captions differ.
  cv::Mat captions[2];
  for (int narrow = 0; narrow < 2; ++narrow) {
    std::vector<std::string> args = {"--offline", raw};
    if (narrow == 1) args.insert(args.end(), {"--band", "2000-5000"});
    ProgramRun run = RunTavrisk(args);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    log = ReadRunLog(run);
    const std::string summary = Line(log, "offline " + raw + ":");
    if (narrow == 1) {
      EXPECT_NE(log.find("(2000 - 5000 Hz)"), std::string::npos) << log;
      EXPECT_NE(summary.find(" dBFS  2000-5000 Hz, peak cell (12, 20)"), std::string::npos) << summary;
    } else {
      EXPECT_NE(summary.find(" dBFS, peak cell (12, 20)"), std::string::npos) << summary;
    }
    const std::vector<std::string> pictures = ListFiles(run.folder + "/logs", "burst_48000_map", ".png");
    ASSERT_EQ(pictures.size(), 1u);
    const cv::Mat picture = cv::imread(pictures[0]);
    ASSERT_FALSE(picture.empty());
    cv::inRange(picture(cv::Rect(0, 0, 600, 52)), cv::Scalar(200, 200, 200), cv::Scalar(255, 255, 255),
                captions[narrow]);
  }
  ASSERT_FALSE(captions[0].empty());
  ASSERT_FALSE(captions[1].empty());
  EXPECT_GT(cv::countNonZero(captions[0] != captions[1]), 50);
  // The full band fits a 32 kHz recording; at 16 kHz the default band is
  // cut at half the rate, and named.
  std::string summary = Offline(wav32k, {}, &log, &code);
  EXPECT_EQ(code, 0) << log;
  EXPECT_NE(summary.find(" dBFS, peak cell (12, 20)"), std::string::npos) << summary;
  const std::string wav16k = Input("b16k.wav");
  ASSERT_TRUE(Run(SoxRaw(48000) + raw + " -b 24 " + wav16k + " rate 16000"));
  summary = Offline(wav16k, {}, &log, &code);
  EXPECT_EQ(code, 0) << log;
  EXPECT_NE(summary.find(" dBFS  800-8000 Hz, peak cell"), std::string::npos) << summary;
  // Outside 100 Hz to half the rate: refused.
  // An explicit full band on a 16 kHz file is refused like any other band
  // that does not fit, not cut silently.
  for (const std::pair<std::string, std::string>& c :
       {std::make_pair(std::string("50-1000"), raw), std::make_pair(std::string("800-20000"), wav32k),
        std::make_pair(std::string("800-10000"), wav16k)}) {
    summary = Offline(c.second, {"--band", c.first}, &log, &code);
    EXPECT_EQ(code, 1) << log;
    EXPECT_NE(log.find("offline: the band " + c.first + " Hz is outside 100 to "), std::string::npos) << log;
  }
}

// A clip made through a wider lens (--fov 60): its side file carries the
// lens, and the map read back puts the sound on the clip's cell rather than
// where the GbE-2's lens would.
TEST_F(OfflineSoundFileTest, SavedClipsLensComesBackFromItsSideFile) {
  const double focal = FocalLengthForFov(60.0);
  Clip clip;
  clip.focalPixels = focal;
  const std::string audio = SaveClipAudio(clip, CellDirection(14, 11, focal), "Tavrisk_20240105_090307");
  ASSERT_FALSE(HasFailure());  // both files written
  const std::string side = Input("Tavrisk_20240105_090307.json");
  EXPECT_NEAR(ReadClipSide(audio).focalPixels, focal, 1e-5);
  const nlohmann::json fields = nlohmann::json::parse(ReadWholeFile(side), nullptr, false);
  ASSERT_TRUE(fields.contains("fieldOfViewDegrees")) << ReadWholeFile(side);
  EXPECT_EQ(fields["fieldOfViewDegrees"].at(0), 60.0) << ReadWholeFile(side);

  std::string log;
  EXPECT_EQ(PeakOf(Offline(audio, {}, &log)), "peak cell (14, 11) = pixel (290, 230)") << log;
  EXPECT_NE(log.find("srp: field of view 60.0 degrees"), std::string::npos) << log;
  // Without the side file the default lens places the direction elsewhere.
  std::remove(side.c_str());
  const std::string plain = PeakOf(Offline(audio, {}, &log));
  EXPECT_NE(plain, "") << log;
  EXPECT_NE(plain, "peak cell (14, 11) = pixel (290, 230)") << log;
}

// A clip mapped over a narrow band (key B) reads back over that band; a
// band on the command line still has the last word.
TEST_F(OfflineSoundFileTest, SavedClipsBandComesBackFromItsSideFile) {
  Clip clip;
  clip.band = FrequencyBand{5000, 10000};
  const std::string audio =
      SaveClipAudio(clip, CellDirection(14, 11, kFocalLengthPixels), "Tavrisk_20240105_090308");
  ASSERT_FALSE(HasFailure());  // both files written
  const ClipSide read = ReadClipSide(audio);
  ASSERT_TRUE(read.hasBand);
  EXPECT_TRUE(read.band == clip.band);

  std::string log;
  const std::string own = Offline(audio, {}, &log);
  EXPECT_NE(own.find("  5000-10000 Hz"), std::string::npos) << log;
  EXPECT_EQ(PeakOf(own), "peak cell (14, 11) = pixel (290, 230)") << log;
  const std::string chosen = Offline(audio, {"--band", "800-10000"}, &log);
  EXPECT_NE(chosen.find("offline "), std::string::npos) << log;
  EXPECT_EQ(chosen.find(" Hz,"), std::string::npos) << chosen;
  EXPECT_EQ(chosen.find("5000-10000"), std::string::npos) << chosen;
  EXPECT_EQ(PeakOf(chosen), "peak cell (14, 11) = pixel (290, 230)") << log;
}

// A clip mapped with another method reads back with it, its average and
// its exponent; what the command line gives has the last word, setting by
// setting; a side file without a method is an srp-phat clip.
TEST_F(OfflineSoundFileTest, SavedClipsMapMethodComesBackFromItsSideFile) {
  Clip clip;
  clip.method = FindMapMethod("functional");
  clip.averageSeconds = 0.5;
  clip.exponent = 8;
  const std::string stem = "Tavrisk_20240105_090309";
  const std::string audio = SaveClipAudio(clip, CellDirection(14, 11, kFocalLengthPixels), stem);
  ASSERT_FALSE(HasFailure());
  const std::string sidePath = Input(stem + ".json");
  const std::string side = ReadWholeFile(sidePath);
  const nlohmann::json fields = nlohmann::json::parse(side, nullptr, false);
  ASSERT_TRUE(fields.is_object()) << side;
  EXPECT_EQ(fields.value("mapMethod", ""), "functional") << side;
  EXPECT_EQ(fields.value("averageSeconds", 0.0), 0.5) << side;
  EXPECT_EQ(fields.value("exponent", 0), 8) << side;
  const ClipSide read = ReadClipSide(audio);
  EXPECT_EQ(read.method, FindMapMethod("functional"));
  EXPECT_EQ(read.averageSeconds, 0.5);
  EXPECT_EQ(read.exponent, 8);

  struct Case {
    std::vector<std::string> extra;
    const char* named;  // in the summary line, "" for srp-phat
  };
  const Case cases[] = {
      {{}, ", functional 0.50 s nu 8, peak cell (14, 11)"},
      {{"--method", "steady"}, ", steady 0.50 s, peak cell (14, 11)"},
      {{"--exponent", "4", "--average", "1"}, ", functional 1.00 s nu 4, peak cell (14, 11)"},
      {{"--method", "srp-phat"}, " dBFS, peak cell (14, 11)"},
  };
  for (const Case& c : cases) {
    std::string log;
    const std::string summary = Offline(audio, c.extra, &log);
    EXPECT_NE(summary.find(c.named), std::string::npos) << summary << "\n" << log;
  }
  // An older side file, without the method: the clip's map was srp-phat.
  nlohmann::json older = fields;
  for (const char* key : {"mapMethod", "averageSeconds", "exponent", "replayMaps", "replayWindowFrames"}) {
    older.erase(key);
  }
  const std::string old = older.dump(2);
  std::string reason;
  ASSERT_TRUE(WriteTextFile(sidePath, old, reason)) << reason;
  EXPECT_EQ(ReadClipSide(audio).method, nullptr);
  std::string log;
  EXPECT_NE(Offline(audio, {}, &log).find(" dBFS, peak cell (14, 11)"), std::string::npos) << log;
  // A method the program does not know is not taken.
  ASSERT_TRUE(WriteTextFile(sidePath, side.substr(0, side.find("functional")) + "beamer" +
                                          side.substr(side.find("functional") + 10), reason));
  EXPECT_EQ(ReadClipSide(audio).method, nullptr);
}

// --map-data beside the picture: a header and the one map's row, whose
// 0 dB cell is the reported peak and whose level is the peak direction's.
TEST_F(OfflineRunTest, MapDataBesideThePicture) {
  BurstRecordingSpec spec;
  spec.direction = CellDirection(30, 8);
  const std::string path = Input("burst.raw");
  ASSERT_TRUE(WriteRawRecording(path, MakeBurstRecording(spec)));
  ProgramRun run = RunTavrisk({"--offline", path, "--map-data"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string summary = Line(ReadRunLog(run), "offline " + path + ":");
  // Both named after the input.
  const std::vector<std::string> pictures = ListFiles(run.folder + "/logs", "", ".png");
  ASSERT_EQ(pictures, std::vector<std::string>{run.folder + "/logs/burst_map.png"});
  const std::string data = run.folder + "/logs/burst_maps.csv";
  EXPECT_NE(summary.find(" dBFS, peak cell (30, 8)"), std::string::npos) << summary;
  EXPECT_NE(summary.find("saved " + pictures[0] + ", map data " + data), std::string::npos) << summary;
  const std::string text = ReadWholeFile(data);
  const std::size_t header = text.find('\n');
  ASSERT_NE(header, std::string::npos) << text;
  EXPECT_EQ(text.compare(0, 26, "time_s,level_dBFS,r0c0,r0c"), 0);
  const std::string row = text.substr(header + 1);
  EXPECT_EQ(std::count(row.begin(), row.end(), '\n'), 1);
  std::vector<double> values;
  for (const char* p = row.c_str(); *p != '\0' && *p != '\n';) {
    char* end = nullptr;
    values.push_back(std::strtod(p, &end));
    p = *end == ',' ? end + 1 : end;
  }
  ASSERT_EQ(values.size(), 1202u);
  // The time of the block's newest frame, 1,024 frames past the loudest,
  // which lies within the 30 ms burst from 0.5 s.
  EXPECT_GT(values[0], (24000.0 + 1024.0) / 48000.0);
  EXPECT_LT(values[0], (24000.0 + 1024.0) / 48000.0 + 0.03);
  // The level of the burst from there: what one microphone hears of it in
  // the band, about the block's level.
  const double blockLevel = std::atof(summary.c_str() + summary.find(": level ") + 8);
  EXPECT_NEAR(values[1], blockLevel, 3.0) << summary;
  EXPECT_EQ(values[2 + 8 * 40 + 30], 0.0);
  EXPECT_EQ(*std::max_element(values.begin() + 2, values.end()), 0.0);
}

// The program ended in the middle of writing its picture (here by the
// file size limit's SIGXFSZ, as a second stop request would end it): no
// file is left under the picture's final name, only the temporary one.
TEST_F(OfflineRunTest, AnEndDuringThePicturesWriteLeavesNoFinalNameIncomplete) {
  BurstRecordingSpec spec;
  spec.direction = CellDirection(30, 8);
  const std::string path = Input("burst.raw");
  ASSERT_TRUE(WriteRawRecording(path, MakeBurstRecording(spec)));
  const std::string folder = PrepareProgramFolder();
  // 16 KB hold the log, not the picture (about 60 KB).
  const int pid = StartCommandIn(
      folder, {"/usr/bin/prlimit", "--fsize=16384", "--core=0", folder + "/tavrisk", "--offline", path});
  const ProgramRun run = WaitTavrisk(folder, pid, 60.0);
  ASSERT_EQ(run.signal, SIGXFSZ) << run.output;
  EXPECT_EQ(ListFiles(folder + "/logs", "burst_map", ""), std::vector<std::string>{});
  EXPECT_EQ(ListFiles(folder + "/logs", "partial_burst_map", ".png").size(), 1u);
}

// A side file that is a FIFO is not opened (it would wait for a writer for
// ever): the clip's audio is analysed as any recording.
TEST_F(OfflineSoundFileTest, ASideFileThatIsAFifoIsPassedOver) {
  Clip clip;
  const std::string audio = SaveClipAudio(clip, CellDirection(14, 11, kFocalLengthPixels), "Tavrisk_20240105_090310");
  ASSERT_FALSE(HasFailure());
  const std::string side = Input("Tavrisk_20240105_090310.json");
  std::remove(side.c_str());
  ASSERT_EQ(mkfifo(side.c_str(), 0600), 0);
  EXPECT_FALSE(ReadClipSide(audio).found);
  std::string log;
  int code = -1;
  EXPECT_EQ(PeakOf(Offline(audio, {}, &log, &code)), "peak cell (14, 11) = pixel (290, 230)") << log;
  EXPECT_EQ(code, 0);
}

// A damaged side file: a field that holds what the program would never
// write is said in the side file's one line, naming the field, and the
// analysis goes on with the default in its place.
TEST_F(OfflineSoundFileTest, DamagedSideFileFieldsAreSaidAndNotUsed) {
  Clip clip;
  const std::string stem = "Tavrisk_20240105_090311";
  const std::string audio = SaveClipAudio(clip, CellDirection(14, 11, kFocalLengthPixels), stem);
  ASSERT_FALSE(HasFailure());
  const std::string sidePath = Input(stem + ".json");
  const std::string good = ReadWholeFile(sidePath);
  auto with = [&](const std::string& key, const std::string& value) {
    const std::size_t at = good.find("\"" + key + "\": ");
    const std::size_t from = at + key.size() + 4;
    const std::size_t to = good.find_first_of(",\n", from);
    return good.substr(0, from) + value + good.substr(to);
  };
  struct Case {
    std::string key;
    std::string value;
    std::string said;  // the line's end after the side file's name
  };
  const Case cases[] = {
      // NaN is no JSON number: the whole file is not JSON.
      {"mirror", "NaN", "not JSON (syntax error at byte "},
      {"flip", "1", "flip is a number; the command line's settings are used"},
      {"bandLowHz", "50",
       "bandLowHz 50 to bandHighHz 10000 is not a band of 100 to 96000 Hz; the command line's settings are used"},
      {"focalLengthPixels", "1.5",
       "focalLengthPixels 1.5 is not the lens of a field of view of 1 to 170 degrees; the command line's"},
      {"focalLengthPixels", "999999", "focalLengthPixels 999999 is not the lens"},
      {"mapBlockStart", "-5", "mapBlockStart -5 is not a frame of the recording; the command line's settings"},
      {"mapBlockStart", "99999999", "mapBlockStart 99999999 lies beyond the recording's end; not used"},
      {"averageSeconds", "0", "averageSeconds 0 is not within 0.02 to 60 s; the command line's settings"},
      {"exponent", "2.5", "exponent 2.5 is not a whole number from 1 to 64; the command line's settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value);
    std::string reason;
    ASSERT_TRUE(WriteTextFile(sidePath, with(c.key, c.value), reason)) << reason;
    std::string log;
    int code = -1;
    const std::string summary = Offline(audio, {}, &log, &code);
    EXPECT_EQ(code, 0) << log;
    const std::string line = "offline: side file " + sidePath + ": ";
    const std::size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.compare(at + line.size(), c.said.size(), c.said), 0) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "said twice: " << log;
    // The burst is found on its cell all the same, through the defaults.
    EXPECT_EQ(PeakOf(summary), "peak cell (14, 11) = pixel (290, 230)") << log;
  }
}

}  // namespace
