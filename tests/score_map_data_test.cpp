// The map scorer run on map-data files written here by hand: peaks near and
// far from the true cells, two sources found or not, quiet maps left out,
// and files or command lines it must refuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/program_run.h"

namespace {

constexpr int kColumns = 40;
constexpr int kCells = 40 * 30;

struct Spot {
  int column;
  int row;
  double db;
};

// One map: -30 dB everywhere but at the spots. "-inf" writes a map of
// silence whose cells are not numbers.
std::string Row(double level, const std::vector<Spot>& spots, const char* lineEnd = "\n") {
  std::vector<double> db(kCells, -30.0);
  for (const Spot& s : spots) db[static_cast<std::size_t>(s.row * kColumns + s.column)] = s.db;
  std::string row = "0.021," + std::to_string(level);
  for (double v : db) row += "," + std::to_string(v);
  return row + lineEnd;
}

std::string SilentRow() {
  std::string row = "1.000,-inf";
  for (int i = 0; i < kCells; ++i) row += ",nan";
  return row + "\n";
}

std::string Header() {
  std::string h = "time_s,level_dBFS";
  for (int r = 0; r < 30; ++r) {
    for (int c = 0; c < kColumns; ++c) h += ",r" + std::to_string(r) + "c" + std::to_string(c);
  }
  return h + "\n";
}

std::string WriteCsv(const std::string& name, const std::string& text) {
  static const std::string folder = MakeTempFolder("score_map_data");
  const std::string path = folder + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

CommandRun Score(const std::string& args) {
  return RunCommand(std::string(TAVRISK_SCORE_MAP_DATA) + " " + args);
}

TEST(ScoreMapDataTest, SharesOfMapsThatFindTheSources) {
  // One source at 12,20: found exactly, diagonally beside, two cells off.
  const std::string one = WriteCsv("one.csv", Header() + Row(-20, {{12, 20, 0}}) + Row(-20, {{13, 21, 0}}) +
                                                  Row(-20, {{14, 20, 0}}) + Row(-20, {{12, 22, 0}}));
  // Two sources at 10,15 and 30,15.
  const std::string two = WriteCsv(
      "two.csv", Header() + Row(-20, {{10, 15, 0}, {30, 15, -6}}) +         // both
                     Row(-20, {{31, 16, 0}, {9, 14, -3}}) +                 // both, the other way round
                     Row(-20, {{10, 15, 0}, {20, 5, -6}}) +                 // one, and a wrong second
                     Row(-20, {{20, 5, 0}, {10, 15, -2}, {30, 15, -7}}) +   // the peak wrong
                     Row(-20, {{10, 15, 0}, {11, 15, 0}, {30, 15, -6}}) +   // a flat top is one maximum
                     Row(-20, {{10, 15, 0}, {11, 15, -1}, {30, 15, -8}}));  // a shoulder is none
  // Levels -20, -25, -39, -41 and silence; only the two loudest are right.
  const std::string levels =
      WriteCsv("levels.csv", Header() + Row(-20, {{5, 5, 0}}) + Row(-25, {{5, 5, 0}}) +
                                 Row(-39, {{25, 5, 0}}) + Row(-41, {{25, 5, 0}}) + SilentRow());
  // Windows line ends and a blank last line.
  const std::string crlf = WriteCsv("crlf.csv", "t,l,whatever\r\n" + Row(-20, {{0, 0, 0}}, "\r\n") +
                                                    Row(-20, {{39, 29, 0}}, "\r\n") + "\r\n");

  struct Case {
    const char* name;
    std::string args;
    const char* expected;
  };
  const Case cases[] = {
      {"one source", one + " --cell 12,20", "maps 4  within 1 cell 50.0 %\n"},
      {"one source elsewhere", one + " --cell 14,21", "maps 4  within 1 cell 50.0 %\n"},
      {"two sources", two + " --cell 10,15 --cell 30,15", "maps 6  near either 83.3 %  both found 66.7 %\n"},
      {"two sources, maxima within 5 dB", two + " --cell 30,15 --cell 10,15 --maxima-within 5",
       "maps 6  near either 83.3 %  both found 16.7 %\n"},
      {"all maps", levels + " --cell 5,5", "maps 5  within 1 cell 40.0 %\n"},
      {"maps within 20 dB of the loudest", levels + " --cell 5,5 --loud 20",
       "maps 3  within 1 cell 66.7 %  (2 quieter maps left out)\n"},
      {"CR LF", crlf + " --cell 39,28", "maps 2  within 1 cell 50.0 %\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandRun run = Score(c.args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, c.expected);
  }
}

TEST(ScoreMapDataTest, RefusesBadFilesAndCommandLines) {
  std::string shortRow = Row(-20, {{1, 1, 0}});
  shortRow = shortRow.substr(0, shortRow.rfind(',')) + "\n";  // 1,199 cells
  const std::string cut = WriteCsv("cut.csv", Header() + Row(-20, {{1, 1, 0}}) + shortRow);
  std::string wordRow = "0.0,-20,loud";
  for (int i = 1; i < kCells; ++i) wordRow += ",0";
  const std::string words = WriteCsv("words.csv", Header() + wordRow + "\n");
  const std::string empty = WriteCsv("empty.csv", Header());
  const std::string good = WriteCsv("good.csv", Header() + Row(-20, {{1, 1, 0}}));
  struct Case {
    const char* name;
    std::string args;
    int exitCode;
    const char* says;
  };
  const Case cases[] = {
      {"a row short of a cell", cut + " --cell 1,1", 1, "cut.csv:3: not a map"},
      {"a word for a number", words + " --cell 1,1", 1, "words.csv:2: not a map"},
      {"no maps", empty + " --cell 1,1", 1, "holds no maps"},
      {"no such file", good + ".missing --cell 1,1", 1, "cannot open"},
      {"no cell", good, 2, "usage"},
      {"a cell off the map", good + " --cell 40,1", 2, "--cell"},
      {"three cells", good + " --cell 1,1 --cell 2,2 --cell 3,3", 2, "--cell"},
      {"an unknown option", good + " --cell 1,1 --fast", 2, "unknown option --fast"},
      {"a negative distance", good + " --cell 1,1 --loud -3", 2, "--loud"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandRun run = Score(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
}

}  // namespace
