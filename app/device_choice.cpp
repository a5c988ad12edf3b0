/*
 * Turns the command line into the devices and lens of live mode. A given --camera outranks
 * --simulate for the picture only; sound follows the simulate flag alone. Library, focal length
 * and camera settings share one test for a picture source, so the three agree.
 */
#include "app/device_choice.h"

#include "app/options.h"
#include "camera/camera.h"
#include "imaging/array_geometry.h"
#include "picture/picture_source.h"
#include "sim/virtual_devices.h"

const CapturePlatform& ChosenCapturePlatform(bool simulate) {
  return simulate ? VirtualCapturePlatform() : DefaultCapturePlatform();
}

const PucLibrary& ChosenPucLibrary(bool simulate) {
  return simulate ? VirtualPucLibrary() : PlatformPucLibrary();
}

bool PictureSourceChosen(const Options& options) {
  return options.cameraGiven && options.camera.kind != PictureSourceKind::kGbe2;
}

const PucLibrary& ChosenCameraLibrary(const Options& options) {
  if (PictureSourceChosen(options)) return PictureSourcePucLibrary(options.camera);
  if (options.cameraGiven) return PlatformPucLibrary();  // --camera gbe2
  return ChosenPucLibrary(options.simulate);
}

double ChosenFocalLength(const Options& options) {
  // A field of view of zero or less counts as not given.
  if (options.fov > 0.0) return FocalLengthForFov(options.fov);
  return PictureSourceChosen(options) ? FocalLengthForFov(kPictureSourceDefaultFov) : kFocalLengthPixels;
}

void PrepareCamera(Camera& camera, const Options& options) {
  if (!PictureSourceChosen(options)) return;
  const bool webcam = options.camera.kind == PictureSourceKind::kWebcam;
  camera.name = webcam ? "webcam " + std::to_string(options.camera.index) : "video file";
  camera.historyFrames = kPictureSourceHistoryFrames;
  // Only a negative latency means not given, so an explicit 0 holds even for a webcam; 80 ms is
  // stored as 0.08 s.
  const double latencyMs =
      options.cameraLatencyMs >= 0.0 ? options.cameraLatencyMs : (webcam ? kWebcamDefaultLatencyMs : 0.0);
  camera.latencySeconds = latencyMs / 1000.0;
}
