#pragma once
// Drawing of one slow-motion replay frame, and of the waveform strip that the
// live view shares. Neither keeps state. Main thread, or a save job's thread
// on its own canvas.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "replay/clip.h"

constexpr int kCanvasWidth = 800;
constexpr int kCanvasHeight = 760;

// Redraws the whole 800 x 760 CV_8UC3 canvas: the 800 x 600 grey picture,
// the clip's map (from 5 ms before to 100 ms after the sound) or a marker at
// its source, the title bar with t, the timeline with waveform, sound line and
// play head at t, the status and help lines. mapRangeDb above 0 draws the
// map as a dB display of that range (imaging/decibel_map.h) with its colour
// bar, labelled with the clip's level; 0 draws today's peak-normalised map.
void ComposeReplay(cv::Mat& canvas, const cv::Mat& picture, const Clip& clip, double t,
                   const std::string& title, const std::string& status, const std::string& help,
                   bool paused, int mapRangeDb = 0);

// Draws column minima and maxima (as many of each; values clipped to -1..1)
// as one vertical line per pixel column of strip, over a dark background with
// a centre line.
void DrawWaveformStrip(cv::Mat& image, const cv::Rect& strip, const std::vector<float>& minima,
                       const std::vector<float>& maxima, const cv::Scalar& colour);
