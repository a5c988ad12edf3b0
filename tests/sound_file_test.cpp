// Sound files cut short by a few bytes or by much more, opened as the offline
// analysis opens them. The files are real: written by libsndfile, and by
// ffmpeg for CAF and RF64, whose chunks lie elsewhere in the file.
#include "offline/sound_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sndfile.h>

#include "support/program_run.h"

namespace {

constexpr int kFrames = 3000;
constexpr int kChannels = 16;
constexpr int kRate = 48000;

std::string Folder() {
  static const std::string folder = MakeTempFolder("sound_file");
  return folder;
}

std::vector<float> Samples() {
  std::vector<float> samples(static_cast<std::size_t>(kFrames) * kChannels);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.5f * static_cast<float>((i * 7919) % 2001) / 1000.0f - 0.5f;
  }
  return samples;
}

// Writes a file of kFrames frames with libsndfile in `format`; false when
// the library refuses.
bool WriteWithLibrary(const std::string& path, int format) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = kChannels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  const std::vector<float> samples = Samples();
  const sf_count_t written = sf_writef_float(file, samples.data(), kFrames);
  sf_close(file);
  return written == kFrames;
}

// Writes the same frames through ffmpeg with `codec` and `options`.
bool WriteWithFfmpeg(const std::string& path, const std::string& codec, const std::string& options) {
  const std::string raw = path + ".raw";
  const std::vector<float> samples = Samples();
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * sizeof(float)));
  const std::string command = "ffmpeg -v error -f f32le -ar 48000 -ac 16 -i " + raw + " -c:a " +
                              codec + " " + options + " -y " + path + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::uint64_t Big(const std::string& bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::uint32_t Little32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Opens path; true when it is accepted, with its frames, else the reason.
bool Opens(const std::string& path, SoundFileInfo& info, std::string& reason) {
  SoundFileReader* file = OpenSoundFile(path, info, reason);
  CloseSoundFile(file);
  return file != nullptr;
}

struct Writer {
  const char* name;
  int libraryFormat;      // 0: written by ffmpeg
  const char* codec;      // ffmpeg's
  const char* options;    // ffmpeg's
  const char* chunk;      // the chunk a cut shows in
  // Bytes of the whole file outside that chunk's contents: the chunk then
  // states the file's length minus these.
  std::uint64_t (*outside)(const std::string& whole);
};

std::uint64_t HeaderOfEight(const std::string&) { return 8; }
std::uint64_t Nothing(const std::string&) { return 0; }
// A CAF data chunk: its type and 64-bit size precede the contents.
std::uint64_t CafData(const std::string& whole) { return whole.find("data") + 12; }
// An AU header states where its data begins.
std::uint64_t AuData(const std::string& whole) { return Big(whole, 4, 4); }

const Writer kWriters[] = {
    {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "", "", "RIFF", HeaderOfEight},
    {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, "", "", "RIFF", HeaderOfEight},
    // The sizes of RF64 stand in its ds64 chunk; the one of the RF64 chunk
    // itself is what a cut shows in.
    {"float.rf64", SF_FORMAT_RF64 | SF_FORMAT_FLOAT, "", "", "RF64", HeaderOfEight},
    {"ffmpeg_rf64.wav", 0, "pcm_f32le", "-rf64 always", "RF64", HeaderOfEight},
    // W64's riff chunk counts its own header.
    {"float.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT, "", "", "riff", Nothing},
    {"float.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, "", "", "data", CafData},
    {"pcm24.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_24, "", "", "data", CafData},
    {"ffmpeg.caf", 0, "pcm_s24be", "-f caf", "data", CafData},
    {"pcm24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, "", "", "FORM", HeaderOfEight},
    {"pcm24.au", SF_FORMAT_AU | SF_FORMAT_PCM_24, "", "", "data", AuData},
};

TEST(SoundFileCutTest, EveryCutIsRefusedWithItsChunkAndTheWholeFileIsRead) {
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    const std::string path = Folder() + "/" + w.name;
    ASSERT_TRUE(w.libraryFormat != 0 ? WriteWithLibrary(path, w.libraryFormat)
                                     : WriteWithFfmpeg(path, w.codec, w.options));
    const std::string whole = ReadWholeFile(path);
    ASSERT_GT(whole.size(), static_cast<std::size_t>(kFrames) * kChannels * 2);
    const long long stated = static_cast<long long>(whole.size() - w.outside(whole));

    SoundFileInfo info;
    std::string reason;
    EXPECT_TRUE(Opens(path, info, reason)) << reason;
    EXPECT_EQ(info.frames, kFrames);
    EXPECT_EQ(info.channels, kChannels);

    // From a part of a sample to most of the data; 64 bytes is one float
    // frame, 48 one 24-bit frame.
    const std::size_t dataBytes = static_cast<std::size_t>(stated);
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4},
                            std::size_t{5}, std::size_t{8}, std::size_t{13}, std::size_t{65},
                            std::size_t{1000}, dataBytes / 2}) {
      SCOPED_TRACE(cut);
      const std::string cutPath = path + ".cut";
      std::ofstream(cutPath, std::ios::binary) << whole.substr(0, whole.size() - cut);
      reason.clear();
      EXPECT_FALSE(Opens(cutPath, info, reason));
      EXPECT_EQ(reason, "cut short: its " + std::string(w.chunk) + " chunk should hold " +
                            std::to_string(stated) + " bytes, the file has " +
                            std::to_string(stated - static_cast<long long>(cut)));
    }
  }
}

// The library also notes values that do not touch the file's length as
// "(should be ...)": a byte rate twice what the format gives is no cut.
TEST(SoundFileCutTest, WholeFileWithAWrongByteRateIsRead) {
  const std::string path = Folder() + "/byte_rate.wav";
  ASSERT_TRUE(WriteWithLibrary(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
  std::string whole = ReadWholeFile(path);
  const std::size_t at = whole.find("fmt ") + 16;
  ASSERT_EQ(Little32(whole, at), static_cast<std::uint32_t>(kRate * kChannels * 4));
  const std::uint32_t doubled = 2u * kRate * kChannels * 4;
  for (int i = 0; i < 4; ++i) whole[at + i] = static_cast<char>((doubled >> (8 * i)) & 0xFF);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << whole;
  SoundFileInfo info;
  std::string reason;
  EXPECT_TRUE(Opens(path, info, reason)) << reason;
  EXPECT_EQ(info.frames, kFrames);
}

}  // namespace
