// Batches of recordings through the real program: good and bad files mixed,
// given one by one or as a folder.
#include "offline/offline_batch.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "sim/burst_recording.h"
#include "support/program_run.h"

namespace {

// True when the command succeeds; its output is not wanted.
bool Succeeds(const std::string& command) {
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(OfflineCsvRowTest, QuotesTheFileAndLeavesUnknownFieldsEmpty) {
  OfflineOutcome good;
  good.rate = 44100;
  good.frames = 88200;
  good.loudestFrame = 22050;
  good.level = -19.94;
  good.peakCell = {12, 20};
  good.peakPixel = {250, 410};
  good.picture = "logs/offline_1.png";
  EXPECT_EQ(OfflineCsvRow("a \"b\", c.wav", good),
            "\"a \"\"b\"\", c.wav\",44100,2.000,0.500,-19.9,12,20,250,410,\"logs/offline_1.png\"\n");
  OfflineOutcome bad;
  bad.error = "offline: x has 5 channels; 16 are needed";
  EXPECT_EQ(OfflineCsvRow("x", bad), "\"x\",,,,,,,,,\"error: offline: x has 5 channels; 16 are needed\"\n");
  OfflineOutcome silent = good;
  silent.silence = true;
  EXPECT_EQ(OfflineCsvRow("s", silent),
            "\"s\",44100,2.000,0.500,-19.9,,,,,\"logs/offline_1.png\"\n");
  OfflineOutcome left;
  left.interrupted = true;
  EXPECT_EQ(OfflineCsvRow("l", left), "\"l\",,,,,,,,,\"not analysed: interrupted\"\n");
}

TEST(OfflineBatchTest, TenFilesWithTwoBadOnes) {
  const std::string folder = MakeTempFolder("offline_batch");
  // Eight good recordings, each from its own cell, raw and as WAV files; a
  // 5-channel WAV and a FLAC cut off in the middle.
  struct Good {
    const char* name;
    int column;
    int row;
  };
  const Good goods[] = {{"a.raw", 5, 5},   {"b.raw", 30, 8},   {"c.wav", 12, 20}, {"d.wav", 20, 15},
                        {"e.w64", 35, 25}, {"f.caf", 8, 12},   {"g.raw", 25, 3},  {"h.wav", 15, 27}};
  std::vector<std::string> files;
  for (const Good& g : goods) {
    BurstRecordingSpec spec;
    spec.seconds = 2.0;
    spec.direction = CellDirection(g.column, g.row);
    const std::string path = folder + "/" + g.name;
    const std::string raw = path + (std::string(g.name).find(".raw") != std::string::npos ? "" : ".raw");
    ASSERT_TRUE(WriteRawRecording(raw, MakeBurstRecording(spec)));
    if (raw != path) {
      ASSERT_TRUE(Succeeds("sox -t f32 -L -c 16 -r 48000 " + raw + " -b 24 " + path + " && rm " + raw));
    }
    files.push_back(path);
  }
  const std::string five = folder + "/i_five.wav";
  const std::string cut = folder + "/j_cut.flac";
  ASSERT_TRUE(Succeeds("sox -t f32 -L -c 16 -r 48000 " + files[0] + " -b 16 " + five + " remix 1 2 3 4 5"));
  ASSERT_TRUE(Succeeds("sox -t f32 -L -c 16 -r 48000 " + files[0] + " -b 16 -t flac " + cut +
                  ".whole remix 1 2 3 4 5 6 7 8 && head -c 20000 " + cut + ".whole > " + cut +
                  " && rm " + cut + ".whole"));
  files.push_back(five);
  files.push_back(cut);

  // Given one by one, and as the folder that holds them (sorted by name:
  // the same order).
  for (bool asFolder : {false, true}) {
    SCOPED_TRACE(asFolder ? "folder" : "files");
    std::vector<std::string> args = {"--offline"};
    if (asFolder) {
      args.push_back(folder);
    } else {
      args.insert(args.end(), files.begin(), files.end());
    }
    ProgramRun run = RunTavrisk(args, 300.0);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const std::string log = ReadRunLog(run);
    EXPECT_EQ(ListFiles(run.folder + "/logs", "", "_map.png").size(), 8u) << log;
    const std::vector<std::string> tables = ListFiles(run.folder + "/logs", "offline_", ".csv");
    ASSERT_EQ(tables.size(), 1u) << log;
    const std::vector<std::string> rows = Lines(ReadWholeFile(tables[0]));
    ASSERT_EQ(rows.size(), 11u) << ReadWholeFile(tables[0]);
    EXPECT_EQ(rows[0] + "\n", kOfflineCsvHeader);
    for (std::size_t i = 0; i < 8; ++i) {
      const Good& g = goods[i];
      char expected[128];
      std::snprintf(expected, sizeof expected, ",%d,%d,%d,%d,\"", g.column, g.row, g.column * 20 + 10,
                    g.row * 20 + 10);
      EXPECT_EQ(rows[i + 1].rfind("\"" + files[i] + "\",48000,2.000,", 0), 0u) << rows[i + 1];
      EXPECT_NE(rows[i + 1].find(expected), std::string::npos) << rows[i + 1];
      EXPECT_EQ(rows[i + 1].find("error"), std::string::npos) << rows[i + 1];
    }
    EXPECT_EQ(rows[9], "\"" + five + "\",,,,,,,,,\"error: offline: " + five + " has 5 channels; 16 are needed\"");
    EXPECT_EQ(rows[10].rfind("\"" + cut + "\",,,,,,,,,\"error: offline: " + cut, 0), 0u) << rows[10];
    EXPECT_NE(log.find("offline batch: 10 files, 8 analysed, 2 failed, table " + tables[0]), std::string::npos)
        << log;
    // The workers' lines come out whole: every console line is one stamped
    // line, none broken into or run into another.
    const std::vector<std::string> console = Lines(run.output);
    EXPECT_EQ(StampedMessages(run.output).size(), console.size()) << run.output;
    const std::regex stamp("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}  ");
    for (const std::string& line : console) {
      const auto found = std::distance(std::sregex_iterator(line.begin(), line.end(), stamp), std::sregex_iterator());
      EXPECT_EQ(found, 1) << line;
    }
  }
}

TEST(OfflineBatchTest, AllGoodEndsWithZeroAndAnEmptyFolderWithOne) {
  const std::string folder = MakeTempFolder("offline_batch_good");
  BurstRecordingSpec spec;
  std::vector<std::string> args = {"--offline"};
  for (const char* name : {"1.raw", "2.raw"}) {
    args.push_back(folder + "/" + name);
    ASSERT_TRUE(WriteRawRecording(args.back(), MakeBurstRecording(spec)));
  }
  ProgramRun run = RunTavrisk(args);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(ReadRunLog(run).find("offline batch: 2 files, 2 analysed, 0 failed"), std::string::npos);
  const std::string empty = MakeTempFolder("offline_batch_empty");
  run = RunTavrisk({"--offline", empty});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(ReadRunLog(run).find("offline batch: no files to analyse"), std::string::npos);
}

// A folder of videos and one recording: the videos are refused, each with
// its row; the outputs go to --out, named after their inputs, and two inputs
// of one name get _2. Nothing lands in the logs folder but the log.
TEST(OfflineBatchTest, OutputsFollowTheirInputsIntoTheOutFolder) {
  const std::string folder = MakeTempFolder("offline_batch_out");
  const std::string in = folder + "/in";
  const std::string other = folder + "/other";
  ASSERT_TRUE(Succeeds("mkdir " + in + " " + other));
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
    ASSERT_TRUE(Succeeds("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=30 -t 1 -y " + in + "/" + name));
  }
  BurstRecordingSpec spec;
  spec.direction = CellDirection(30, 8);
  ASSERT_TRUE(WriteRawRecording(in + "/x.raw", MakeBurstRecording(spec)));
  spec.direction = CellDirection(5, 5);
  ASSERT_TRUE(WriteRawRecording(other + "/x.raw", MakeBurstRecording(spec)));
  const std::string out = folder + "/results/deep";  // made, with the folder above it

  ProgramRun run = RunTavrisk({"--offline", in, other + "/x.raw", "--out", out, "--map-data"});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  const std::string log = ReadRunLog(run);
  for (const char* kind : {".png", ".csv", ".mp4"}) EXPECT_TRUE(ListFiles(run.folder + "/logs", "", kind).empty()) << kind;
  EXPECT_EQ(ListFiles(out, "", ".png"), (std::vector<std::string>{out + "/x_map.png", out + "/x_map_2.png"})) << log;
  EXPECT_EQ(ListFiles(out, "x_maps", ".csv").size(), 2u) << log;
  const std::vector<std::string> tables = ListFiles(out, "offline_", ".csv");
  ASSERT_EQ(tables.size(), 1u) << log;
  EXPECT_NE(log.find("offline batch: 5 files, 2 analysed, 3 failed, table " + tables[0]), std::string::npos) << log;
  const std::vector<std::string> rows = Lines(ReadWholeFile(tables[0]));
  ASSERT_EQ(rows.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    const std::string file = in + "/" + std::string(1, static_cast<char>('a' + i)) + ".mp4";
    EXPECT_EQ(rows[1 + i], "\"" + file + "\",,,,,,,,,\"error: offline: " + file +
                               ": not a sound file (an MP4 or MOV video); --raw reads it as raw float32 anyway\"");
  }
  // Each recording's row names its own picture, whose map shows its own
  // cell: the picture follows the input, whichever finished first.
  const struct {
    std::string row;
    cv::Point pixel;
  } goods[] = {{rows[4], {610, 170}}, {rows[5], {110, 110}}};
  for (const auto& g : goods) {
    const std::size_t quote = g.row.rfind(",\"");
    ASSERT_NE(quote, std::string::npos) << g.row;
    const std::string picture = g.row.substr(quote + 2, g.row.size() - quote - 3);
    EXPECT_EQ(picture.rfind(out + "/x_map", 0), 0u) << g.row;
    const cv::Mat shown = cv::imread(picture);
    ASSERT_FALSE(shown.empty()) << picture;
    EXPECT_EQ(shown.at<cv::Vec3b>(g.pixel), cv::Vec3b(255, 255, 255)) << picture;  // the peak's cross
  }
}

// --out must be a folder that can be made: anything else ends the run at
// its start, before any file is read.
TEST(OfflineBatchTest, AnOutFolderThatCannotBeMadeIsAnErrorAtStart) {
  const std::string folder = MakeTempFolder("offline_batch_bad_out");
  BurstRecordingSpec spec;
  ASSERT_TRUE(WriteRawRecording(folder + "/x.raw", MakeBurstRecording(spec)));
  std::ofstream(folder + "/file") << "a file in the way";
  for (const std::string& out : {folder + "/file", folder + "/file/below"}) {
    SCOPED_TRACE(out);
    ProgramRun run = RunTavrisk({"--offline", folder + "/x.raw", "--out", out});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const std::vector<std::string> lines = LogMessages(ReadRunLog(run));
    ASSERT_EQ(lines.size(), 2u) << run.output;
    EXPECT_EQ(lines[1].rfind("offline: cannot create the output folder " + out + " (", 0), 0u) << lines[1];
    EXPECT_TRUE(ListFiles(folder, "", ".png").empty());
    EXPECT_TRUE(ListFiles(run.folder + "/logs", "", ".png").empty());
  }
}

// Stop requests during a batch: the files being analysed finish, no other
// is started, and the table still has a row for every file, the ones left
// out marked; a second request ends the program at once. Whatever is left
// under a final name is whole.
TEST(OfflineBatchTest, StopRequestsFinishTheTableWithTheRestMarked) {
  const std::string folder = MakeTempFolder("offline_batch_stop");
  const std::string inputs = folder + "/in";
  ASSERT_TRUE(Succeeds("mkdir " + inputs));
  // A few dozen files, and many more than there are cores (each takes one
  // file at a time): one recording under many names (hard links). Each
  // takes about a tenth of a second with an averaging map method, its 3 s
  // of history included.
  BurstRecordingSpec spec;
  spec.seconds = 4.0;
  spec.burstAt = 3.5;
  const std::string recording = folder + "/burst.raw";
  ASSERT_TRUE(WriteRawRecording(recording, MakeBurstRecording(spec)));
  const std::size_t count = std::max<std::size_t>(36, 3 * std::thread::hardware_concurrency());
  std::vector<std::string> files;
  for (std::size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%03zu.raw", i);
    files.push_back(inputs + name);
    ASSERT_EQ(link(recording.c_str(), files.back().c_str()), 0) << files.back();
  }
  for (const StopSignal& c : StopSignals(SIGINT)) {
    SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(c.count));
    const std::string run = PrepareProgramFolder();
    const int pid = StartTavriskIn(run, {"--offline", inputs, "--method", "steady", "--average", "1"});
    // Once the first file is done.
    ASSERT_TRUE(WaitForLogLine(run, "offline " + inputs + "/", 120.0)) << ReadWholeFile(run + "/output.txt");
    const ProgramRun result = InterruptTavrisk(run, pid, c);
    ASSERT_FALSE(result.timedOut);
    const std::vector<std::string> lines = LogMessages(ReadRunLog(result));
    ASSERT_FALSE(lines.empty());

    // Every picture under its final name is whole.
    const std::vector<std::string> pictures = ListFiles(run + "/logs", "f", "_map.png");
    for (const std::string& p : pictures) EXPECT_FALSE(cv::imread(p).empty()) << p;
    const std::vector<std::string> tables = ListFiles(run + "/logs", "offline_", ".csv");
    if (c.count == 2) {
      EXPECT_EQ(result.signal, c.signal) << result.output;
      EXPECT_GE(Find(lines, std::string("second stop request (") + c.name + "): stopping at once"), 0);
      // Ended before the table, or after it was whole.
      for (const std::string& t : tables) EXPECT_EQ(Lines(ReadWholeFile(t)).size(), count + 1) << t;
      continue;
    }
    ExpectInterruptedBy(result, c);
    EXPECT_EQ(ListFiles(run + "/logs", "partial_", ""), std::vector<std::string>{});

    // One row per file in their order: the analysed ones first, each naming
    // its picture, then the ones left out.
    ASSERT_EQ(tables.size(), 1u);
    const std::vector<std::string> rows = Lines(ReadWholeFile(tables[0]));
    ASSERT_EQ(rows.size(), count + 1);
    EXPECT_EQ(rows[0] + "\n", kOfflineCsvHeader);
    std::size_t analysed = 0;
    std::set<std::string> named;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& row = rows[i + 1];
      if (row == "\"" + files[i] + "\",,,,,,,,,\"not analysed: interrupted\"") continue;
      EXPECT_EQ(analysed, i) << "an analysed file after one left out: " << row;
      ++analysed;
      EXPECT_EQ(row.rfind("\"" + files[i] + "\",48000,4.000,", 0), 0u) << row;
      const std::size_t quote = row.rfind(",\"");
      ASSERT_NE(quote, std::string::npos) << row;
      named.insert(row.substr(quote + 2, row.size() - quote - 3));
    }
    EXPECT_GE(analysed, 1u);
    EXPECT_LT(analysed, count);
    EXPECT_EQ(named, std::set<std::string>(pictures.begin(), pictures.end()));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "offline batch: " + std::to_string(count) + " files, " + std::to_string(analysed) +
                  " analysed, 0 failed, " + std::to_string(count - analysed) + " not analysed (interrupted), table " +
                  tables[0]);
  }
}

}  // namespace
