#include "offline/sound_file.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sndfile.h>

#include "offline/input_file.h"

struct SoundFileReader {
  SNDFILE* file = nullptr;
};

bool HasSoundFileHeader(const unsigned char* first, std::size_t bytes) {
  // W64 begins with the GUID whose first four bytes spell "riff".
  static const char* const kMagic[] = {"RIFF", "RIFX", "RF64", "BW64", "riff", "fLaC",
                                       "caff", "FORM", "OggS", ".snd", "wvpk"};
  if (bytes < 4) return false;
  for (const char* magic : kMagic) {
    if (std::memcmp(first, magic, 4) == 0) return true;
  }
  return false;
}

namespace {

std::string CutShortText(const char* chunk, long long stated, long long held) {
  char what[256];
  std::snprintf(what, sizeof what, "cut short: its %s chunk should hold %lld bytes, the file has %lld",
                chunk, stated, held);
  return what;
}

// The chunk whose size a line of the library's log states, by the line's
// label: a chunk's marker ("RIFF : ...", "data : ...", " SSND : ..."), or a
// field that stands for a chunk's size (RF64 keeps its sizes in the ds64
// chunk, "  Riff size : ...", and AU its data size in the header). Only the
// chunks that hold the samples or the whole file count: the library also
// notes other values with "(should be ...)" (a byte rate, a channel count),
// and those say nothing about where the file ends. Null for any other line.
const char* SizedChunk(const std::string& label) {
  static const struct {
    const char* label;
    const char* chunk;
  } kSizes[] = {
      {"RIFF", "RIFF"},      {"RIFX", "RIFX"}, {"riff", "riff"}, {"FORM", "FORM"},
      {"data", "data"},      {"SSND", "SSND"}, {"BODY", "BODY"}, {"Riff size", "RF64"},
      {"Data size", "data"}, {"Data Size", "data"},
  };
  for (const auto& size : kSizes) {
    if (label == size.label) return size.chunk;
  }
  return nullptr;
}

// The library notes a chunk whose stated size differs from what the file
// holds as "<chunk> : <stated> (should be <held>)", indented for some
// formats. A stated size above what is held is a file cut short; 0 and
// 0xFFFFFFFF are what a writer that could not go back (a stream) leaves
// there, and say nothing.
bool LoggedCutShort(SNDFILE* file, std::string& reason) {
  std::string text;
  {
    std::vector<char> buffer(16384, '\0');
    sf_command(file, SFC_GET_LOG_INFO, buffer.data(), static_cast<int>(buffer.size()));
    text.assign(buffer.data());
  }
  const std::string kShouldBe = "(should be ";
  std::size_t at = 0;
  while ((at = text.find(kShouldBe, at)) != std::string::npos) {
    const std::size_t newline = text.rfind('\n', at);
    const std::size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
    const std::string line = text.substr(lineStart, at - lineStart);
    at += kShouldBe.size();
    const std::size_t colon = line.find(':');
    const std::size_t first = line.find_first_not_of(' ');
    if (colon == std::string::npos || first >= colon) continue;
    const std::size_t last = line.find_last_not_of(' ', colon - 1);
    const char* chunk = SizedChunk(line.substr(first, last + 1 - first));
    if (chunk == nullptr || !std::isdigit(static_cast<unsigned char>(text[at]))) continue;
    const long long stated = std::strtoll(line.c_str() + colon + 1, nullptr, 10);
    const long long held = std::strtoll(text.c_str() + at, nullptr, 10);
    if (stated == 0 || stated == 0xFFFFFFFFLL || stated <= held) continue;
    reason = CutShortText(chunk, stated, held);
    return true;
  }
  return false;
}

long long BigEndian(const unsigned char* bytes, int count) {
  unsigned long long value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return static_cast<long long>(value);
}

// The library lets a CAF file whose data chunk lacks up to a dozen bytes
// pass without a note, notes a size 12 bytes below what the file holds for
// a shorter one, and refuses one cut further as malformed. The data chunk's
// stated size is checked here against the file instead: the chunk headers
// (a four-letter type and a 64-bit big-endian size) are walked from the
// start up to 'data', and nothing of the samples is read. False for any
// file that is no CAF.
bool CafCutShort(const std::string& path, std::string& reason) {
  InputFile input;
  std::string ignored;
  if (!OpenInputFile(path, input, ignored)) return false;
  const long long end = InputFileSize(input);
  unsigned char header[12];
  bool cut = false;
  if (end >= 8 && ReadInputFile(input, header, 4, ignored) == 4 && std::memcmp(header, "caff", 4) == 0) {
    long long at = 8;  // after "caff", the version and the flags
    for (int chunks = 0; chunks < 1000 && at + 12 <= end; ++chunks) {
      if (!SeekInputFile(input, static_cast<std::uint64_t>(at)) ||
          ReadInputFile(input, header, sizeof header, ignored) != static_cast<long long>(sizeof header)) {
        break;
      }
      const long long size = BigEndian(header + 4, 8);
      const long long held = end - at - 12;
      if (std::memcmp(header, "data", 4) == 0) {
        if (size > held) {
          reason = CutShortText("data", size, held);
          cut = true;
        }
        break;
      }
      if (size < 0 || size > held) break;  // no data chunk within the file
      at += 12 + size;
    }
  }
  CloseInputFile(input);
  return cut;
}

// True, with the reason, when the file's header promises more than the file
// holds.
bool CutShort(SNDFILE* file, const SF_INFO& sf, const std::string& path, std::string& reason) {
  if ((sf.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_CAF) return CafCutShort(path, reason);
  return LoggedCutShort(file, reason);
}

}  // namespace

SoundFileReader* OpenSoundFile(const std::string& path, SoundFileInfo& info, std::string& reason) {
  SF_INFO sf{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sf);
  if (file == nullptr) {
    if (!CafCutShort(path, reason)) reason = sf_strerror(nullptr);
    return nullptr;
  }
  if (CutShort(file, sf, path, reason)) {
    sf_close(file);
    return nullptr;
  }
  info.rate = sf.samplerate;
  info.channels = sf.channels;
  info.frames = static_cast<std::int64_t>(sf.frames);
  return new SoundFileReader{file};
}

std::int64_t ReadSoundFrames(SoundFileReader* file, float* to, std::int64_t frames,
                             std::string& reason) {
  const sf_count_t got = sf_readf_float(file->file, to, static_cast<sf_count_t>(frames));
  if (got < frames && sf_error(file->file) != SF_ERR_NO_ERROR) reason = sf_strerror(file->file);
  return static_cast<std::int64_t>(got);
}

bool SeekSoundFrame(SoundFileReader* file, std::int64_t frame) {
  return sf_seek(file->file, static_cast<sf_count_t>(frame), SEEK_SET) == frame;
}

void CloseSoundFile(SoundFileReader* file) {
  if (file == nullptr) return;
  sf_close(file->file);
  delete file;
}
