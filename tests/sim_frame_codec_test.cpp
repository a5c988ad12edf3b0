// The virtual camera's transfer format: block truncation coding of 4 x 4
// blocks with runs of flat blocks packed, decoded on several threads.
#include "sim/frame_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/scene.h"
#include "support/codec_bound.h"

namespace {

constexpr int kW = 800;
constexpr int kH = 600;
// Enough for any 800 x 600 picture: the row table and 802 bytes a row.
constexpr std::size_t kRoomy = 600 + 150 * 802;

using Bytes = std::vector<std::uint8_t>;

// A test picture of kW x kH pixels. The name labels failures, and twoValued makes the error test
// demand an exact copy instead of a bounded error.
struct Sample {
  std::string name;
  Bytes pixels;
  bool twoValued;  // every block holds at most two values
};

// Tests pick pictures out of this list by position: [0] is the scene at a knock and [2] is the
// noise. A new sample therefore belongs at the end.
std::vector<Sample> Samples() {
  std::vector<Sample> samples;
  const SceneTruth t = SceneLayout();
  Bytes scene(kW * kH);
  // The scene runs at 1,000 frames a second, so a time in seconds times 1000 is the frame number.
  RenderScenePicture(t, std::llround(t.firstKnock * 1000), scene.data(), kW);
  samples.push_back({"scene at a knock", scene, false});
  RenderScenePicture(t, 1234, scene.data(), kW);
  samples.push_back({"scene at rest", scene, false});

  Bytes noise(kW * kH);
  // The fixed seed gives the same noise on every run. The state wraps modulo 2^32, and the pixel
  // takes the top byte because the low bits of such a generator repeat after short periods.
  std::uint32_t state = 12345;
  for (auto& p : noise) {
    state = state * 1664525u + 1013904223u;
    p = static_cast<std::uint8_t>(state >> 24);
  }
  samples.push_back({"noise", noise, false});

  Bytes ramp(kW * kH);
  for (int y = 0; y < kH; ++y) {
    // Within a 4 x 4 block x + 3y spans 0 to 12, which is 13 different values, far more than the
    // two a block can keep. Where the sum passes 255 a block holds both ends of the range: at y =
    // 0 and 1, x = 252 to 255 gives 252..255 and then 255, 0, 1, 2.
    for (int x = 0; x < kW; ++x) ramp[y * kW + x] = static_cast<std::uint8_t>((x + 3 * y) & 0xFF);
  }
  samples.push_back({"steep ramp", ramp, false});

  // Flat and two-level blocks mixed, and runs longer than one item holds.
  Bytes pattern(kW * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // Block rows 0, 3, 6 and so on are striped. The stripes are 3 pixels wide, so a block 4 wide
      // crosses an edge and holds both 7 and 201. The other rows are flat and step up by one at x
      // = 600, a block edge: a run of 150 equal blocks, more than the 128 of one item, and then
      // 50.
      const bool stripes = (y / 4) % 3 == 0;
      pattern[y * kW + x] = stripes ? (((x / 3 + y / 5) & 1) ? 201 : 7) : static_cast<std::uint8_t>(y / 4 + (x >= 600));
    }
  }
  samples.push_back({"two-valued pattern", pattern, true});
  samples.push_back({"black", Bytes(kW * kH, 0), true});
  samples.push_back({"white", Bytes(kW * kH, 255), true});
  return samples;
}

// Returns the code cut to its true length, so that code.size() can serve as the capacity given to
// the decoder. The check is an EXPECT because ASSERT cannot be used in a function that returns a
// value; a refused picture gives empty code.
Bytes Encode(const Bytes& pixels) {
  Bytes code(kRoomy);
  const std::size_t n = EncodeFrame(pixels.data(), kW, kW, kH, code.data(), code.size());
  EXPECT_GT(n, 0u);
  code.resize(n);
  return code;
}

TEST(FrameCodecTest, DecodedPicturesStayWithinTheStatedError) {
  for (const Sample& s : Samples()) {
    const Bytes code = Encode(s.pixels);
    // Filled with a value other than 0, so that pixels the decoder skips do not pass for decoded
    // black.
    Bytes decoded(kW * kH, 0x5A);
    ASSERT_EQ(DecodeFrame(decoded.data(), kW, kW, kH, code.data(), code.size(), 1), 0) << s.name;
    const CodecComparison c = CompareWithCodecBound(s.pixels.data(), kW, decoded.data(), kW, kW, kH);
    EXPECT_EQ(c.pixelsOutsideRange, 0) << s.name;
    EXPECT_EQ(c.twoValueBlocksWrong, 0) << s.name;
    if (s.twoValued) {
      EXPECT_EQ(decoded, s.pixels) << s.name;
    }
  }
}

