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
  EXPECT_FALSE(o.demoKnock);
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
  EXPECT_FALSE(o.demoKnock);
  o = Parse({"--demo-knock"});
  EXPECT_TRUE(o.demoKnock);
  EXPECT_FALSE(o.autoSaveTest);
  // A flag taken as another option's value is not set.
  o = Parse({"--threshold", "--fullscreen"});
  EXPECT_FALSE(o.fullscreen);
  // Parsing again starts from the defaults.
  o = Parse({});
  EXPECT_FALSE(o.fullscreen);
}

}  // namespace
