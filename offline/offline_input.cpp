#include "offline/offline_input.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "imaging/srp.h"

namespace {

constexpr int kRawRate = 48000;
constexpr int kLowestRate = 16000;
constexpr int kHighestRate = 192000;
constexpr std::size_t kFrameBytes = kSrpChannels * sizeof(float);
// The first pass's buffer: 4,096 frames, 256 KB, one read call each. Small
// enough to stay in the processor cache between the read and the scan.
constexpr std::size_t kBufferFrames = 4096;
// Bytes looked at to tell what a file is: enough for a PE program's header
// offset and signature.
constexpr std::size_t kSniffBytes = 1024;

constexpr std::uint32_t kAbsMask = 0x7FFFFFFFu;
constexpr std::uint32_t kInfinityBits = 0x7F800000u;  // |x| at or above: not finite
constexpr std::uint32_t kOneBits = 0x3F800000u;       // 1.0f

std::string Line(const char* format, const std::string& path, const std::string& reason) {
  char line[1024];
  std::snprintf(line, sizeof line, format, path.c_str(), reason.c_str());
  return line;
}

// Raw float32: the bytes are the frames.

std::uint64_t ReadRaw(OfflineReader& reader, void* to, std::uint64_t frames, std::string& reason) {
  unsigned char* bytes = static_cast<unsigned char*>(to);
  const std::size_t want = static_cast<std::size_t>(frames) * kFrameBytes;
  std::size_t done = 0;
  while (done < want) {
    const long long got = ReadInputFile(reader.file, bytes + done, want - done, reason);
    if (got <= 0) break;  // the end, or an error with its reason
    done += static_cast<std::size_t>(got);
  }
  // A partial frame is only ever the file's last bytes: ignored.
  return done / kFrameBytes;
}

bool SeekRaw(OfflineReader& reader, std::uint64_t frame) {
  return SeekInputFile(reader.file, frame * kFrameBytes);
}

void CloseRaw(OfflineReader& reader) { CloseInputFile(reader.file); }

// Sound files: decoded by the library, into the reader's buffer first so
// that the frames reach `to` as bytes, like a raw file's.

std::uint64_t ReadSound(OfflineReader& reader, void* to, std::uint64_t frames, std::string& reason) {
  unsigned char* bytes = static_cast<unsigned char*>(to);
  std::uint64_t done = 0;
  while (done < frames) {
    const std::int64_t want = static_cast<std::int64_t>(std::min<std::uint64_t>(frames - done, kBufferFrames));
    const std::int64_t got = ReadSoundFrames(reader.sound, reader.decoded.data(), want, reason);
    if (got <= 0) break;
    std::memcpy(bytes + done * kFrameBytes, reader.decoded.data(), static_cast<std::size_t>(got) * kFrameBytes);
    done += static_cast<std::uint64_t>(got);
    if (got < want || !reason.empty()) break;
  }
  return done;
}

bool SeekSound(OfflineReader& reader, std::uint64_t frame) {
  return SeekSoundFrame(reader.sound, static_cast<std::int64_t>(frame));
}

void CloseSound(OfflineReader& reader) {
  CloseSoundFile(reader.sound);
  reader.sound = nullptr;
}

const OfflineReaderOps kRawReader = {"raw float32", ReadRaw, SeekRaw, CloseRaw};
const OfflineReaderOps kSoundReader = {"sound file", ReadSound, SeekSound, CloseSound};

// A file's leading bytes that tell its format, at `offset`.
struct Signature {
  std::size_t offset;
  const char* bytes;
  std::size_t length;
  const char* what;
};

const Signature kSignatures[] = {
    {4, "ftyp", 4, "an MP4 or MOV video"},
    {0, "\x1A\x45\xDF\xA3", 4, "a Matroska or WebM video"},
    {0, "ID3", 3, "an MP3 file, at most 2 channels"},
    {0, "\xFF\xD8\xFF", 3, "a JPEG picture"},
    {0, "\x89PNG\r\n\x1A\n", 8, "a PNG picture"},
    {0, "GIF8", 4, "a GIF picture"},
    {0, "%PDF", 4, "a PDF document"},
    {0, "PK\x03\x04", 4, "a ZIP archive"},
    {0, "\x7F" "ELF", 4, "an ELF program"},
};

// An MPEG audio frame header: 11 sync bits, then a version, layer, bit rate
// and sample rate that are not the reserved values. Four bytes of a raw
// recording match by chance far less often than the sync alone would.
bool MpegFrameHeader(const unsigned char* b, std::size_t bytes) {
  if (bytes < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  const int version = (b[1] >> 3) & 3;
  const int layer = (b[1] >> 1) & 3;
  const int bitRate = b[2] >> 4;
  const int sampleRate = (b[2] >> 2) & 3;
  return version != 1 && layer != 0 && bitRate != 15 && sampleRate != 3;
}

// A Windows program: "MZ", and at the offset its header gives, "PE\0\0".
bool PeProgram(const unsigned char* b, std::size_t bytes) {
  if (bytes < 64 || b[0] != 'M' || b[1] != 'Z') return false;
  const std::size_t at = b[60] | (b[61] << 8) | (static_cast<std::size_t>(b[62]) << 16) |
                         (static_cast<std::size_t>(b[63]) << 24);
  return at + 4 <= bytes && std::memcmp(b + at, "PE\0\0", 4) == 0;
}

// A RIFF file that holds no sound: the library would refuse it with a
// reason about a missing 'fmt ' chunk.
const char* RiffOtherThanSound(const unsigned char* b, std::size_t bytes) {
  if (bytes < 12 || std::memcmp(b, "RIFF", 4) != 0) return nullptr;
  if (std::memcmp(b + 8, "AVI ", 4) == 0) return "an AVI video";
  if (std::memcmp(b + 8, "WEBP", 4) == 0) return "a WebP picture";
  return nullptr;
}

// "not float32 samples: 37 % beyond full scale" and the like; "" when the
// scan looks like float32 audio.
std::string NotFloatAudio(const OfflineScan& scan) {
  const double samples = static_cast<double>(scan.frames) * kSrpChannels;
  const double share = samples > 0.0 ? static_cast<double>(scan.overFullScale + scan.notFinite) / samples : 0.0;
  float largest;
  std::memcpy(&largest, &scan.loudestBits, sizeof largest);
  char text[160];
  if (share > kRawMostBeyondShare) {
    std::snprintf(text, sizeof text, "not float32 samples: %.*f %% beyond full scale%s", share < 0.1 ? 1 : 0,
                  share * 100.0, scan.notFinite > 0 ? " or not finite numbers" : "");
    return text;
  }
  if (largest > kRawLargestSample) {
    std::snprintf(text, sizeof text, "not float32 samples: values up to %.3g", static_cast<double>(largest));
    return text;
  }
  return "";
}

}  // namespace

void ScanFrames(OfflineScan& scan, const std::uint32_t* bits, std::size_t frames) {
  // Positive floats order like their bit patterns, so the loop works on
  // integers and the compiler can vectorise it. Pieces of at most 2^28
  // samples keep the 32-bit counters exact.
  constexpr std::size_t kPiece = std::size_t(1) << 28;
  const std::size_t total = frames * kSrpChannels;
  for (std::size_t begin = 0; begin < total; begin += kPiece) {
    const std::size_t n = std::min(kPiece, total - begin);
    const std::uint32_t* p = bits + begin;
    // The usual piece lies within full scale: its largest magnitude is all
    // there is to know, and that loop is the cheapest.
    // One running maximum per channel: 16 independent lanes keep the
    // processor busy where a single maximum would wait on itself. Signed,
    // as magnitudes fit in 31 bits and a signed maximum is what the
    // baseline x86-64 vector instructions (SSE2) do without emulation.
    std::int32_t lanes[kSrpChannels] = {};
    for (std::size_t i = 0; i < n; i += kSrpChannels) {
      for (int k = 0; k < kSrpChannels; ++k) {
        lanes[k] = std::max(lanes[k], static_cast<std::int32_t>(p[i + k] & kAbsMask));
      }
    }
    std::uint32_t loudest = 0;
    for (std::int32_t v : lanes) loudest = std::max(loudest, static_cast<std::uint32_t>(v));
    if (loudest > kOneBits) {
      // Samples beyond full scale or not finite: count them, and take the
      // largest finite magnitude. Branch-free, so that it vectorises too.
      loudest = 0;
      std::uint32_t over = 0;
      std::uint32_t bad = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t a = p[i] & kAbsMask;
        const std::uint32_t finite = static_cast<std::uint32_t>(a < kInfinityBits);
        over += static_cast<std::uint32_t>(a > kOneBits) & finite;
        bad += 1u - finite;
        loudest = std::max(loudest, a & (0u - finite));
      }
      scan.overFullScale += over;
      scan.notFinite += bad;
    }
    // Only a strictly larger value moves the loudest frame: ties keep the
    // earlier one, also across pieces.
    if (loudest > scan.loudestBits) {
      std::size_t i = 0;
      while ((p[i] & kAbsMask) != loudest) ++i;
      scan.loudestBits = loudest;
      scan.loudestFrame = scan.frames + (begin + i) / kSrpChannels;
    }
  }
  scan.frames += frames;
}

