/*
 * Checks WriteWav by reading its files back, byte by byte through the small decoders here and once
 * through soxi. The expected file is mono 16-bit PCM behind a 44-byte header, with the samples
 * scaled so that the loudest reaches 29490. Failures must come back as false, and an existing file
 * must be replaced whole.
 */
#include "export/wav_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "support/program_run.h"

namespace {

// Little-endian read. The casts to unsigned char matter: a negative char would be sign-extended
// and set all the higher bits. The caller makes sure that four bytes exist at this offset.
std::uint32_t U32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

int U16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}

std::vector<int> Samples(const std::string& b) {
  std::vector<int> out;
  // Samples start after the 44-byte header. The cast restores the sign: -14745 is stored as 50791,
  // which U16 returns as a positive number.
  for (std::size_t i = 44; i + 1 < b.size(); i += 2) out.push_back(static_cast<std::int16_t>(U16(b, i)));
  return out;
}


// A full disk: /dev/full fails every write with ENOSPC, as a full disk does;
// the writer must not report that as written.
TEST(WriteWavTest, AFailedWriteIsReported) {
  const std::vector<float> samples(48000, 0.25f);
  // Cleared first, so that ENOSPC below can only come from this call.
  errno = 0;
  EXPECT_FALSE(WriteWav("/dev/full", samples, 48000));
  EXPECT_EQ(errno, ENOSPC);
}

TEST(WriteWavTest, HeaderAndSamples) {
  struct Case {
    std::vector<float> in;
    std::vector<int> out;
  };
  // The peak sets the scale: with 0.5 as 29490, -0.25 becomes -14745. Quiet input is raised (1e-3
  // also reaches 29490), input beyond 1.0 is lowered, and all zeros, which have no peak to divide
  // by, stay zeros.
  const Case cases[] = {
      {{}, {}},
      {{0.0f, 0.0f, 0.0f}, {0, 0, 0}},
      {{0.5f, -0.25f, 0.0f}, {29490, -14745, 0}},
      {{0.0f, 0.0f, -2.0f, 0.0f}, {0, 0, -29490, 0}},
      {{1e-3f, -1e-3f, 5e-4f}, {29490, -29490, 14745}},
  };
  const std::string folder = MakeTempFolder("wav");
  for (const Case& c : cases) {
    const std::string path = folder + "/a.wav";
    ASSERT_TRUE(WriteWav(path, c.in, 48000));
    const std::string b = ReadWholeFile(path);
    ASSERT_EQ(b.size(), 44 + 2 * c.in.size());
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus two bytes per sample.
    EXPECT_EQ(U32(b, 4), 36 + 2 * c.in.size());
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(U32(b, 16), 16u);
    EXPECT_EQ(U16(b, 20), 1);
    EXPECT_EQ(U16(b, 22), 1);
    EXPECT_EQ(U32(b, 24), 48000u);
    // Bytes per second: 48000 samples of 2 bytes on one channel.
    EXPECT_EQ(U32(b, 28), 96000u);
    EXPECT_EQ(U16(b, 32), 2);
    EXPECT_EQ(U16(b, 34), 16);
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(U32(b, 40), 2 * c.in.size());
    EXPECT_EQ(Samples(b), c.out);
  }
}

TEST(WriteWavTest, ReplacesAnExistingFile) {
  const std::string path = MakeTempFolder("wav") + "/b.wav";
  ASSERT_TRUE(WriteWav(path, std::vector<float>(1000, 0.1f), 48000));
  ASSERT_TRUE(WriteWav(path, {0.3f, -0.3f}, 48000));
  // 44 bytes of header and two samples of 2 bytes; anything left of the first file's 2044 bytes
  // would show here.
  EXPECT_EQ(ReadWholeFile(path).size(), 48u);
}

TEST(WriteWavTest, UnwritablePathGivesFalse) {
  const std::string path = MakeTempFolder("wav") + "/no/such/folder/c.wav";
  EXPECT_FALSE(WriteWav(path, {0.1f}, 48000));
  EXPECT_EQ(ReadWholeFile(path), "");
}

TEST(WriteWavTest, NotANumberWritesSilence) {
  const std::string path = MakeTempFolder("wav") + "/d.wav";
  ASSERT_TRUE(WriteWav(path, {0.5f, std::nanf(""), -0.5f}, 48000));
  // The NaN becomes 0 and must not disturb the search for the peak: its neighbours still reach
  // full scale.
  EXPECT_EQ(Samples(ReadWholeFile(path)), (std::vector<int>{29490, 0, -29490}));
}

// What a real audio tool makes of the file.
TEST(WriteWavTest, SoxReadsRateChannelsBitsAndLength) {
  struct Case {
    int rate;
    std::size_t count;
  };
  for (Case c : {Case{48000, 48000}, Case{44100, 12345}, Case{8000, 0}}) {
    const std::string path = MakeTempFolder("wav") + "/e.wav";
    std::vector<float> s(c.count);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(std::sin(0.01 * i));
    ASSERT_TRUE(WriteWav(path, s, c.rate));
    std::string info;
    // Each flag prints one value on its own line, so the flag order fixes the expected text. With
    // stderr merged in, a warning from soxi fails the test too.
    for (const char* flag : {"-r", "-c", "-b", "-s"}) info += Shell(std::string("soxi ") + flag + " '" + path + "' 2>&1");
    EXPECT_EQ(info, std::to_string(c.rate) + "\n1\n16\n" + std::to_string(c.count) + "\n") << info;
  }
}

}  // namespace
