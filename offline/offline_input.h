#pragma once
// The one door of every offline input. A file is looked at once, by its first
// bytes, and opened as a reader: a standard sound file through the sound file
// library (WAV, RF64, W64, FLAC, CAF ... at its own rate), or headerless raw
// little-endian float32, 16 interleaved channels, taken to be 48 kHz. A file
// that starts like something else (a video, a picture, a program, an archive,
// an MP3) is refused, and so is a headerless file whose samples do not look
// like float32 audio, unless --raw vouches for it. Analysis, video and batch
// see frames only; every message of the reader names its file.
//
// One reader per file, used by one thread; several readers may work at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "offline/input_file.h"
#include "offline/sound_file.h"

// What a pass over a recording found. Samples that are not finite numbers
// count as 0 there and in the analysed block.
struct OfflineScan {
  std::uint64_t frames = 0;         // whole frames scanned
  std::uint32_t loudestBits = 0;    // bits of the largest finite |sample| (0: digital silence)
  std::uint64_t loudestFrame = 0;   // the first frame that holds it
  std::uint64_t overFullScale = 0;  // finite samples with |x| > 1
  std::uint64_t notFinite = 0;      // NaN and infinities
};

// Scans `frames` whole frames (16 floats each, as their bit patterns) that
// follow those already scanned: a recording may be scanned in pieces of any
// size with the same result.
void ScanFrames(OfflineScan& scan, const std::uint32_t* sampleBits, std::size_t frames);

// The shortest recording that is analysed: one block.
constexpr std::uint64_t kOfflineMinimumFrames = 2048;

// A headerless file is taken for float32 audio when at most this share of
// its samples lies beyond full scale or is no finite number (a clipped
// recording has a few; random bytes, compressed data or integer samples read
// as floats have about half), and no finite sample exceeds
// kRawLargestSample (far beyond anything a microphone's float stream holds).
constexpr double kRawMostBeyondShare = 0.01;
constexpr float kRawLargestSample = 1e6f;

struct OfflineReader;

// How one kind of input is read: each kind fills one table.
struct OfflineReaderOps {
  const char* kind;  // "raw float32", "sound file"
  // Reads up to `frames` whole frames (16 float32 samples each, in the
  // platform's byte order) from the read position into `to`; returns how
  // many. Fewer at the end, or on a read error with the reason in `reason`.
  std::uint64_t (*read)(OfflineReader& reader, void* to, std::uint64_t frames, std::string& reason);
  // Moves the read position to a frame. False when it cannot.
  bool (*seek)(OfflineReader& reader, std::uint64_t frame);
  void (*close)(OfflineReader& reader);
};

struct OfflineReader {
  std::string path;
  const OfflineReaderOps* ops = nullptr;  // null when not open
  int rate = 48000;
  bool soundFile = false;           // read through the sound file library
  std::int64_t statedFrames = -1;   // the length a sound file's header states; -1 for raw
  bool samplesDecide = false;       // headerless and not vouched for by --raw: the scan judges it
  InputFile file;                   // a raw file's handle
  SoundFileReader* sound = nullptr; // a sound file's
  std::vector<float> decoded;       // a sound file's decode buffer
};

// What the first bytes of a file say it is: "" when they say nothing (a raw
// recording's samples, or too few bytes), else what it looks like ("an MP4
// video", "a JPEG picture", "an ELF program" ...). Sound files the library
// reads are not named here.
std::string OtherFormatOf(const unsigned char* first, std::size_t bytes);

// Opens path as an offline input (forceRaw: --raw, raw float32 whatever it
// holds). False with the log line in `problem`, naming the file, when it
// cannot be opened, is no regular file, starts like another kind of file,
// or is a sound file with another channel count than 16, a rate outside
// 16,000 to 192,000 Hz or a header that promises more than the file holds.
bool OpenOfflineReader(const std::string& path, bool forceRaw, OfflineReader& reader,
                       std::string& problem);

// Called with each piece of the first pass (`frames` frames, non-finite
// samples as 0); false ends the pass.
using OfflinePieceFn = std::function<bool(const float* samples, std::size_t frames)>;

// The first pass over the whole input from its start: scans every frame and
// hands each piece to `piece` when given. False with the log line in
// `problem` when the sound file ends early or cannot be decoded (damaged),
// the recording is shorter than kOfflineMinimumFrames (said in frames and in
// seconds at its rate), or a headerless file does not look like float32
// audio; false with an empty problem when `piece` ended the pass. A read
// error part-way through a raw file ends the recording there, with a line
// in `warning`.
bool ScanOfflineInput(OfflineReader& reader, OfflineScan& scan, std::string& problem,
                      std::string& warning, const OfflinePieceFn& piece = nullptr);

// Reads `frames` frames from frame `first` on into `to` (16 floats each),
// non-finite samples as 0. False with the log line in `problem`.
bool ReadOfflineFramesAt(OfflineReader& reader, std::uint64_t first, float* to, std::uint64_t frames,
                         std::string& problem);

// Reads up to `frames` frames from the read position into `to`, non-finite
// samples as 0; returns how many, fewer only at the end or on an error.
std::uint64_t ReadOfflineFrames(OfflineReader& reader, float* to, std::uint64_t frames);

// Moves the read position back to the first frame. False when it cannot.
bool RewindOfflineReader(OfflineReader& reader);

// Closes the reader if it is open.
void CloseOfflineReader(OfflineReader& reader);

// "1 channel", "5 channels".
std::string ChannelCountText(int channels);
