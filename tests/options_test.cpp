/*
 * Each test here feeds a command line to ParseOptions and checks either the values it leaves in
 * the global TheOptions or the reason it gives for refusing. Accepted lines mostly go through a
 * helper that parses and hands back a copy of that global, so a test can keep one result while it
 * parses again. Refused lines call ParseOptions directly and look for part of the expected
 * message. Because TheOptions is shared by every test, the suite relies on each parse starting
 * from the defaults. Some tests go a step further and check what the parsed options select, such
 * as the camera library, focal length and latency.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "app/device_choice.h"
#include "camera/camera.h"
#include "imaging/array_geometry.h"
#include "picture/picture_source.h"

namespace {

// Takes the arguments without the program name and puts one in front, as argv would have it. The
// vector is passed by value, so the insertion leaves the caller's list alone.
Options Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "tavrisk");
  std::string problem;
  // The array has no null pointer after the last argument, unlike a real argv, so the count is the
  // parser's only bound. EXPECT rather than ASSERT lets the helper go on and return a value after
  // a failure, with the parser's message in the report.
  EXPECT_TRUE(ParseOptions(static_cast<int>(args.size()), args.data(), &problem)) << problem;
  // The return type makes this a copy: a later parse changes TheOptions but not a result the test
  // already holds.
  return TheOptions;
}

// An empty command line must give these values. The tables further down repeat several of them
// (1000, -55, 0) for options a row does not name, so a changed default has to be changed there
// too.
TEST(ParseOptionsTest, Defaults) {
  Options o = Parse({});
  EXPECT_FALSE(o.fullscreen);
  EXPECT_EQ(o.shutter, 1000u);
  EXPECT_EQ(o.threshold, -55.0);
  EXPECT_EQ(o.runSeconds, 0.0);
  EXPECT_FALSE(o.autoSaveTest);
  EXPECT_FALSE(o.demoKnock);
  EXPECT_TRUE(o.offlinePath.empty());
  EXPECT_EQ(o.pictureGain, 1.5);
  EXPECT_FALSE(o.simulate);
  EXPECT_FALSE(o.raw);
}

// Every row states all four results, not just the one it sets. A value that leaked from one option
// into another, or from the row before, would therefore fail: after the row with shutter 2000, the
// threshold row expects 1000 again.
TEST(ParseOptionsTest, Values) {
  struct Case {
    std::vector<const char*> args;
    std::uint32_t shutter;
    double threshold;
    double runSeconds;
    const char* offline;
  };
  // When an option is repeated the last one wins, so 500 then 2000 gives 2000. Numbers may be in
  // exponent form (1e3 is 1000), and 4294967295 is the largest shutter a 32-bit value holds. A
  // file name may begin with a dash as long as it is not itself an option: -a.raw is taken as a
  // name.
  const Case cases[] = {
      {{"--shutter", "1"}, 1, -55.0, 0.0, ""},
      {{"--shutter", "0"}, 0, -55.0, 0.0, ""},  // the camera library refuses 0 itself
      {{"--shutter", "4294967295"}, 0xFFFFFFFFu, -55.0, 0.0, ""},
      {{"--shutter", "1e3"}, 1000, -55.0, 0.0, ""},
      {{"--shutter", "500", "--shutter", "2000"}, 2000, -55.0, 0.0, ""},
      {{"--threshold", "-40", "--threshold", "-30"}, 1000, -30.0, 0.0, ""},
      {{"--threshold", "-240"}, 1000, -240.0, 0.0, ""},
      {{"--threshold", "0"}, 1000, 0.0, 0.0, ""},
      {{"--run-seconds", "12.5"}, 1000, -55.0, 12.5, ""},
      {{"--run-seconds", "-3"}, 1000, -55.0, -3.0, ""},  // no automatic stop, as before
      {{"--offline", "a.raw"}, 1000, -55.0, 0.0, "a.raw"},
      {{"--offline", "-a.raw"}, 1000, -55.0, 0.0, "-a.raw"},
      {{"--threshold", "-40", "--offline", "b.raw", "--shutter", "2000"}, 2000, -40.0, 0.0, "b.raw"},
  };
  for (const Case& c : cases) {
    Options o = Parse(c.args);
    std::string args;
    // The joined text labels a failure and also serves as the source of the expected
    // thresholdGiven below.
    for (const char* a : c.args) args += std::string(a) + " ";
    EXPECT_EQ(o.shutter, c.shutter) << args;
    EXPECT_EQ(o.threshold, c.threshold) << args;
    // Offline a threshold counts only when given, even at the default value.
    EXPECT_EQ(o.thresholdGiven, args.find("--threshold") != std::string::npos) << args;
    EXPECT_EQ(o.runSeconds, c.runSeconds) << args;
    EXPECT_EQ(o.offlinePath, c.offline) << args;
  }
}

// The order of the steps matters here, because one variable is reused: each check reads the result
// of the latest successful Parse above it.
TEST(ParseOptionsTest, Flags) {
  Options o = Parse({"--fullscreen", "--auto-save-test", "--simulate"});
  EXPECT_TRUE(o.fullscreen);
  EXPECT_TRUE(o.autoSaveTest);
  EXPECT_TRUE(o.simulate);
  EXPECT_FALSE(o.help);
  for (const char* help : {"--help", "-h"}) {
    o = Parse({"--simulate", help});
    EXPECT_TRUE(o.help) << help;
  }
  EXPECT_FALSE(o.demoKnock);
  o = Parse({"--demo-knock"});
  EXPECT_TRUE(o.demoKnock);
  EXPECT_FALSE(o.raw);
  o = Parse({"--offline", "x.wav", "--raw"});
  EXPECT_TRUE(o.raw);
  EXPECT_EQ(o.offlinePath, "x.wav");
  EXPECT_EQ(o.offlinePaths, std::vector<std::string>{"x.wav"});
  // Several files (a batch) run up to the next option.
  o = Parse({"--offline", "a.wav", "-b.raw", "dir", "--band", "2000-5000", "--raw"});
  // With several files the single path holds the first one, while the list holds them all in the
  // order given.
  EXPECT_EQ(o.offlinePath, "a.wav");
  // The extra parentheses keep the commas inside the braces from being read as separators between
  // macro arguments.
  EXPECT_EQ(o.offlinePaths, (std::vector<std::string>{"a.wav", "-b.raw", "dir"}));
  EXPECT_EQ(o.band, (FrequencyBand{2000, 5000}));
  EXPECT_TRUE(o.raw);
  EXPECT_EQ(o.outFolder, "");
  // The option after the file list ends it, so "results" becomes the folder and not a second
  // input. The threshold typed here equals the default, yet it still counts as given.
  o = Parse({"--offline", "a.wav", "--out", "results", "--threshold", "-55"});
  EXPECT_EQ(o.outFolder, "results");
  EXPECT_TRUE(o.thresholdGiven);
  std::string problem;
  // Refused lines are written out as arrays with the program name, since Parse would report a
  // refusal as a failure. The empty name comes second here: each name in a batch is checked, not
  // just the first.
  const char* const emptyLater[] = {"tavrisk", "--offline", "a.wav", ""};
  EXPECT_FALSE(ParseOptions(4, emptyLater, &problem));
  EXPECT_EQ(problem, "--offline needs a file name");
  o = Parse({"--offline", "a.wav", "--video", "--picture", "p.png"});
  EXPECT_TRUE(o.video);
  EXPECT_EQ(o.picturePath, "p.png");
  // The count passed with each array includes the program name, so these five entries go with a 5.
  // Two files are one too many for a video, and the case after this has none; both give the same
  // message.
  const char* const videoOfTwo[] = {"tavrisk", "--offline", "a.wav", "b.wav", "--video"};
  EXPECT_FALSE(ParseOptions(5, videoOfTwo, &problem));
  EXPECT_EQ(problem, "--video needs exactly one --offline file");
  const char* const videoAlone[] = {"tavrisk", "--video"};
  EXPECT_FALSE(ParseOptions(2, videoAlone, &problem));
  EXPECT_EQ(problem, "--video needs exactly one --offline file");
  // The three refusals above did not touch this copy, which still comes from the last accepted
  // line.
  EXPECT_FALSE(o.autoSaveTest);
  // Parsing again starts from the defaults.
  o = Parse({});
  EXPECT_FALSE(o.fullscreen);
}

// Every command line that would otherwise start the hardware mode with a
// setting the user did not ask for is refused, with what is wrong.
TEST(ParseOptionsTest, WrongCommandLinesAreRefusedWithTheReason) {
  struct Case {
    std::vector<const char*> args;
    const char* problem;  // part of the message
  };
  // The messages are matched as substrings, so a row can give just the start when the rest is
  // covered by another row. Several rows sit just past a limit: -241 for the threshold, 4294967296
  // for the shutter. 1e999 is too large for a double and is refused as not finite, and -0.5 is
  // refused rather than cut to 0. A known option in the place of a value is reported as a missing
  // value, even the short -h.
  const Case cases[] = {
      {{"--HELP"}, "unknown option \"--HELP\""},
      {{"-help"}, "unknown option \"-help\""},
      {{"--offline=a.raw"}, "unknown option \"--offline=a.raw\""},
      {{"--simulate", "extra"}, "unknown option \"extra\""},
      {{"--Threshold", "-10"}, "unknown option \"--Threshold\""},
      {{"--offline"}, "--offline needs a value"},
      {{"--offline", ""}, "--offline needs a file name"},
      {{"--run-seconds"}, "--run-seconds needs a value"},
      {{"--threshold", "-40", "--threshold"}, "--threshold needs a value"},
      {{"--threshold", "--simulate"}, "--threshold needs a value, not the option --simulate"},
      {{"--offline", "--threshold"}, "--offline needs a value, not the option --threshold"},
      {{"--shutter", "-h"}, "--shutter needs a value, not the option -h"},
      {{"--threshold", "nan"}, "--threshold needs a finite number, not \"nan\""},
      {{"--threshold", "-inf"}, "--threshold needs a finite number"},
      {{"--threshold", "1e999"}, "--threshold needs a finite number"},
      {{"--threshold", "-40dB"}, "--threshold needs a finite number, not \"-40dB\""},
      {{"--threshold", ""}, "--threshold needs a finite number"},
      {{"--threshold", " -40"}, "--threshold needs a finite number"},
      {{"--threshold", "-241"}, "--threshold must be between -240 and 240 dBFS, not -241"},
      {{"--threshold", "300"}, "--threshold must be between"},
      {{"--run-seconds", "nan"}, "--run-seconds needs a finite number"},
      {{"--run-seconds", "inf"}, "--run-seconds needs a finite number"},
      {{"--shutter", "-5"}, "--shutter must be a whole number from 0 to 4294967295, not -5"},
      {{"--shutter", "-0.5"}, "--shutter must be a whole number from 0 to 4294967295"},
      {{"--shutter", "4294967296"}, "--shutter must be a whole number from 0 to 4294967295"},
      {{"--shutter", "1.5"}, "--shutter must be a whole number from 0 to 4294967295, not 1.5"},
      {{"--shutter", "500.9"}, "--shutter must be a whole number"},
      {{"--shutter", "abc"}, "--shutter needs a finite number, not \"abc\""},
      {{"--shutter", "2000x"}, "--shutter needs a finite number"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> args = c.args;
    args.insert(args.begin(), "tavrisk");
    std::string problem;
    std::string shown;
    // Brackets around each argument make an empty one or a leading blank visible in the report, as
    // in [--threshold] [ -40].
    for (const char* a : c.args) shown += std::string("[") + a + "] ";
    EXPECT_FALSE(ParseOptions(static_cast<int>(args.size()), args.data(), &problem)) << shown;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << shown << "gave: " << problem;
    // Nothing of a refused command line is kept.
    EXPECT_FALSE(TheOptions.simulate) << shown;
    // The row that gives -40 and then a second --threshold with no value shows why this matters:
    // the first part was valid, and must still not remain.
    EXPECT_EQ(TheOptions.threshold, -55.0) << shown;
  }
}

}  // namespace

namespace {

TEST(ParseOptionsTest, Band) {
  struct Case {
    std::vector<const char*> args;
    FrequencyBand band;
  };
  // The lower limit depends on the mode: 0-300 is accepted with --offline, while 0-100 without it
  // is among the refused lines below.
  const Case accepted[] = {
      {{}, {800, 10000}},
      {{"--band", "2000-5000"}, {2000, 5000}},
      {{"--band", "100-300"}, {100, 300}},
      {{"--band", "100-20000"}, {100, 20000}},
      {{"--offline", "a.wav", "--band", "0-300"}, {0, 300}},  // refused once the file's rate is known
      {{"--band", "1000-3000", "--band", "800-2000"}, {800, 2000}},  // the later one wins
  };
  for (const Case& c : accepted) {
    const Options o = Parse(c.args);
    // The last argument is the band that should win, so it makes the label. The first row has no
    // arguments, and indexing it would read outside the vector.
    const std::string what = c.args.size() > 1 ? c.args[c.args.size() - 1] : "(none)";
    EXPECT_EQ(o.band.low, c.band.low) << what;
    EXPECT_EQ(o.band.high, c.band.high) << what;
  }
  // What is no band is a wrong command line, as any other wrong value.
  const std::vector<std::vector<const char*>> refused = {
      {"--band", "5000-2000"},  // upside down
      {"--band", "1000-1000"},
      {"--band", "1k-2k"},
      {"--band", "800-2000x"},  // trailing text
      {"--band", "-800-2000"},
      {"--band", "800-99999999999"},
      {"--band", "1000-20001"},  // above hearing
      {"--band", "800"},
      {"--band"},  // last argument
      {"--band", "--simulate"},
      {"--band", "0-100"},  // live, below 100 Hz
      {"--band", "50-1000"},
  };
  // The loop variable is a copy on purpose: the program name is inserted into it, and the table is
  // const.
  for (std::vector<const char*> args : refused) {
    // The label has to be taken before the insertion below, which moves "--band" to index 1 and
    // the value to index 2.
    const std::string what = args.size() > 1 ? args[1] : "(missing)";
    args.insert(args.begin(), "tavrisk");
    std::string problem;
    EXPECT_FALSE(ParseOptions(static_cast<int>(args.size()), args.data(), &problem)) << what;
    // These lines fail for different reasons with different wording, so only the option's name is
    // required in the message.
    EXPECT_NE(problem.find("--band"), std::string::npos) << what << ": " << problem;
  }
}

TEST(BandPresetTest, KeyCyclesThePresetsAndLeavesACustomBandForTheFirst) {
  FrequencyBand band = kFullBand;
  const FrequencyBand expected[] = {{800, 2000}, {2000, 5000}, {5000, 10000}, {800, 10000}};
  // Each result is the input of the next step, so the four entries check the order as well as the
  // values. From the full band the first step gives 800 to 2000, and the fourth gives 800 to
  // 10000.
  for (const FrequencyBand& e : expected) {
    band = NextBandPreset(band);
    EXPECT_EQ(band.low, e.low);
    EXPECT_EQ(band.high, e.high);
  }
  // 1000 to 3000 is not one of the presets, so there is no next one to step to, and the full band
  // is the answer.
  EXPECT_TRUE(NextBandPreset(FrequencyBand{1000, 3000}) == kFullBand);
}

}  // namespace

namespace {

// The camera, its field of view and its latency: what each gives the
// program (library, focal length, history, latency, name), so that a value
// parsed but not passed on fails here too.
TEST(ParseOptionsTest, CameraFieldOfViewAndLatency) {
  struct Case {
    std::vector<const char*> args;
    PictureSourceKind kind;
    int index;
    const char* path;
    double fovDegrees;   // the focal length that results, as a field of view
    double latencyMs;    // for a picture source
    const char* name;    // the camera's name
  };
  // The field of view that follows from the focal length 40000/33, about 1212.12: 400 divided by
  // it is 0.33, and twice the arctangent of that is about 36.5 degrees. Rows without --fov use
  // this same variable, which the exact comparison in the loop depends on.
  const double gbe2Fov = 2.0 * std::atan(400.0 / (40000.0 / 33.0)) * 180.0 / 3.14159265358979;
  // The defaults depend on the kind of camera: a webcam gets 60 degrees and 50 ms, a video file 60
  // degrees and no latency, and --fov or --camera-latency replaces just its own value. "webcam"
  // without a number means index 0, and everything after "video:" is the path, blanks included.
  const Case cases[] = {
      {{}, PictureSourceKind::kGbe2, 0, "", gbe2Fov, 0.0, "GbE-2"},
      {{"--camera", "gbe2"}, PictureSourceKind::kGbe2, 0, "", gbe2Fov, 0.0, "GbE-2"},
      {{"--fov", "50"}, PictureSourceKind::kGbe2, 0, "", 50.0, 0.0, "GbE-2"},
      {{"--camera", "webcam"}, PictureSourceKind::kWebcam, 0, "", 60.0, 50.0, "webcam 0"},
      {{"--camera", "webcam:2", "--fov", "78.5"}, PictureSourceKind::kWebcam, 2, "", 78.5, 50.0, "webcam 2"},
      {{"--camera", "webcam:1", "--camera-latency", "120"}, PictureSourceKind::kWebcam, 1, "", 60.0, 120.0,
       "webcam 1"},
      {{"--camera", "video:clips/a b.mp4"}, PictureSourceKind::kVideoFile, 0, "clips/a b.mp4", 60.0, 0.0,
       "video file"},
      {{"--camera", "video:x.avi", "--camera-latency", "30", "--fov", "1"}, PictureSourceKind::kVideoFile, 0,
       "x.avi", 1.0, 30.0, "video file"},
  };
  for (const Case& c : cases) {
    const Options o = Parse(c.args);
    std::string shown;
    for (const char* a : c.args) shown += std::string("[") + a + "] ";
    EXPECT_EQ(o.camera.kind, c.kind) << shown;
    EXPECT_EQ(o.camera.index, c.index) << shown;
    EXPECT_EQ(o.camera.path, c.path) << shown;
    // The angle has been turned into a focal length and back, so rounding is allowed for.
    EXPECT_NEAR(FovOfFocalLength(ChosenFocalLength(o)), c.fovDegrees, 1e-9) << shown;
    // Comparing doubles exactly is sound here, because the rows meant hold a copy of gbe2Fov
    // itself. It picks the two rows with no --fov; the one with 50 degrees is skipped.
    if (c.kind == PictureSourceKind::kGbe2 && c.fovDegrees == gbe2Fov) {
      EXPECT_EQ(ChosenFocalLength(o), kFocalLengthPixels) << shown;  // exactly today's grid
    }
    // A new camera for each row, so that a name, latency or history PrepareCamera failed to set
    // could not be left over from the row before.
    Camera camera(NoCameraPucLibrary());
    PrepareCamera(camera, o);
    EXPECT_EQ(camera.name, c.name) << shown;
    EXPECT_NEAR(camera.latencySeconds * 1000.0, c.latencyMs, 1e-9) << shown;
    EXPECT_EQ(camera.historyFrames,
              c.kind == PictureSourceKind::kGbe2 ? kCameraHistoryFrames : kPictureSourceHistoryFrames)
        << shown;
  }
  // --simulate keeps the virtual camera unless --camera names another.
  EXPECT_EQ(&ChosenCameraLibrary(Parse({"--simulate"})), &ChosenPucLibrary(true));
  // The libraries are compared by address, so this asks which object was chosen and not whether
  // two look alike. A camera named on the command line wins over --simulate.
  EXPECT_NE(&ChosenCameraLibrary(Parse({"--simulate", "--camera", "video:a.mp4"})), &ChosenPucLibrary(true));
  EXPECT_EQ(&ChosenCameraLibrary(Parse({"--camera", "gbe2"})), &PlatformPucLibrary());

  // The number after "webcam:" may go from 0 to 99, so 100 is the first one refused, and a sign or
  // trailing text is refused as well. Names are case-sensitive, hence GBE2.
  const std::vector<std::pair<std::vector<const char*>, const char*>> refused = {
      {{"--camera", "usb"}, "--camera needs gbe2, webcam, webcam:N (N from 0 to 99) or video:PATH, not \"usb\""},
      {{"--camera", "webcam:"}, "--camera needs"},
      {{"--camera", "webcam:-1"}, "--camera needs"},
      {{"--camera", "webcam:100"}, "--camera needs"},
      {{"--camera", "webcam:1x"}, "--camera needs"},
      {{"--camera", "video:"}, "--camera needs"},
      {{"--camera", "GBE2"}, "--camera needs"},
      {{"--camera"}, "--camera needs a value"},
      {{"--fov", "0"}, "--fov must be between 1 and 170 degrees, not 0"},
      {{"--fov", "180"}, "--fov must be between 1 and 170 degrees"},
      {{"--fov", "wide"}, "--fov needs a finite number, not \"wide\""},
      {{"--camera-latency", "-5"}, "--camera-latency must be between 0 and 10000 ms, not -5"},
      {{"--camera-latency", "nan"}, "--camera-latency needs a finite number"},
      {{"--camera-latency", "--simulate"}, "--camera-latency needs a value, not the option --simulate"},
  };
  for (const auto& r : refused) {
    std::vector<const char*> args = r.first;
    args.insert(args.begin(), "tavrisk");
    std::string problem;
    EXPECT_FALSE(ParseOptions(static_cast<int>(args.size()), args.data(), &problem)) << r.second;
    EXPECT_NE(problem.find(r.second), std::string::npos) << "gave: " << problem;
  }
}

}  // namespace

namespace {

// A command line that is refused with its problem, leaving the defaults.
struct Refused {
  std::vector<const char*> args;
  const char* problem;  // part of the message
};

// Runs a table of refused lines for the tests below. The rows leave out the program name, which is
// added here.
void ExpectRefused(const std::vector<Refused>& cases) {
  for (const Refused& c : cases) {
    std::vector<const char*> args = c.args;
    args.insert(args.begin(), "tavrisk");
    std::string problem;
    EXPECT_FALSE(ParseOptions(static_cast<int>(args.size()), args.data(), &problem)) << c.problem;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << "gave: " << problem;
    // The method is a pointer into the kMapMethods table, whose first entry is the default, so
    // this compares addresses and not names.
    EXPECT_EQ(TheOptions.method, &kMapMethods[0]);
    EXPECT_FALSE(TheOptions.replayMapPerFrame);
  }
}

TEST(ParseOptionsTest, MapMethod) {
  Options o = Parse({});
  EXPECT_EQ(o.method, &kMapMethods[0]);
  // One check for four flags: when it fails, the report does not tell which of them was set.
  EXPECT_FALSE(o.methodGiven || o.averageGiven || o.exponentGiven || o.mapData);
  o = Parse({"--method", "functional", "--average", "1.5", "--exponent", "8"});
  EXPECT_STREQ(o.method->name, "functional");
  EXPECT_TRUE(o.methodGiven && o.averageGiven && o.exponentGiven);
  EXPECT_EQ(o.averageSeconds, 1.5);
  EXPECT_EQ(o.exponent, 8);
  // 0.02 seconds and exponent 64 are limits that are themselves allowed; 0.01 and 65 are refused
  // below.
  o = Parse({"--offline", "a.wav", "--map-data", "--method", "steady", "--average", "0.02", "--exponent", "64"});
  EXPECT_TRUE(o.mapData);
  EXPECT_STREQ(o.method->name, "steady");

  // Some of these are well formed but lack the option they depend on: --map-data, --raw and --out
  // need --offline, and --picture also needs --video.
  const std::vector<Refused> refused = {
      {{"--method", "beamforming"}, "--method needs one of srp-phat, steady, functional, not \"beamforming\""},
      {{"--method", "Steady"}, "--method needs one of"},
      {{"--method"}, "--method needs a value"},
      {{"--average", "0"}, "--average must be between 0.02 and 60 seconds, not 0"},
      {{"--average", "0.01"}, "--average must be between"},
      {{"--average", "61"}, "--average must be between"},
      {{"--average", "nan"}, "--average needs a finite number"},
      {{"--exponent", "0"}, "--exponent must be a whole number from 1 to 64, not 0"},
      {{"--exponent", "65"}, "--exponent must be a whole number"},
      {{"--exponent", "2.5"}, "--exponent must be a whole number"},
      {{"--exponent", "x"}, "--exponent needs a finite number"},
      {{"--map-data"}, "--map-data goes with --offline"},
      {{"--raw"}, "--raw goes with --offline"},
      {{"--out", "results"}, "--out goes with --offline"},
      {{"--offline", "a.wav", "--out", ""}, "--out needs a folder name"},
      {{"--offline", "a.wav", "--out"}, "--out needs a value"},
      {{"--picture", "p.png"}, "--picture goes with --offline FILE --video"},
      {{"--video"}, "--video needs exactly one --offline file"},
  };
  ExpectRefused(refused);
}

}  // namespace

namespace {

TEST(ParseOptionsTest, ReplayMapsWindowAndHop) {
  Options o = Parse({});
  EXPECT_FALSE(o.replayMapPerFrame);
  EXPECT_EQ(o.replayWindow, 512);
  EXPECT_EQ(o.hop, 1024);
  o = Parse({"--replay-maps", "frame", "--replay-window", "2048"});
  EXPECT_TRUE(o.replayMapPerFrame);
  EXPECT_EQ(o.replayWindow, 2048);
  EXPECT_TRUE(o.replayWindowGiven);
  // The later value wins even when it is the default, so "one" has to switch the setting back off.
  o = Parse({"--replay-maps", "frame", "--replay-maps", "one"});
  EXPECT_FALSE(o.replayMapPerFrame);
  // 256 is the smallest window allowed and 2048, used above, the largest. The hop has no such
  // lower limit and may be as short as 1 frame.
  o = Parse({"--offline", "a.wav", "--video", "--hop", "48", "--replay-window", "256"});
  EXPECT_EQ(o.hop, 48);
  EXPECT_EQ(o.replayWindow, 256);

  // 255 and 2049 lie one frame outside the window's range. The hop of 48 that was accepted above
  // is refused here because no video is asked for.
  const std::vector<Refused> refused = {
      {{"--replay-maps", "all"}, "--replay-maps needs one or frame, not \"all\""},
      {{"--replay-maps"}, "--replay-maps needs a value"},
      {{"--replay-window", "255"}, "--replay-window must be a whole number of frames from 256 to 2048, not 255"},
      {{"--replay-window", "2049"}, "--replay-window must be"},
      {{"--replay-window", "512.5"}, "--replay-window must be"},
      {{"--hop", "48"}, "--hop goes with --offline FILE --video"},
      {{"--offline", "a.wav", "--video", "--hop", "0"}, "--hop must be a whole number of frames from 1 to 2048, not 0"},
      {{"--offline", "a.wav", "--video", "--hop", "4096"}, "--hop must be"},
      {{"--offline", "a.wav", "--video", "--hop", "x"}, "--hop needs a finite number"},
  };
  ExpectRefused(refused);
}

}  // namespace

namespace {

// The offline dB display takes the ranges key D steps through live.
TEST(ParseOptionsTest, DbRange) {
  // 0 stands for a range that was not given. It cannot be typed, since "--db-range 0" is refused
  // below.
  EXPECT_EQ(Parse({}).mapRangeDb, 0);
  for (int range : {3, 6, 10, 20}) {
    // The string made by to_string lives until the end of this statement, which is long enough for
    // Parse to read it. Storing the c_str() pointer in a variable first would leave it dangling.
    const Options o = Parse({"--offline", "a.wav", "--db-range", std::to_string(range).c_str()});
    EXPECT_EQ(o.mapRangeDb, range);
  }
  // The value is compared as a number, so 10.0 counts as 10.
  EXPECT_EQ(Parse({"--offline", "a.wav", "--video", "--db-range", "10.0"}).mapRangeDb, 10);
  // The first --db-range comes before --offline and is still accepted, so whether the two go
  // together cannot be judged until the whole line is read. The later 20 replaces the 3.
  EXPECT_EQ(Parse({"--db-range", "3", "--offline", "a", "b", "--db-range", "20"}).mapRangeDb, 20);

  // The message quotes the text as typed, because a number outside the four choices and a word
  // such as "ten" are refused in the same way.
  const std::vector<Refused> refused = {
      {{"--db-range", "10"}, "--db-range goes with --offline"},
      {{"--offline", "a.wav", "--db-range", "5"}, "--db-range must be 3, 6, 10 or 20 dB, not \"5\""},
      {{"--offline", "a.wav", "--db-range", "0"}, "--db-range must be 3, 6, 10 or 20 dB, not \"0\""},
      {{"--offline", "a.wav", "--db-range", "-10"}, "--db-range must be"},
      {{"--offline", "a.wav", "--db-range", "ten"}, "--db-range must be"},
      {{"--offline", "a.wav", "--db-range"}, "--db-range needs a value"},
  };
  ExpectRefused(refused);
}

}  // namespace
