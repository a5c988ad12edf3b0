// The map over time: a recording of a source that moves across the
// picture, turned into a video by the real program and checked with ffprobe
// and the per-frame log.
#include "offline/offline_video.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "sim/burst_recording.h"
#include "support/program_run.h"

namespace {

struct Stop {
  int column;
  int row;
};
// The source's path: one second at each cell, left to right and down.
const Stop kPath[] = {{5, 15}, {15, 12}, {25, 18}, {35, 22}};

// One second of sound from each stop in turn, at `rate`.
std::vector<float> MovingSource(int rate) {
  std::vector<float> all;
  std::uint32_t seed = 1;
  for (const Stop& s : kPath) {
    BurstRecordingSpec spec;
    spec.sampleRate = rate;
    spec.seconds = 1.0;
    spec.burstAt = 0.02;  // the burst starts here (plus the travel time)
    spec.burstLength = 0.95;
    spec.seed = seed++;
    spec.direction = CellDirection(s.column, s.row);
    const std::vector<float> part = MakeBurstRecording(spec);
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// The cells of a CSV file, row by row (no quoting: the map data has none).
std::vector<std::vector<std::string>> ReadCsv(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return rows;
  std::string line;
  int ch = 0;
  while ((ch = std::fgetc(file)) != EOF) {
    if (ch != '\n') {
      line += static_cast<char>(ch);
      continue;
    }
    std::vector<std::string> cells(1);
    for (char c : line) {
      if (c == ',') {
        cells.emplace_back();
      } else {
        cells.back() += c;
      }
    }
    rows.push_back(cells);
    line.clear();
  }
  std::fclose(file);
  return rows;
}

TEST(OfflineVideoTest, FramesFollowTheMovingSource) {
  const std::string folder = MakeTempFolder("offline_video");
  const std::string raw = folder + "/moving.raw";
  ASSERT_TRUE(WriteRawRecording(raw, MovingSource(48000)));
  // The same recording as a picture-backed run from a WAV file at 44.1 kHz
  // takes the file's rate.
  const std::string wav = folder + "/moving44.wav";
  const std::vector<float> slow = MovingSource(44100);
  const std::string rawSlow = folder + "/moving44.raw";
  ASSERT_TRUE(WriteRawRecording(rawSlow, slow));
  ASSERT_EQ(std::system(("sox -t f32 -L -c 16 -r 44100 " + rawSlow + " -b 24 " + wav).c_str()), 0);
  const std::string picture = folder + "/scene.png";
  ASSERT_TRUE(cv::imwrite(picture, cv::Mat(300, 400, CV_8UC3, cv::Scalar(0, 90, 180))));

  struct Case {
    std::string file;
    int rate;
    std::vector<std::string> extra;
  };
  const Case cases[] = {{raw, 48000, {}}, {wav, 44100, {"--picture", picture}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = {"--offline", c.file, "--video"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProgramRun run = RunTavrisk(args, 300.0);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<std::string> lines = LogMessages(ReadRunLog(run));
    // Named after its input.
    const std::string stem = c.file.substr(c.file.rfind('/') + 1, c.file.rfind('.') - c.file.rfind('/') - 1);
    const std::vector<std::string> videos = ListFiles(run.folder + "/logs", "", ".mp4");
    ASSERT_EQ(videos, std::vector<std::string>{run.folder + "/logs/" + stem + "_map.mp4"});
    EXPECT_TRUE(ListFiles(run.folder + "/logs", "partial_", "").empty());

    // One frame per 1,024-frame hop once the first 2,048 frames are in.
    const long frames = 4L * c.rate;
    const long expected = (frames - 2048) / 1024 + 1;
    const std::string probe = Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                    "stream=nb_read_frames,r_frame_rate,width,height -of default=nw=1 '" +
                                    videos[0] + "'");
    EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(expected) + "\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("r_frame_rate=30/1"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=800\nheight=760"), std::string::npos) << probe;

    // Each frame's peak lies within one cell of where the source was while
    // the whole block was inside the loud middle of one stop.
    int checked = 0;
    long seen = 0;
    for (const std::string& line : lines) {
      unsigned long n = 0;
      double t = 0.0, level = 0.0;
      int x = -1, y = -1;
      if (std::sscanf(line.c_str(), "offline video frame %lu: t %lf s, level %lf dBFS, peak pixel (%d, %d)", &n,
                      &t, &level, &x, &y) != 5) {
        continue;
      }
      ++seen;
      EXPECT_EQ(static_cast<long>(n), seen);
      const double end = static_cast<double>((n - 1) * 1024 + 2048) / c.rate;
      const double begin = end - 2048.0 / c.rate;
      const int stop = static_cast<int>(begin);
      if (stop != static_cast<int>(end - 1e-9) || begin - stop < 0.2 || end - stop > 0.8) continue;
      const Stop& s = kPath[stop];
      EXPECT_LE(std::abs(x - (s.column * 20 + 10)), 20) << line;
      EXPECT_LE(std::abs(y - (s.row * 20 + 10)), 20) << line;
      ++checked;
    }
    EXPECT_EQ(seen, expected);
    EXPECT_GT(checked, 4 * 20);
    const std::string summary = lines.back();
    EXPECT_NE(summary.find("offline video " + c.file + ": " + std::to_string(expected) + " frames, 4.000 s of audio at " +
                           std::to_string(c.rate) + " Hz"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("saved " + videos[0]), std::string::npos) << summary;

    // The background shows through away from the map: grey, or the
    // picture's orange.
    const std::string still = run.folder + "/still.png";
    Shell("ffmpeg -v error -i '" + videos[0] + "' -frames:v 1 -y '" + still + "'");
    const cv::Mat frame = cv::imread(still);
    ASSERT_FALSE(frame.empty());
    const cv::Vec3b corner = frame.at<cv::Vec3b>(580, 780);
    const cv::Vec3b want = c.extra.empty() ? cv::Vec3b(60, 60, 60) : cv::Vec3b(0, 90, 180);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(corner[k], want[k], 12) << k;
  }
}

// The map data of a video: one row per frame beside the video, each with
// the frame's time and its map, whose 0 dB cell is the frame's logged peak;
// with each map method.
TEST(OfflineVideoTest, MapDataHasARowPerFrameWithEachMethod) {
  const std::string folder = MakeTempFolder("offline_video_data");
  const std::string raw = folder + "/moving.raw";
  ASSERT_TRUE(WriteRawRecording(raw, MovingSource(48000)));
  for (const char* method : {"srp-phat", "steady", "functional"}) {
    SCOPED_TRACE(method);
    ProgramRun run = RunTavrisk({"--offline", raw, "--video", "--map-data", "--method", method}, 300.0);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<std::string> lines = LogMessages(ReadRunLog(run));
    const std::vector<std::string> videos = ListFiles(run.folder + "/logs", "moving_map", ".mp4");
    ASSERT_EQ(videos.size(), 1u);
    const std::string data = run.folder + "/logs/moving_maps.csv";
    const std::string summary = lines.back();
    EXPECT_NE(summary.find("saved " + videos[0] + ", map data " + data), std::string::npos) << summary;
    EXPECT_EQ(summary.find(std::string("  ") + method) == std::string::npos, method == std::string("srp-phat"))
        << summary;
    EXPECT_TRUE(ListFiles(run.folder + "/logs", "partial_", "").empty());

    std::vector<std::vector<std::string>> rows = ReadCsv(data);
    ASSERT_GT(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 1202u);
    EXPECT_EQ(rows[0][0], "time_s");
    EXPECT_EQ(rows[0][1], "level_dBFS");
    EXPECT_EQ(rows[0][2], "r0c0");
    EXPECT_EQ(rows[0][1201], "r29c39");
    std::vector<std::string> frames;
    for (const std::string& line : lines) {
      if (line.rfind("offline video frame ", 0) == 0) frames.push_back(line);
    }
    ASSERT_EQ(rows.size(), frames.size() + 1);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      unsigned long n = 0;
      double t = 0.0, level = 0.0;
      int x = -1, y = -1;
      ASSERT_EQ(std::sscanf(frames[i].c_str(), "offline video frame %lu: t %lf s, level %lf dBFS, peak pixel (%d, %d)",
                            &n, &t, &level, &x, &y), 5);
      const std::vector<std::string>& row = rows[i + 1];
      ASSERT_EQ(row.size(), 1202u);
      EXPECT_NEAR(std::atof(row[0].c_str()), t, 1e-3);
      // A level in dBFS (the gaps between the stops may hold nothing).
      EXPECT_LT(std::atof(row[1].c_str()), 0.0);
      EXPECT_GE(std::atof(row[1].c_str()), -240.0);
      const int cell = (y / 20) * 40 + x / 20;
      EXPECT_EQ(row[2 + cell], "0.00") << frames[i];
      for (std::size_t k = 2; k < row.size(); ++k) ASSERT_LE(std::atof(row[k].c_str()), 0.0);
    }
  }
}

// With a threshold given, a frame whose block lies below it shows no map;
// each such frame's line and the summary say so.
TEST(OfflineVideoTest, FramesBelowTheThresholdHaveNoMap) {
  const std::string folder = MakeTempFolder("offline_video_threshold");
  const std::string raw = folder + "/moving.raw";
  ASSERT_TRUE(WriteRawRecording(raw, MovingSource(48000)));
  struct Case {
    const char* threshold;
    bool drawn;
  };
  for (const Case& c : {Case{"-240", true}, Case{"0", false}}) {
    SCOPED_TRACE(c.threshold);
    ProgramRun run = RunTavrisk({"--offline", raw, "--video", "--hop", "2048", "--threshold", c.threshold}, 300.0);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<std::string> lines = LogMessages(ReadRunLog(run));
    int frames = 0;
    int below = 0;
    for (const std::string& line : lines) {
      if (line.rfind("offline video frame ", 0) != 0) continue;
      ++frames;
      below += line.find(", below the threshold: no map drawn") != std::string::npos ? 1 : 0;
    }
    ASSERT_EQ(frames, 93);  // (4 s x 48,000 - 2,048) / 2,048 + 1
    EXPECT_EQ(below, c.drawn ? 0 : frames);
    EXPECT_NE(lines.back().find(": 93 frames, " + std::to_string(below) + " below the threshold " + c.threshold +
                                " dBFS without a map, "),
              std::string::npos)
        << lines.back();
    // Frame 10 (0.21 to 0.26 s) hears the first stop: its map's peak there,
    // or the plain grey.
    const std::vector<std::string> videos = ListFiles(run.folder + "/logs", "moving_map", ".mp4");
    ASSERT_EQ(videos.size(), 1u);
    const std::string still = run.folder + "/still.png";
    Shell("ffmpeg -v error -i '" + videos[0] + "' -vf 'select=eq(n\\,10)' -frames:v 1 -y '" + still + "'");
    const cv::Mat frame = cv::imread(still);
    ASSERT_FALSE(frame.empty());
    const cv::Vec3b at = frame.at<cv::Vec3b>(kPath[0].row * 20 + 10, kPath[0].column * 20 + 10);
    int off = 0;
    for (int k = 0; k < 3; ++k) off = std::max(off, std::abs(at[k] - 60));
    if (c.drawn) {
      EXPECT_GT(off, 40) << at;
    } else {
      EXPECT_LE(off, 12) << at;
    }
  }
}

TEST(OfflineVideoTest, UnusableInputsAndPicturesEndWithOne) {
  const std::string folder = MakeTempFolder("offline_video_bad");
  const std::string raw = folder + "/short.raw";
  ASSERT_TRUE(WriteRawRecording(raw, std::vector<float>(1000 * 16, 0.1f)));
  BurstRecordingSpec spec;
  ASSERT_TRUE(cv::imwrite(folder + "/scene.png", cv::Mat(300, 400, CV_8UC3, cv::Scalar(0, 90, 180))));
  const std::string good = folder + "/good.raw";
  ASSERT_TRUE(WriteRawRecording(good, MakeBurstRecording(spec)));
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--offline", raw, "--video"},
       "offline: " + raw + " is too short: 1000 frames, and at least 2048 frames (0.043 s at 48000 Hz) are needed"},
      {{"--offline", folder + "/scene.png", "--video"},
       "offline: " + folder + "/scene.png: not a sound file (a PNG picture); --raw reads it as raw float32 anyway"},
      {{"--offline", good, "--video", "--picture", folder + "/none.png"},
       "offline: cannot read the picture " + folder + "/none.png"},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunTavrisk(c.args);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const std::vector<std::string> lines = LogMessages(ReadRunLog(run));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
    EXPECT_TRUE(ListFiles(run.folder + "/logs", "", ".mp4").empty());
    EXPECT_TRUE(ListFiles(run.folder + "/logs", "", ".avi").empty());
  }
}

