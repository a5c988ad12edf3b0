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
// the clip's map (from 5 ms before to 100 ms after the sound; with
// clip.mapPerFrame, the track's map of moment t where its window's level is
// at or above clip.mapThreshold) or a marker at its source, the title bar with t, the timeline with waveform, sound line and
// play head at t, the status and help lines. mapRangeDb above 0 draws the
// map as a dB display of that range (imaging/decibel_map.h) with its colour
// bar, labelled with the clip's level; 0 draws today's peak-normalised map.
void ComposeReplay(cv::Mat& canvas, const cv::Mat& picture, const Clip& clip, double t,
                   const std::string& title, const std::string& status, const std::string& help,
                   bool paused, int mapRangeDb = 0);

// What stays the same in every frame of one clip's replay with one status
// and help line: the rows below the picture (timeline strip, its labels and
// the two text lines), for a run of frames such as a save job's. Made by
// MakeReplayBackdrop; read by ComposeReplayOnPicture.
struct ReplayBackdrop {
  // A text below the picture as ComposeReplay draws it, with a rectangle
  // (canvas coordinates) that holds every pixel it touches.
  struct Text {
    std::string text;
    cv::Point at;
    double scale = 1.0;
    cv::Scalar colour;
    int thickness = 1;
    cv::Rect box;
  };
  cv::Mat under;  // rows 600..759: strip and sound line, before play head and texts
  cv::Mat over;   // the same rows with the texts, still without the play head
  std::vector<Text> texts;  // in drawing order
};

void MakeReplayBackdrop(ReplayBackdrop& backdrop, const Clip& clip, const std::string& status,
                        const std::string& help);

// ComposeReplay for a canvas (800 x 760, CV_8UC3) whose rows 0..599 already
// hold the camera picture in colour, with the rows below taken from
// backdrop: the same pixels as ComposeReplay with the backdrop's clip,
// status and help, at a fraction of the cost, as only the play head and the
// texts it crosses are drawn below the picture.
void ComposeReplayOnPicture(cv::Mat& canvas, const Clip& clip, double t, const std::string& title,
                            const ReplayBackdrop& backdrop, bool paused, int mapRangeDb = 0);

// Draws column minima and maxima (as many of each; values clipped to -1..1)
// as one vertical line per pixel column of strip, over a dark background with
// a centre line.
void DrawWaveformStrip(cv::Mat& image, const cv::Rect& strip, const std::vector<float>& minima,
                       const std::vector<float>& maxima, const cv::Scalar& colour);
