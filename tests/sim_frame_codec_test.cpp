// The virtual camera's transfer format: block truncation coding of 4 x 4
// blocks, decoded on several threads.
#include "sim/frame_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/scene.h"
#include "support/codec_bound.h"

namespace {

constexpr int kW = 800;
constexpr int kH = 600;

using Picture = std::vector<std::uint8_t>;

struct Sample {
  std::string name;
  Picture pixels;
  bool twoValued;  // every block holds at most two values
};

std::vector<Sample> Samples() {
  std::vector<Sample> samples;
  const SceneTruth t = SceneLayout();
  Picture scene(kW * kH);
  RenderScenePicture(t, std::llround(t.firstKnock * 1000), scene.data(), kW);
  samples.push_back({"scene at a knock", scene, false});
  RenderScenePicture(t, 1234, scene.data(), kW);
  samples.push_back({"scene at rest", scene, false});

  Picture noise(kW * kH);
  std::uint32_t state = 12345;
  for (auto& p : noise) {
    state = state * 1664525u + 1013904223u;
    p = static_cast<std::uint8_t>(state >> 24);
  }
  samples.push_back({"noise", noise, false});

  Picture ramp(kW * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) ramp[y * kW + x] = static_cast<std::uint8_t>((x + 3 * y) & 0xFF);
  }
  samples.push_back({"steep ramp", ramp, false});

  Picture checker(kW * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) checker[y * kW + x] = ((x / 3 + y / 5) & 1) ? 201 : 7;
  }
  samples.push_back({"two-valued pattern", checker, true});
  samples.push_back({"black", Picture(kW * kH, 0), true});
  samples.push_back({"white", Picture(kW * kH, 255), true});
  return samples;
}

Picture Encode(const Picture& pixels) {
  Picture code(FrameCodeBytes(kW, kH));
  EncodeFrame(pixels.data(), kW, kW, kH, code.data());
  return code;
}

TEST(FrameCodecTest, CodeIsAQuarterOfTheRawPicture) {
  EXPECT_EQ(FrameCodeBytes(800, 600), 120000u);
  EXPECT_EQ(FrameCodeBytes(4, 4), 4u);
}

TEST(FrameCodecTest, DecodedPicturesStayWithinTheStatedError) {
  for (const Sample& s : Samples()) {
    const Picture code = Encode(s.pixels);
    Picture decoded(kW * kH, 0x5A);
    ASSERT_EQ(DecodeFrame(decoded.data(), kW, kW, kH, code.data(), 1), 0) << s.name;
    const CodecComparison c = CompareWithCodecBound(s.pixels.data(), kW, decoded.data(), kW, kW, kH);
    EXPECT_EQ(c.pixelsOutsideRange, 0) << s.name;
    EXPECT_EQ(c.twoValueBlocksWrong, 0) << s.name;
    if (s.twoValued) {
      EXPECT_EQ(decoded, s.pixels) << s.name;
    }
  }
}

TEST(FrameCodecTest, ScenePicturesDecodeNearlyExactly) {
  // The scene is drawn in flat shades and gentle gradients: almost every
  // block holds at most two values.
  const SceneTruth t = SceneLayout();
  Picture pixels(kW * kH), decoded(kW * kH);
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{2500}, std::int64_t{2517}}) {
    RenderScenePicture(t, n, pixels.data(), kW);
    ASSERT_EQ(DecodeFrame(decoded.data(), kW, kW, kH, Encode(pixels).data(), 4), 0);
    const CodecComparison c = CompareWithCodecBound(pixels.data(), kW, decoded.data(), kW, kW, kH);
    EXPECT_GT(c.twoValueBlocks, 29000) << n;  // of 30,000
    EXPECT_LT(c.meanAbsError, 0.05) << n;
  }
}

TEST(FrameCodecTest, EveryThreadCountGivesTheSamePicture) {
  const Sample s = Samples()[2];  // noise: every block differs
  const Picture code = Encode(s.pixels);
  Picture one(kW * kH);
  ASSERT_EQ(DecodeFrame(one.data(), kW, kW, kH, code.data(), 1), 0);
  for (int threads : {0, 2, 3, 4, 7, 16, 200}) {
    Picture many(kW * kH, 0xEE);
    ASSERT_EQ(DecodeFrame(many.data(), kW, kW, kH, code.data(), threads), 0) << threads;
    EXPECT_EQ(many, one) << threads << " threads";
  }
}

TEST(FrameCodecTest, RowsGoLineBytesApartAndThePaddingIsLeftAlone) {
  const Sample s = Samples()[0];
  const Picture code = Encode(s.pixels);
  Picture plain(kW * kH);
  ASSERT_EQ(DecodeFrame(plain.data(), kW, kW, kH, code.data(), 2), 0);
  const std::size_t pitch = 812;
  Picture padded(pitch * kH, 0xAB);
  ASSERT_EQ(DecodeFrame(padded.data(), pitch, kW, kH, code.data(), 4), 0);
  for (int y = 0; y < kH; ++y) {
    ASSERT_EQ(std::memcmp(padded.data() + y * pitch, plain.data() + y * kW, kW), 0) << "row " << y;
    for (std::size_t x = kW; x < pitch; ++x) ASSERT_EQ(padded[y * pitch + x], 0xAB) << "row " << y;
  }
}

TEST(FrameCodecTest, RefusesBadArgumentsWithoutWriting) {
  const Picture code = Encode(Samples()[0].pixels);
  Picture out(kW * kH, 0x11);
  struct Case {
    const char* name;
    std::uint8_t* pixels;
    std::size_t lineBytes;
    int width;
    int height;
    const std::uint8_t* code;
  };
  const Case cases[] = {
      {"null pixels", nullptr, kW, kW, kH, code.data()},
      {"null code", out.data(), kW, kW, kH, nullptr},
      {"width not a multiple of 4", out.data(), kW, 798, kH, code.data()},
      {"height not a multiple of 4", out.data(), kW, kW, 598, code.data()},
      {"zero height", out.data(), kW, kW, 0, code.data()},
      {"rows shorter than the width", out.data(), kW - 4, kW, kH, code.data()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeFrame(c.pixels, c.lineBytes, c.width, c.height, c.code, 4), -1) << c.name;
    EXPECT_EQ(out, Picture(kW * kH, 0x11)) << c.name;
  }
}

TEST(FrameCodecTest, FormatBlockNamesTheFormatAndSize) {
  std::uint8_t block[kFormatBlockBytes];
  WriteFrameFormat(800, 600, block);
  std::uint32_t w = 0, h = 0;
  ASSERT_TRUE(ReadFrameFormat(block, &w, &h));
  EXPECT_EQ(w, 800u);
  EXPECT_EQ(h, 600u);

  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  };
  const Case spoiled[] = {
      {"another format's name", 0, 'X'},
      {"another version", 16, 9},
      {"width that disagrees with the size", 20, 0x24},
      {"size that disagrees", 28, 0},
  };
  for (const Case& c : spoiled) {
    std::uint8_t copy[kFormatBlockBytes];
    std::memcpy(copy, block, sizeof copy);
    copy[c.offset] = c.value;
    w = h = 7;
    EXPECT_FALSE(ReadFrameFormat(copy, &w, &h)) << c.name;
    EXPECT_EQ(w, 7u) << c.name;
  }
  const std::uint8_t zeros[kFormatBlockBytes] = {};
  EXPECT_FALSE(ReadFrameFormat(zeros, &w, &h));
}

}  // namespace
