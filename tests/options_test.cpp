#include "app/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

Options Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "tavrisk");
  ParseOptions(static_cast<int>(args.size()), args.data());
  return TheOptions;
}

TEST(ParseOptionsTest, Defaults) {
  Options o = Parse({});
  EXPECT_FALSE(o.fullscreen);
  EXPECT_EQ(o.shutter, 1000u);
  EXPECT_EQ(o.threshold, -55.0);
  EXPECT_EQ(o.runSeconds, 0.0);
  EXPECT_FALSE(o.autoSaveTest);
  EXPECT_TRUE(o.offlinePath.empty());
  EXPECT_EQ(o.pictureGain, 1.5);
  EXPECT_FALSE(o.simulate);
}

TEST(ParseOptionsTest, Values) {
  struct Case {
    std::vector<const char*> args;
    std::uint32_t shutter;
    double threshold;
    double runSeconds;
    const char* offline;
  };
  const Case cases[] = {
      {{"--shutter", "500.9"}, 500, -55.0, 0.0, ""},
      {{"--shutter", "abc"}, 0, -55.0, 0.0, ""},
      {{"--shutter", "2000x"}, 2000, -55.0, 0.0, ""},  // trailing text is ignored
      {{"--shutter", "-1"}, 0xFFFFFFFFu, -55.0, 0.0, ""},  // passed on unchecked
      {{"--shutter", "4294967297"}, 1, -55.0, 0.0, ""},    // the low 32 bits
      {{"--shutter", "1e30"}, 0, -55.0, 0.0, ""},          // no 64-bit integer holds it
      {{"--shutter", "500", "--shutter"}, 1000, -55.0, 0.0, ""},
      {{"--threshold", "-40", "--threshold"}, 1000, -55.0, 0.0, ""},
      {{"--threshold", "-40", "--threshold", "-30"}, 1000, -30.0, 0.0, ""},
      {{"--threshold", "--fullscreen"}, 1000, 0.0, 0.0, ""},
      {{"--run-seconds", "12.5"}, 1000, -55.0, 12.5, ""},
      {{"--run-seconds", "-3"}, 1000, -55.0, -3.0, ""},
      {{"--run-seconds"}, 1000, -55.0, 0.0, ""},
      {{"--offline", "a.raw"}, 1000, -55.0, 0.0, "a.raw"},
      {{"--offline"}, 1000, -55.0, 0.0, ""},
      {{"--offline", "--threshold"}, 1000, -55.0, 0.0, "--threshold"},
      {{"--Threshold", "-10", "extra", "--threshold=5"}, 1000, -55.0, 0.0, ""},
  };
  for (const Case& c : cases) {
    Options o = Parse(c.args);
    std::string args;
    for (const char* a : c.args) args += std::string(a) + " ";
    EXPECT_EQ(o.shutter, c.shutter) << args;
    EXPECT_EQ(o.threshold, c.threshold) << args;
    EXPECT_EQ(o.runSeconds, c.runSeconds) << args;
    EXPECT_EQ(o.offlinePath, c.offline) << args;
  }
}

TEST(ParseOptionsTest, Flags) {
  Options o = Parse({"--fullscreen", "--auto-save-test", "--simulate"});
  EXPECT_TRUE(o.fullscreen);
  EXPECT_TRUE(o.autoSaveTest);
  EXPECT_TRUE(o.simulate);
  // A flag taken as another option's value is not set.
  o = Parse({"--threshold", "--fullscreen"});
  EXPECT_FALSE(o.fullscreen);
  // Parsing again starts from the defaults.
  o = Parse({});
  EXPECT_FALSE(o.fullscreen);
}

}  // namespace

namespace {

TEST(ParseOptionsTest, Band) {
  struct Case {
    std::vector<const char*> args;
    FrequencyBand band;
    const char* rejected;
  };
  const Case cases[] = {
      {{}, {800, 10000}, ""},
      {{"--band", "2000-5000"}, {2000, 5000}, ""},
      {{"--band", "0-300"}, {0, 300}, ""},
      {{"--band", "5000-2000"}, {800, 10000}, "5000-2000"},  // upside down
      {{"--band", "1000-1000"}, {800, 10000}, "1000-1000"},
      {{"--band", "1k-2k"}, {800, 10000}, "1k-2k"},
      {{"--band", "800-2000x"}, {800, 10000}, "800-2000x"},   // trailing text
      {{"--band", "-800-2000"}, {800, 10000}, "-800-2000"},
      {{"--band", "800-99999999999"}, {800, 10000}, "800-99999999999"},
      {{"--band", "0-20000"}, {0, 20000}, ""},
      {{"--band", "1000-20001"}, {800, 10000}, "1000-20001"},  // above hearing
      {{"--band", "800"}, {800, 10000}, "800"},
      {{"--band"}, {800, 10000}, ""},  // last argument: the default
      {{"--band", "800-2000", "--band"}, {800, 10000}, ""},
      {{"--band", "x", "--band", "800-2000"}, {800, 2000}, ""},  // the later one wins
  };
  for (const Case& c : cases) {
    const Options o = Parse(c.args);
    const std::string what = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(o.band.low, c.band.low) << what;
    EXPECT_EQ(o.band.high, c.band.high) << what;
    EXPECT_EQ(o.rejectedBand, c.rejected) << what;
  }
}

TEST(BandPresetTest, KeyCyclesThePresetsAndLeavesACustomBandForTheFirst) {
  FrequencyBand band = kFullBand;
  const FrequencyBand expected[] = {{800, 2000}, {2000, 5000}, {5000, 10000}, {800, 10000}};
  for (const FrequencyBand& e : expected) {
    band = NextBandPreset(band);
    EXPECT_EQ(band.low, e.low);
    EXPECT_EQ(band.high, e.high);
  }
  EXPECT_TRUE(NextBandPreset(FrequencyBand{1000, 3000}) == kFullBand);
}

}  // namespace
