#include "export/clip_audio.h"

#include <sndfile.h>

#include "imaging/array_geometry.h"

namespace {

constexpr int kChannels = kSrpChannels;
// What a RIFF WAV can hold: beyond this the header's sizes would overflow.
constexpr double kRiffLimitBytes = 4294967295.0 - 1024.0;

}  // namespace

bool WriteClipAudio16(const std::string& path, const Clip& clip, std::string& reason) {
  const sf_count_t frames = static_cast<sf_count_t>(clip.audio16.size() / kChannels);
  const double bytes = static_cast<double>(frames) * kChannels * sizeof(float);
  SF_INFO info{};
  info.samplerate = clip.sampleRate;
  info.channels = kChannels;
  info.format = (bytes > kRiffLimitBytes ? SF_FORMAT_RF64 : SF_FORMAT_WAVEX) | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    reason = sf_strerror(nullptr);
    return false;
  }
  // Samples go out as they are: the file is the recording, not a rendering.
  sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
  const sf_count_t written = sf_writef_float(file, clip.audio16.data(), frames);
  bool ok = written == frames;
  if (!ok) reason = sf_strerror(file);
  sf_write_sync(file);
  if (sf_close(file) != 0 && ok) {
    reason = "the close failed";
    ok = false;
  }
  return ok;
}
