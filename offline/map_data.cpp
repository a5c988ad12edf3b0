/*
 * Writes maps as CSV text through one stdio stream held in MapDataFile. A successful open is
 * followed by any number of appends and then one close, which reports write errors and deletes the
 * file if there were any. A noted failure makes later appends do nothing.
 */
#include "offline/map_data.h"

#include <cerrno>
#include <cmath>

#include <opencv2/core.hpp>

#include "diag/new_file.h"
#include "imaging/array_geometry.h"
#include "imaging/decibel_map.h"

bool OpenMapData(MapDataFile& data, const std::string& stem, std::string& reason) {
  data = MapDataFile();
  data.file = CreateFreeFile(stem + "_maps", ".csv", false, data.path);
  if (data.file == nullptr) {
    reason = SystemReason(errno);
    return false;
  }
  std::fputs("time_s,level_dBFS", data.file);
  for (int r = 0; r < kMapRows; ++r) {
    for (int c = 0; c < kMapColumns; ++c) std::fprintf(data.file, ",r%dc%d", r, c);
  }
  if (std::fputc('\n', data.file) == EOF) {
    data.failed = true;
    data.error = errno;
  }
  return true;
}

void AppendMapData(MapDataFile& data, double seconds, double levelDbfs, const float* map) {
  if (data.file == nullptr || data.failed) return;
  // The matrix borrows the caller's array without copying it, so the array has to stay alive
  // during this call.
  const cv::Mat cells(kMapRows, kMapColumns, CV_32FC1, const_cast<float*>(map));
  const cv::Mat db = MapDecibels(cells);
  std::fprintf(data.file, "%.6f,%.2f", seconds, levelDbfs);
  for (int i = 0; i < kMapCells; ++i) {
    const float v = db.ptr<float>()[i];
    // "-0.00" would read oddly for cells a hair below the peak.
    std::fprintf(data.file, ",%.2f", std::fabs(v) < 0.005f ? 0.0f : v);
  }
  if (std::fputc('\n', data.file) == EOF) {
    data.failed = true;
    data.error = errno;
  }
}

bool CloseMapData(MapDataFile& data, std::string& reason) {
  if (data.file == nullptr) return false;
  bool ok = !data.failed;
  if (!ok) reason = SystemReason(data.error != 0 ? data.error : EIO);
  // fclose flushes buffered rows, so a full disk may show up only here. It runs after an earlier
  // failure too, but that failure's reason is kept.
  if (std::fclose(data.file) != 0 && ok) {
    reason = SystemReason(errno);
    ok = false;
  }
  data.file = nullptr;
  if (!ok) std::remove(data.path.c_str());
  return ok;
}

std::string MapDataStem(const std::string& outputPath) {
  const std::size_t dot = outputPath.rfind('.');
  const std::size_t slash = outputPath.find_last_of("/\\");
  // A dot before the last slash belongs to a folder: "a.b/clip" stays whole, while "a.b/clip.png"
  // gives "a.b/clip".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return outputPath;
  return outputPath.substr(0, dot);
}
