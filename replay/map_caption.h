#pragma once
// An offline map picture that says what it shows: the map drawn as the live
// view draws it (the peak-normalised map, or the dB display with its colour
// bar) and, along its top, the recording's name and the analysed block's
// time, level, band and map method. No state; any thread, on its own
// picture.

#include <string>

#include <opencv2/core.hpp>

#include "imaging/frequency_band.h"

// What the caption says.
struct MapCaption {
  std::string file;          // the recording; shown without its folder
  double blockStart = 0.0;   // the analysed block, seconds from the file's start
  double blockEnd = 0.0;
  double fileSeconds = 0.0;  // the recording's length
  double level = 0.0;        // dBFS of the block
  bool silence = false;      // every sample 0: said after the level
  FrequencyBand band;
  std::string method;        // "" for the default method, else as the live status line names it
};

// Draws map (30 x 40 CV_32FC1) over picture (800 x 600 CV_8UC3, or the
// picture area of a canvas) as the live view does: rangeDb 0 is
// RenderAcousticMap's peak-normalised map; 3, 6, 10 or 20 the dB display of
// that range (RenderDecibelMap) with its colour bar (DrawMapColourBar, the
// peak direction's level peakDbfs; levels: the map holds levels). An empty
// map draws the colour bar alone.
void DrawMapDisplay(cv::Mat& picture, const cv::Mat& map, int rangeDb, double peakDbfs, bool levels);

// Draws the caption's two lines at the top left of picture: the file's name,
// then "block 0.479-0.522 s of 1.000 s  level -23.4 dBFS  800-10000 Hz" and
// the method when it is not the default. Light text with a dark rim; a line
// too long for the picture is drawn smaller or broken in two
// (FitCanvasText), or, where that cannot make it fit, shortened in its
// middle, so that all of it stays inside the caption's rows.
void DrawMapCaption(cv::Mat& picture, const MapCaption& caption);

// The rows at the top of the picture that the caption may take.
constexpr int kMapCaptionHeight = 60;
