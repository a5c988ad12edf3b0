#pragma once
// Map data: the maps of an offline analysis as a CSV file for the user's own
// tools. A header row names the columns; each map is one row: its time in
// seconds, the level of its peak direction in dBFS, then the 1,200 cells in
// dB below the map's peak (0 at the peak), row by row from the top, 40 to a
// row. Cells with no power read -300.
//
// One writer per file, on one thread.

#include <cstdio>
#include <string>

struct MapDataFile {
  std::FILE* file = nullptr;
  std::string path;
  bool failed = false;  // a write went wrong; Close says why
  int error = 0;
};

// Creates the first free name of stem + "_maps.csv" (then _maps_2.csv ...)
// and writes the header row. False with the name tried and the system's
// reason when it cannot be created.
bool OpenMapData(MapDataFile& data, const std::string& stem, std::string& reason);

// Appends one map's row; map holds 1,200 values, row-major.
void AppendMapData(MapDataFile& data, double seconds, double levelDbfs, const float* map);

// Closes the file. False with the reason when a write or the close failed;
// the file is then removed.
bool CloseMapData(MapDataFile& data, std::string& reason);

// The stem of a picture or video path: the path without its extension.
std::string MapDataStem(const std::string& outputPath);
