// The scene recording tool as tools/method_table.sh uses it: the files it
// writes are 16-channel float WAVs at the asked level, its line names the
// true cells, and it refuses what it does not know.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/array_geometry.h"
#include "support/program_run.h"

namespace {

// args is pasted into a shell command without quotes, so the paths in it must hold no spaces.
// There is no change of folder here, which is why the tests pass full paths.
CommandRun MakeScene(const std::string& args) {
  return RunCommand(std::string(TAVRISK_MAKE_SCENE_RECORDING) + " " + args);
}

// Every sample of a sound file, with its rate and channels.
std::vector<float> ReadAll(const std::string& path, SF_INFO& info) {
  // libsndfile wants the format field zero when it opens a file for reading, so info is cleared
  // here and callers may pass it uninitialised.
  info = SF_INFO{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
  // The readf call counts frames, not single values: each frame fills info.channels floats, hence
  // the buffer of frames times channels.
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  return samples;
}

TEST(MakeSceneRecordingTest, WritesTheSceneAndNamesItsCells) {
  const std::string folder = MakeTempFolder("make_scene_recording");
  // A mono 44.1 kHz sound file, as the desktop's sound theme has them.
  const std::string sound = folder + "/chirp.wav";
  {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(sound.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    std::vector<float> chirp(22050);
    for (std::size_t i = 0; i < chirp.size(); ++i) {
      const double t = static_cast<double>(i) / 44100;
      // The phase 700 t + 4000 t^2 has the slope 700 + 8000 t, so the pitch climbs from 700 Hz to
      // 4,700 Hz over the half second that 22,050 samples last.
      chirp[i] = static_cast<float>(0.3 * std::sin(2.0 * 3.14159265358979 * (700.0 * t + 4000.0 * t * t)));
    }
    ASSERT_EQ(sf_writef_float(file, chirp.data(), 22050), 22050);
    // Closing completes the WAV header, so it has to come before the tool reads the file in the
    // cases below.
    sf_close(file);
  }
  const Direction d = CellDirection(26, 11);
  char point[96];
  // The point lies on the line through cell 26,11, so the tool has to work its way back from
  // coordinates to that same cell.
  std::snprintf(point, sizeof point, "%.6f,%.6f,%.6f", 2.5 * d.x, 2.5 * d.y, 2.5 * d.z);

  struct Case {
    const char* name;
    std::string args;
    double seconds;
    double levelDbfs;  // each microphone's, of the direct sound (no noise)
    const char* cells;
  };
  // The expected levels follow from -20 dBFS for one source: two equal ones give -20 + 10
  // log10(2), about -17. The cells text includes the line's end, so nothing may follow it.
  const Case cases[] = {
      {"broadband from a cell", "broadband --cell 12,20 --no-noise", 4.0, -20.0, "; cells 12,20\n"},
      {"two sources", "two --seconds 1 --no-noise", 1.0, -17.0, "; cells 10,15 30,15\n"},
      {"hum from a point", std::string("hum --point ") + point + " --level -30 --no-noise", 4.0, -30.0,
       "; cells 26,11\n"},
      {"a sound file, 2 m away", "file:" + sound + " --cell 5,25 --distance 2 --seconds 2 --no-noise", 2.0,
       -20.0, "; cells 5,25\n"},
      {"silence", "silence --seconds 0.5", 0.5, -50.0, "; cells none\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so it must be read back before the next run.
    const std::string out = folder + "/scene.wav";
    const CommandRun run = MakeScene(out + " " + c.args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string& line = run.output;
    EXPECT_EQ(line.substr(0, out.size() + 1), out + ":");
    // Without this guard a line shorter than the expected ending would make the unsigned
    // subtraction below wrap, and substr would throw.
    ASSERT_GE(line.size(), std::string(c.cells).size());
    EXPECT_EQ(line.substr(line.size() - std::string(c.cells).size()), c.cells) << line;
    SF_INFO info;
    const std::vector<float> samples = ReadAll(out, info);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(info.channels, 16);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(std::lround(c.seconds * 48000)));
    // Two incoherent sources add their powers; silence is the sensor noise,
    // 30 dB down from -20 dBFS.
    double sum = 0.0;
    for (float v : samples) sum += static_cast<double>(v) * v;
    // The mean square runs over all 16 channels together; an rms of 0.1 gives 10 log10(0.01) =
    // -20.
    const double level = 10.0 * std::log10(sum / static_cast<double>(samples.size()));
    EXPECT_NEAR(level, c.levelDbfs, 0.3);
  }
}

TEST(MakeSceneRecordingTest, RefusesWhatItDoesNotKnow) {
  const std::string out = MakeTempFolder("make_scene_recording_refused") + "/x.wav";
  struct Case {
    const char* name;
    std::string args;
    // 0 is for help, 2 for a command line the tool does not accept, and 1 for a file it cannot
    // read or write.
    int exitCode;
    const char* says;
  };
  const Case cases[] = {
      {"help", "--help", 0, "usage:"},
      {"unknown option", out + " tone --loudness 3", 2, "unknown option --loudness"},
      {"unknown kind", out + " whistle", 2, "unknown kind whistle"},
      {"cell off the map", out + " tone --cell 40,0", 2, "--cell"},
      {"one cell for two", out + " two --cell 3,3", 2, "two takes 2 source positions, 1 given"},
      {"a value missing", out + " tone --seconds", 2, "--seconds"},
      {"a point behind the array", out + " tone --point 0,0,-2", 2, "in front of the array"},
      {"no such sound file", out + " file:/nonexistent.oga", 1, "cannot read /nonexistent.oga"},
      {"no folder to write in", "/nonexistent/x.wav tone", 1, "cannot write /nonexistent/x.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandRun run = MakeScene(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
}

}  // namespace
