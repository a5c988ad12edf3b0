#include "export/clip_side.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera/camera.h"
#include "export/save_job.h"
#include "sim/burst_recording.h"
#include "support/program_run.h"
#include "support/scripted_puc.h"
#include "support/stdout_capture.h"

namespace {

using Json = nlohmann::json;

const char kStamp[] = "20240105_090307";

// A side file as the program wrote it before it used a JSON library: the
// same fields, its level under "level" alone, no names of the other files
// and no recording time.
const char kOlderSideFile[] =
    "{\n"
    "  \"audio\": \"Tavrisk_20240105_090307_16ch.wav\",\n"
    "  \"channels\": 16,\n"
    "  \"sampleRate\": 48000,\n"
    "  \"frames\": 48000,\n"
    "  \"soundFrame\": 24000,\n"
    "  \"mapBlockStart\": 22976,\n"
    "  \"mapBlockFrames\": 2048,\n"
    "  \"bandLowHz\": 2000,\n"
    "  \"bandHighHz\": 5000,\n"
    "  \"mirror\": true,\n"
    "  \"flip\": false,\n"
    "  \"fieldOfViewDegrees\": [36.50, 27.76],\n"
    "  \"focalLengthPixels\": 1212.121212,\n"
    "  \"videoOffsetMs\": 3,\n"
    "  \"level\": -23.45,\n"
    "  \"peakPixel\": [610, 170],\n"
    "  \"mapMethod\": \"functional\",\n"
    "  \"averageSeconds\": 0.500,\n"
    "  \"exponent\": 8,\n"
    "  \"replayMaps\": \"one\",\n"
    "  \"replayWindowFrames\": 512\n"
    "}\n";

class ClipSideTest : public ::testing::Test {
 protected:
  void SetUp() override { folder = MakeTempFolder("clip_side"); }
  std::string Path(const std::string& name) const { return folder + "/" + name; }
  std::string folder;
};

// Files written by the program before still read, level and all.
TEST_F(ClipSideTest, OlderSideFilesStillRead) {
  std::string reason;
  ASSERT_TRUE(WriteTextFile(Path("Tavrisk_20240105_090307.json"), kOlderSideFile, reason)) << reason;
  const ClipSide side = ReadClipSide(Path("Tavrisk_20240105_090307_16ch.wav"));
  EXPECT_TRUE(side.found);
  EXPECT_EQ(side.problems, std::vector<std::string>{});
  EXPECT_TRUE(side.blockKnown);
  EXPECT_EQ(side.mapBlockStart, 22976);
  EXPECT_TRUE(side.mirror);
  EXPECT_FALSE(side.flip);
  EXPECT_TRUE(side.hasBand);
  EXPECT_TRUE(side.band == (FrequencyBand{2000, 5000}));
  EXPECT_NEAR(side.focalPixels, 1212.121212, 1e-6);
  EXPECT_EQ(side.method, FindMapMethod("functional"));
  EXPECT_EQ(side.averageSeconds, 0.5);
  EXPECT_EQ(side.exponent, 8);
  EXPECT_TRUE(side.hasLevel);
  EXPECT_EQ(side.levelDbfs, -23.45);
  EXPECT_EQ(side.names.audio, "Tavrisk_20240105_090307_16ch.wav");
  EXPECT_EQ(side.names.video, "");
  EXPECT_EQ(side.recorded, "");
}

// What is written is what is read back; the level under its new name wins
// over the older one.
TEST_F(ClipSideTest, WrittenFieldsReadBack) {
  Clip clip;
  clip.mapBlockStart = 12345;
  clip.mirror = false;
  clip.flip = true;
  clip.band = FrequencyBand{5000, 10000};
  clip.focalPixels = FocalLengthForFov(60.0);
  clip.method = FindMapMethod("steady");
  clip.averageSeconds = 1.25;
  clip.exponent = 32;
  clip.level = -7.125;
  clip.stamp = "20231231_235959";
  const std::string text = ClipSideText(clip, ClipFileNamesOf("Tavrisk_20231231_235959_2", ".avi"), -4.0);
  std::string reason;
  ASSERT_TRUE(WriteTextFile(Path("Tavrisk_20231231_235959_2.json"), text, reason)) << reason;
  const ClipSide side = ReadClipSide(Path("Tavrisk_20231231_235959_2_16ch.wav"));
  EXPECT_EQ(side.problems, std::vector<std::string>{}) << text;
  EXPECT_EQ(side.mapBlockStart, 12345);
  EXPECT_FALSE(side.mirror);
  EXPECT_TRUE(side.flip);
  EXPECT_TRUE(side.band == clip.band);
  EXPECT_NEAR(side.focalPixels, clip.focalPixels, 1e-5);
  EXPECT_EQ(side.method, clip.method);
  EXPECT_EQ(side.averageSeconds, 1.25);
  EXPECT_EQ(side.exponent, 32);
  EXPECT_EQ(side.levelDbfs, -7.13);  // to the hundredth
  EXPECT_EQ(side.names.video, "Tavrisk_20231231_235959_2.avi");
  EXPECT_EQ(side.names.wav, "Tavrisk_20231231_235959_2.wav");
  EXPECT_EQ(side.names.audio, "Tavrisk_20231231_235959_2_16ch.wav");
  EXPECT_EQ(side.recorded, "2023-12-31 23:59:59");
  const Json json = Json::parse(text, nullptr, false);
  ASSERT_TRUE(json.is_object()) << text;
  EXPECT_EQ(json.value("videoOffsetMs", 0), -4);
  // A stamp of another form gives no recording time rather than a wrong one.
  clip.stamp = "2023123_235959";
  EXPECT_TRUE(Json::parse(ClipSideText(clip, ClipFileNamesOf("x", ""), 0.0), nullptr, false)["recorded"].is_null());
}

// A clip saved by the real save job (sound alone: no camera frames), its
// burst from the picture's cell (14, 11) at 0.5 s.
class SavedClipSideTest : public ClipSideTest {
 protected:
  void SetUp() override {
    ClipSideTest::SetUp();
    ResetScriptedPuc();
    auto clip = std::make_shared<Clip>();
    clip->valid = true;
    BurstRecordingSpec spec;
    spec.direction = CellDirection(14, 11);
    clip->audio16 = MakeBurstRecording(spec);
    clip->audio.assign(48000, 0.0f);
    for (std::size_t n = 0; n < clip->audio.size(); ++n) clip->audio[n] = clip->audio16[n * 16];
    clip->sampleRate = 48000;
    clip->soundFrame = 24000;
    clip->mapBlockStart = 24000 - 1024;
    clip->map = cv::Mat::zeros(30, 40, CV_32FC1);
    clip->stamp = kStamp;
    Camera camera{ScriptedPucLibrary()};
    SaveState state;
    state.busy = true;
    {
      StdoutCapture quiet;
      std::thread job(SaveJobInFolder, std::cref(folder), clip, std::cref(camera), 0.0, 1.5, std::ref(state));
      job.join();
    }
    ASSERT_FALSE(state.failed) << state.resultText;
    audio = Path(std::string("Tavrisk_") + kStamp + "_16ch.wav");
    sidePath = Path(std::string("Tavrisk_") + kStamp + ".json");
    good = ReadWholeFile(sidePath);
    ASSERT_TRUE(Json::parse(good, nullptr, false).is_object()) << good;
  }
  void TearDown() override { ResetScriptedPuc(); }