// Stop requests during a video: the first ends it between two frames, and
// the partial video and its map data are removed; a second ends the program
// at once, and nothing is left under a final name.
TEST(OfflineVideoTest, StopRequestsEndTheVideoAndLeaveNoPartialFiles) {
  const std::string folder = MakeTempFolder("offline_video_stop");
  const std::string raw = folder + "/moving.raw";
  ASSERT_TRUE(WriteRawRecording(raw, MovingSource(48000)));
  for (const StopSignal& c : StopSignals(SIGTERM)) {
    SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(c.count));
    const std::string run = PrepareProgramFolder();
    // 2,969 frames of a 64-frame hop: far more than are made before the
    // signal arrives.
    const int pid = StartTavriskIn(run, {"--offline", raw, "--video", "--hop", "64", "--map-data"});
    ASSERT_TRUE(WaitForLogLine(run, "offline video frame 1:", 120.0)) << ReadWholeFile(run + "/output.txt");
    const ProgramRun result = InterruptTavrisk(run, pid, c);
    ASSERT_FALSE(result.timedOut);
    const std::vector<std::string> lines = LogMessages(ReadRunLog(result));
    ASSERT_FALSE(lines.empty());
    // Nothing under a final name: neither the video nor its map data.
    EXPECT_EQ(ListFiles(run + "/logs", "moving_map", ""), std::vector<std::string>{});
    if (c.count == 1) {
      ExpectInterruptedBy(result, c);
      ASSERT_GE(lines.size(), 2u);
      const std::string& stopped = lines[lines.size() - 2];
      unsigned long long written = 0, total = 0;
      ASSERT_EQ(std::sscanf(stopped.c_str(), ("offline video " + raw + ": stopped after %llu of %llu frames").c_str(),
                            &written, &total),
                2)
          << stopped;
      EXPECT_EQ(total, 2969u);
      EXPECT_LT(written, total);
      EXPECT_NE(stopped.find(", the partial video removed"), std::string::npos) << stopped;
      EXPECT_EQ(ListFiles(run + "/logs", "partial_", ""), std::vector<std::string>{});
    } else {
      // Ended by the signal itself, as a second request in live mode.
      EXPECT_EQ(result.signal, c.signal) << result.output;
      EXPECT_GE(Find(lines, std::string("second stop request (") + c.name + "): stopping at once"), 0);
    }
  }
}