std::string OtherFormatOf(const unsigned char* first, std::size_t bytes) {
  if (const char* riff = RiffOtherThanSound(first, bytes)) return riff;
  for (const Signature& s : kSignatures) {
    if (bytes >= s.offset + s.length && std::memcmp(first + s.offset, s.bytes, s.length) == 0) return s.what;
  }
  if (MpegFrameHeader(first, bytes)) return "an MP3 file, at most 2 channels";
  if (PeProgram(first, bytes)) return "a Windows program";
  return "";
}

std::string ChannelCountText(int channels) {
  return std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}

bool OpenOfflineReader(const std::string& path, bool forceRaw, OfflineReader& reader,
                       std::string& problem) {
  CloseOfflineReader(reader);
  reader = OfflineReader();
  reader.path = path;
  InputFile file;
  std::string reason;
  if (!OpenInputFile(path, file, reason)) {
    problem = Line("offline: cannot open %s: %s", path, reason);
    return false;
  }
  unsigned char first[kSniffBytes] = {};
  std::size_t got = 0;
  while (!forceRaw && got < sizeof first) {
    const long long n = ReadInputFile(file, first + got, sizeof first - got, reason);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string other = forceRaw ? "" : OtherFormatOf(first, got);
  if (!other.empty()) {
    CloseInputFile(file);
    problem = Line("offline: %s: not a sound file (%s); --raw reads it as raw float32 anyway", path, other);
    return false;
  }
  if (forceRaw || !HasSoundFileHeader(first, got)) {
    if (!SeekInputFile(file, 0)) {
      CloseInputFile(file);
      problem = Line("offline: cannot read %s: %s", path, "cannot go back to its start");
      return false;
    }
    reader.ops = &kRawReader;
    reader.file = file;
    reader.rate = kRawRate;
    reader.samplesDecide = !forceRaw;
    return true;
  }
  CloseInputFile(file);

  SoundFileInfo info;
  SoundFileReader* sound = OpenSoundFile(path, info, reason);
  if (sound == nullptr) {
    problem = Line(reason.compare(0, 10, "cut short:") == 0 ? "offline: %s is damaged: %s"
                                                             : "offline: cannot read %s: %s",
                   path, reason);
    return false;
  }
  char line[1024];
  if (info.channels != kSrpChannels) {
    std::snprintf(line, sizeof line, "offline: %s has %s; 16 are needed", path.c_str(),
                  ChannelCountText(info.channels).c_str());
    problem = line;
    CloseSoundFile(sound);
    return false;
  }
  if (info.rate < kLowestRate || info.rate > kHighestRate) {
    std::snprintf(line, sizeof line, "offline: %s has a rate of %d Hz; 16000 to 192000 Hz are analysed",
                  path.c_str(), info.rate);
    problem = line;
    CloseSoundFile(sound);
    return false;
  }
  reader.ops = &kSoundReader;
  reader.sound = sound;
  reader.soundFile = true;
  reader.rate = info.rate;
  reader.statedFrames = info.frames;
  reader.decoded.resize(kBufferFrames * kSrpChannels);
  return true;
}

bool ScanOfflineInput(OfflineReader& reader, OfflineScan& scan, std::string& problem,
                      std::string& warning, const OfflinePieceFn& piece) {
  scan = OfflineScan();
  problem.clear();
  if (!RewindOfflineReader(reader)) {
    problem = Line("offline: cannot read %s: %s", reader.path, "cannot go back to its start");
    return false;
  }
  std::vector<std::uint32_t> bits(kBufferFrames * kSrpChannels);
  std::vector<float> samples(piece ? bits.size() : 0);
  std::string reason;
  for (;;) {
    const std::uint64_t got = reader.ops->read(reader, bits.data(), kBufferFrames, reason);
    ScanFrames(scan, bits.data(), static_cast<std::size_t>(got));
    if (piece && got > 0) {
      const std::size_t count = static_cast<std::size_t>(got) * kSrpChannels;
      std::memcpy(samples.data(), bits.data(), count * sizeof(float));
      for (std::size_t i = 0; i < count; ++i) {
        if ((bits[i] & kAbsMask) >= kInfinityBits) samples[i] = 0.0f;
      }
      if (!piece(samples.data(), static_cast<std::size_t>(got))) return false;
    }
    if (!reason.empty() || got < kBufferFrames) break;
  }

  char line[1024];
  if (reader.soundFile) {
    // A sound file states its length, so one that ends early or cannot be
    // decoded is damaged and not analysed.
    if (reason.empty() && static_cast<std::int64_t>(scan.frames) < reader.statedFrames) {
      std::snprintf(line, sizeof line, "it ends after %llu of its %lld frames",
                    static_cast<unsigned long long>(scan.frames), static_cast<long long>(reader.statedFrames));
      reason = line;
    }
    if (!reason.empty()) {
      problem = Line("offline: %s is damaged: %s", reader.path, reason);
      return false;
    }
  } else if (!reason.empty()) {
    std::snprintf(line, sizeof line, "offline: read error after %llu bytes of %s (%s): the rest is not analysed",
                  static_cast<unsigned long long>(scan.frames * kFrameBytes), reader.path.c_str(), reason.c_str());
    warning = line;
  }
  if (scan.frames < kOfflineMinimumFrames) {
    std::snprintf(line, sizeof line,
                  "offline: %s is too short: %llu frames, and at least %llu frames (%.3f s at %d Hz) are needed",
                  reader.path.c_str(), static_cast<unsigned long long>(scan.frames),
                  static_cast<unsigned long long>(kOfflineMinimumFrames),
                  static_cast<double>(kOfflineMinimumFrames) / reader.rate, reader.rate);
    problem = line;
    return false;
  }
  // Judged over the whole file, in the pass that reads it anyway: its first
  // second may well be a clipped bang, and the rest decides as much.
  if (reader.samplesDecide) {
    const std::string junk = NotFloatAudio(scan);
    if (!junk.empty()) {
      problem = Line("offline: %s: not a sound file (%s); --raw reads it as raw float32 anyway", reader.path, junk);
      return false;
    }
  }
  return true;
}

bool ReadOfflineFramesAt(OfflineReader& reader, std::uint64_t first, float* to, std::uint64_t frames,
                         std::string& problem) {
  if (!reader.ops->seek(reader, first)) {
    problem = Line("offline: cannot read %s: %s", reader.path, "cannot go back to the loudest block");
    return false;
  }
  std::string reason;
  const std::uint64_t got = reader.ops->read(reader, to, frames, reason);
  if (got < frames) {
    problem = Line("offline: cannot read %s: %s", reader.path,
                   reason.empty() ? std::string("the file became shorter while it was read") : reason);
    return false;
  }
  for (std::uint64_t i = 0; i < frames * kSrpChannels; ++i) {
    if (!std::isfinite(to[i])) to[i] = 0.0f;
  }
  return true;
}

std::uint64_t ReadOfflineFrames(OfflineReader& reader, float* to, std::uint64_t frames) {
  std::string reason;
  const std::uint64_t got = reader.ops->read(reader, to, frames, reason);
  for (std::uint64_t i = 0; i < got * kSrpChannels; ++i) {
    if (!std::isfinite(to[i])) to[i] = 0.0f;
  }
  return got;
}

bool RewindOfflineReader(OfflineReader& reader) { return reader.ops->seek(reader, 0); }

void CloseOfflineReader(OfflineReader& reader) {
  if (reader.ops != nullptr) reader.ops->close(reader);
  reader.ops = nullptr;
}