  std::string audio;
  std::string sidePath;
  std::string good;  // the side file as the save wrote it
};

// A broken side file is said in one line that names it and what is wrong,
// and the analysis goes on with the command line's settings for what is
// missing or wrong, the rest of the file still used.
TEST_F(SavedClipSideTest, BrokenSideFileIsSaidAndTheAnalysisGoesOn) {
  const Json saved = Json::parse(good);
  // The saved file with some fields changed (a null value removes the
  // field) or replaced by text.
  auto changed = [&saved](const Json& edits) {
    Json side = saved;
    for (const auto& [key, value] : edits.items()) {
      if (value.is_null()) {
        side.erase(key);
      } else {
        side[key] = value;
      }
    }
    return side.dump(2);
  };
  auto replaced = [this](const std::string& from, const std::string& to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    return at == std::string::npos ? std::string("(not found)") : text.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;   // the side file
    std::string said;   // after "offline: side file <path>: "
    bool clipsBlock;    // the clip's own block is still analysed
  };
  const std::string used = "; the command line's settings are used";
  const Case cases[] = {
      {"cut short", good.substr(0, 40), "not JSON (syntax error at byte 41)", false},
      {"NaN", replaced("\"mirror\": false", "\"mirror\": NaN"), "not JSON (syntax error at byte ", false},
      {"trailing comma", replaced("\n}", ",\n}"), "not JSON (syntax error at byte ", false},
      {"number too large", replaced("\"exponent\": 16", "\"exponent\": 1e400"),
       "not JSON (number overflow parsing '1e400')", false},
      {"empty", "", "empty" + used, false},
      {"an array", "[1, 2]\n", "not a JSON object but an array" + used, false},
      {"no block", changed({{"mapBlockStart", nullptr}}), "mapBlockStart missing" + used, false},
      {"block as text", changed({{"mapBlockStart", "22976"}}), "mapBlockStart is a string" + used, false},
      {"band as text", changed({{"bandLowHz", "800"}}), "bandLowHz is a string" + used, true},
      {"half a band", changed({{"bandHighHz", nullptr}}), "bandHighHz missing" + used, true},
      {"mirror a number", changed({{"mirror", 1}}), "mirror is a number" + used, true},
      {"no flip", changed({{"flip", nullptr}}), "flip missing" + used, true},
      {"flip null", replaced("\"flip\": false", "\"flip\": null"), "flip is null" + used, true},
      {"several", changed({{"mirror", nullptr}, {"flip", "no"}, {"exponent", true}, {"mapMethod", 5}}),
       "mirror missing, flip is a string, mapMethod is a number, exponent is true" + used, true},
      {"level as text", changed({{"levelDbfs", "loud"}}), "levelDbfs is a string" + used, true},
      {"names as numbers", changed({{"video", 1}, {"wav", 2}}), "wav is a number, video is a number" + used,
       true},
      // Out of range: said the same way, the default used.
      {"exponent", changed({{"exponent", 2.5}}), "exponent 2.5 is not a whole number from 1 to 64" + used, true},
      {"block before the start", changed({{"mapBlockStart", -5}}),
       "mapBlockStart -5 is not a frame of the recording" + used, false},
      {"focal length", changed({{"focalLengthPixels", 1.5}}),
       "focalLengthPixels 1.5 is not the lens of a field of view of 1 to 170 degrees" + used, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.text, "(not found)");
    std::string reason;
    ASSERT_TRUE(WriteTextFile(sidePath, c.text, reason)) << reason;
    ProgramRun run = RunTavrisk({"--offline", audio});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string log = ReadRunLog(run);
    std::vector<std::string> said;
    for (const std::string& m : LogMessages(log)) {
      if (m.find("side file") != std::string::npos) said.push_back(m);
    }
    ASSERT_EQ(said.size(), 1u) << log;
    const std::string start = "offline: side file " + sidePath + ": ";
    EXPECT_EQ(said[0].compare(0, start.size(), start), 0) << said[0];
    EXPECT_EQ(said[0].compare(start.size(), c.said.size(), c.said), 0) << said[0];
    EXPECT_EQ(said[0].substr(said[0].size() - used.size()), used) << said[0];
    // The clip's own block where the file still gives it, else the loudest
    // block: the burst either way, on its cell.
    EXPECT_EQ(log.find(": a saved clip's audio: block at frame 22976") != std::string::npos, c.clipsBlock)
        << log;
    EXPECT_NE(log.find(" dBFS, peak cell (14, 11) = pixel (290, 230), saved "), std::string::npos) << log;
  }
  // The file as saved: nothing to say.
  std::string reason;
  ASSERT_TRUE(WriteTextFile(sidePath, good, reason)) << reason;
  ProgramRun run = RunTavrisk({"--offline", audio});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(ReadRunLog(run).find("side file"), std::string::npos) << ReadRunLog(run);
  EXPECT_NE(ReadRunLog(run).find(": a saved clip's audio: block at frame 22976"), std::string::npos);
}

}  // namespace