// A disk that fills up: the video ends at its first failed write, says the
// system's reason, and leaves nothing behind.
TEST(OfflineVideoTest, AFullDiskEndsTheVideoAtItsFirstFailedWrite) {
  const std::string folder = MakeTempFolder("offline_video_full");
  const std::string raw = folder + "/moving.raw";
  ASSERT_TRUE(WriteRawRecording(raw, MovingSource(48000)));
  const std::string run = PrepareProgramFolder();
  const std::string logs = run + "/logs";
  mkdir(logs.c_str(), 0777);
  // 256 KB: the log file and the first few dozen frames of the 743.
  if (mount("tmpfs", logs.c_str(), "tmpfs", 0, "size=262144,mode=0777") != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  const ProgramRun result = RunTavriskIn(run, {"--offline", raw, "--video", "--hop", "256"}, 300.0);
  const std::vector<std::string> left = ListFiles(logs, "", ".mp4");
  const std::vector<std::string> partial = ListFiles(logs, "partial_", "");
  umount2(logs.c_str(), MNT_DETACH);
  EXPECT_EQ(result.exitCode, 1) << result.output;
  // The console has every line; the log file ran out of room.
  const std::vector<std::string> console = StampedMessages(result.output);
  ASSERT_FALSE(console.empty());
  const std::string& summary = console.back();
  unsigned long long written = 0, total = 0;
  ASSERT_EQ(std::sscanf(summary.c_str(), ("offline video " + raw + ": failed after %llu of %llu frames").c_str(),
                        &written, &total),
            2)
      << summary;
  EXPECT_EQ(total, 743u);
  // The first failed write ends it: far from every frame was encoded.
  EXPECT_LT(written, total / 2) << summary;
  EXPECT_NE(summary.find("No space left on device)"), std::string::npos) << summary;
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_EQ(partial, std::vector<std::string>{});
}

}  // namespace
