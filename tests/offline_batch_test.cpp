// Batches of recordings through the real program: good and bad files mixed,
// given one by one or as a folder.
#include "offline/offline_batch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
    EXPECT_EQ(ListFiles(run.folder + "/logs", "offline_", ".png").size(), 8u) << log;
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

}  // namespace