TEST(FrameCodecTest, FlatBlocksPackAndTheWorstCaseIsBounded) {
  struct Case {
    const char* name;
    Bytes pixels;
    // The exact code length expected. It also sets the capacity of the second call, which gets one
    // byte less and has to return 0.
    std::size_t bytes;
  };
  const std::vector<Sample> samples = Samples();
  const Case cases[] = {
      // 150 rows of two items of flat blocks (128 + 72), 2 bytes each.
      {"black", Bytes(kW * kH, 0), 600 + 150 * 4},
      // No flat block: two items of 128 + 72 two-level blocks a row.
      {"noise", samples[2].pixels, kRoomy},
  };
  for (const Case& c : cases) {
    Bytes code(kRoomy);
    EXPECT_EQ(EncodeFrame(c.pixels.data(), kW, kW, kH, code.data(), code.size()), c.bytes) << c.name;
    // One byte less room: the encoder refuses rather than overrun.
    EXPECT_EQ(EncodeFrame(c.pixels.data(), kW, kW, kH, code.data(), c.bytes - 1), 0u) << c.name;
  }
}

TEST(FrameCodecTest, ScenePicturesDecodeNearlyExactlyFromAFewKilobytes) {
  // The scene is drawn in flat shades on the codec's block grid: almost
  // every block is flat or holds two values.
  const SceneTruth t = SceneLayout();
  Bytes pixels(kW * kH), decoded(kW * kH);
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{2500}, std::int64_t{2517}}) {
    RenderScenePicture(t, n, pixels.data(), kW);
    const Bytes code = Encode(pixels);
    // The plain picture takes 480,000 bytes, so this asks for less than a 48th of it.
    EXPECT_LT(code.size(), 10000u) << n;
    ASSERT_EQ(DecodeFrame(decoded.data(), kW, kW, kH, code.data(), code.size(), 4), 0);
    const CodecComparison c = CompareWithCodecBound(pixels.data(), kW, decoded.data(), kW, kW, kH);
    EXPECT_GT(c.twoValueBlocks, 29000) << n;  // of 30,000
    EXPECT_LT(c.meanAbsError, 0.05) << n;
  }
}

TEST(FrameCodecTest, EveryThreadCountGivesTheSamePicture) {
  // 800 x 600 codes are decoded on the calling thread; a large noisy picture
  // (480 kB of code) is shared among up to 4 threads.
  struct Picture {
    std::string name;
    int width, height;
    Bytes pixels;
  };
  std::vector<Picture> pictures;
  for (const Sample& s : Samples()) pictures.push_back({s.name, kW, kH, s.pixels});
  Bytes big(1600 * 1200);
  std::uint32_t state = 99;
  for (auto& p : big) p = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
  pictures.push_back({"1600 x 1200 noise", 1600, 1200, big});
  for (const Picture& p : pictures) {
    // One byte a pixel is ample even for noise: 1600 x 1200 has 300 rows of 400 blocks, at worst 4
    // + 4 + 400 * 4 = 1,608 bytes a row with its table entry, or 482,400 of the 1,920,000 bytes
    // here.
    Bytes code(p.width * p.height);
    const std::size_t n = EncodeFrame(p.pixels.data(), p.width, p.width, p.height, code.data(), code.size());
    ASSERT_GT(n, 0u) << p.name;
    // The picture decoded on one thread is the reference. It starts as zeros and the others as
    // 0xEE, so a block left unwritten at any thread count shows as a difference.
    Bytes one(p.pixels.size());
    ASSERT_EQ(DecodeFrame(one.data(), p.width, p.width, p.height, code.data(), n, 1), 0);
    // 0 and 200 lie outside the useful range: the decoder has to accept them and still give the
    // same picture, not return an error.
    for (int threads : {0, 2, 3, 4, 7, 16, 200}) {
      Bytes many(p.pixels.size(), 0xEE);
      ASSERT_EQ(DecodeFrame(many.data(), p.width, p.width, p.height, code.data(), n, threads), 0) << threads;
      EXPECT_EQ(many, one) << p.name << ", " << threads << " threads";
    }
  }
}

TEST(FrameCodecTest, RowsGoLineBytesApartAndThePaddingIsLeftAlone) {
  const Sample s = Samples()[0];
  const Bytes code = Encode(s.pixels);
  Bytes plain(kW * kH);
  ASSERT_EQ(DecodeFrame(plain.data(), kW, kW, kH, code.data(), code.size(), 2), 0);
  // 12 bytes more than the width. The filler 0xAB in them must survive, also with several threads
  // writing rows.
  const std::size_t pitch = 812;
  Bytes padded(pitch * kH, 0xAB);
  ASSERT_EQ(DecodeFrame(padded.data(), pitch, kW, kH, code.data(), code.size(), 4), 0);
  for (int y = 0; y < kH; ++y) {
    ASSERT_EQ(std::memcmp(padded.data() + y * pitch, plain.data() + y * kW, kW), 0) << "row " << y;
    for (std::size_t x = kW; x < pitch; ++x) ASSERT_EQ(padded[y * pitch + x], 0xAB) << "row " << y;
  }
}

TEST(FrameCodecTest, RefusesBadArgumentsWithoutWriting) {
  const Bytes code = Encode(Samples()[0].pixels);
  Bytes out(kW * kH, 0x11);
  struct Case {
    const char* name;
    std::uint8_t* pixels;
    std::size_t lineBytes;
    int width;
    int height;
    const std::uint8_t* code;
  };
  // One argument is wrong in each case and the rest are valid, so a -1 can be put down to that
  // argument. Damaged code gives -2 instead, as the next test checks.
  const Case cases[] = {
      {"null pixels", nullptr, kW, kW, kH, code.data()},
      {"null code", out.data(), kW, kW, kH, nullptr},
      {"width not a multiple of 4", out.data(), kW, 798, kH, code.data()},
      {"height not a multiple of 4", out.data(), kW, kW, 598, code.data()},
      {"zero height", out.data(), kW, kW, 0, code.data()},
      {"rows shorter than the width", out.data(), kW - 4, kW, kH, code.data()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeFrame(c.pixels, c.lineBytes, c.width, c.height, c.code, code.size(), 4), -1) << c.name;
    EXPECT_EQ(out, Bytes(kW * kH, 0x11)) << c.name;
  }
}

TEST(FrameCodecTest, MalformedCodeIsRefusedWithoutReadingPastTheCapacity) {
  // Each spoiled code lies at the end of an exactly sized buffer, so that
  // AddressSanitizer sees any read past it.
  const Bytes good = Encode(Samples()[0].pixels);
  // Overwrites one row table entry, low byte first. The entry of block row r lies at byte 4 * r
  // and holds the offset where that row's code starts.
  auto put32 = [](Bytes& b, std::size_t at, std::uint32_t v) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    std::memcpy(b.data() + at, bytes, 4);
  };
  struct Case {
    const char* name;
    Bytes code;
  };
  std::vector<Case> cases;
  cases.push_back({"cut short", Bytes(good.begin(), good.end() - 1)});
  // 500 bytes hold 125 of the 150 table entries, so the table itself cannot be read whole.
  cases.push_back({"shorter than the row table", Bytes(good.begin(), good.begin() + 500)});
  Bytes c = good;
  put32(c, 4 * 10, 12);  // row 10 starts inside the table
  cases.push_back({"row inside the table", c});
  c = good;
  put32(c, 4 * 149, static_cast<std::uint32_t>(good.size()));  // the last row starts at the end
  cases.push_back({"row past the end", c});
  c = good;
  // A flat item takes 2 bytes, so the second item's header is at 602. Two items of 128 make 256
  // blocks where a row has 200.
  c[600] = 0x7F;  // row 0's first item: 128 flat blocks, then the rest of the row's items
  c[602] = 0x7F;
  cases.push_back({"row longer than the picture", c});
  for (const Case& k : cases) {
    // An array of exactly the code's size, since a vector may own spare capacity behind its last
    // element that would hide a read too far.
    const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[k.code.size()]);
    std::memcpy(exact.get(), k.code.data(), k.code.size());
    Bytes out(kW * kH);
    EXPECT_EQ(DecodeFrame(out.data(), kW, kW, kH, exact.get(), k.code.size(), 4), -2) << k.name;
  }
}

TEST(FrameCodecTest, FormatBlockNamesTheFormatSizeAndCapacity) {
  std::uint8_t block[kFormatBlockBytes];
  WriteFrameFormat(800, 600, 8192, block);
  std::uint32_t w = 0, h = 0, capacity = 0;
  ASSERT_TRUE(ReadFrameFormat(block, &w, &h, &capacity));
  EXPECT_EQ(w, 800u);
  EXPECT_EQ(h, 600u);
  EXPECT_EQ(capacity, 8192u);

  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  };
  // Each case changes one byte of a valid block. Numbers are stored low byte first: 800 is 0x320,
  // so 0x21 at offset 20 makes the width 801; 8192 is 0x2000, so 0 at offset 29 makes the capacity
  // 0, less than the 600 bytes of the row table.
  const Case spoiled[] = {
      {"another format's name", 0, 'X'},
      {"another version", 16, 9},
      {"width not a multiple of 4", 20, 0x21},
      {"capacity below the row table", 29, 0},
  };
  for (const Case& c : spoiled) {
    std::uint8_t copy[kFormatBlockBytes];
    std::memcpy(copy, block, sizeof copy);
    copy[c.offset] = c.value;
    // A marker that is no valid width, to show that a refused block leaves the caller's width as
    // it was.
    w = h = capacity = 7;
    EXPECT_FALSE(ReadFrameFormat(copy, &w, &h, &capacity)) << c.name;
    EXPECT_EQ(w, 7u) << c.name;
  }
  const std::uint8_t zeros[kFormatBlockBytes] = {};
  EXPECT_FALSE(ReadFrameFormat(zeros, &w, &h, &capacity));
}

}  // namespace
