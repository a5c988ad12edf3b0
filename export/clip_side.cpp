#include "export/clip_side.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "imaging/array_geometry.h"
#include "imaging/srp.h"

namespace {

// The side file keeps its fields in the order they are written, so that it
// reads like the clip it describes.
using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// A side file is a few hundred bytes; anything far longer is something else.
constexpr std::size_t kLongestSideFile = 1 << 20;

double FieldOfViewDegrees(int pixels, double focalPixels) {
  return 2.0 * std::atan(pixels / 2.0 / focalPixels) * 180.0 / 3.14159265358979323846;
}

// value rounded to `decimals` places: the file says what the clip showed,
// not the last bits of a double.
double Rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// "2024-01-05 09:03:07" from a "20240105_090307" stamp; "" for a stamp of
// any other form.
std::string RecordedTime(const std::string& stamp) {
  if (stamp.size() != 15 || stamp[8] != '_') return "";
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return "";
  }
  return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + " " +
         stamp.substr(9, 2) + ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2);
}

}  // namespace

ClipFileNames ClipFileNamesOf(const std::string& baseLeaf, const std::string& videoExtension) {
  ClipFileNames names;
  names.video = videoExtension.empty() ? "" : baseLeaf + videoExtension;
  names.wav = baseLeaf + ".wav";
  names.audio = baseLeaf + "_16ch.wav";
  return names;
}

std::string ClipSideText(const Clip& clip, const ClipFileNames& names, double videoOffsetMs) {
  OrderedJson side;
  side["audio"] = names.audio;
  side["wav"] = names.wav;
  side["video"] = names.video.empty() ? OrderedJson(nullptr) : OrderedJson(names.video);
  const std::string recorded = RecordedTime(clip.stamp);
  side["recorded"] = recorded.empty() ? OrderedJson(nullptr) : OrderedJson(recorded);
  side["channels"] = kSrpChannels;
  side["sampleRate"] = clip.sampleRate;
  side["frames"] = static_cast<long long>(clip.audio16.size() / kSrpChannels);
  side["soundFrame"] = static_cast<long long>(clip.soundFrame);
  side["mapBlockStart"] = static_cast<long long>(clip.mapBlockStart);
  side["mapBlockFrames"] = kSrpBlockFrames;
  side["bandLowHz"] = clip.band.low;
  side["bandHighHz"] = clip.band.high;
  side["mirror"] = clip.mirror;
  side["flip"] = clip.flip;
  side["fieldOfViewDegrees"] = {Rounded(FieldOfViewDegrees(kPictureWidth, clip.focalPixels), 2),
                                Rounded(FieldOfViewDegrees(kPictureHeight, clip.focalPixels), 2)};
  side["focalLengthPixels"] = Rounded(clip.focalPixels, 6);
  side["videoOffsetMs"] = std::llround(videoOffsetMs);
  side["levelDbfs"] = Rounded(clip.level, 2);
  // Under its first name too, for tools written against older side files.
  side["level"] = Rounded(clip.level, 2);
  side["peakPixel"] = {clip.peakX, clip.peakY};
  side["mapMethod"] = clip.method != nullptr ? clip.method->name : kMapMethods[0].name;
  side["averageSeconds"] = Rounded(clip.averageSeconds, 3);
  side["exponent"] = clip.exponent;
  side["replayMaps"] = clip.mapPerFrame ? "frame" : "one";
  side["replayWindowFrames"] = clip.replayWindowFrames;
  return side.dump(2) + "\n";
}

bool WriteTextFile(const std::string& path, const std::string& text, std::string& reason) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    reason = std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (!ok) reason = std::strerror(errno != 0 ? errno : ENOSPC);
  if (std::fclose(file) != 0 && ok) {
    reason = std::strerror(errno);
    ok = false;
  }
  return ok;
}

namespace {

enum class Field { kAbsent, kGood, kBad };

// What a value is, for "<key> is a string" ("is null", "is true").
std::string KindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
      return value.dump();
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

// Reads the side file's fields, each checked for its type and then for its
// range; every problem goes into side.problems.
struct FieldReader {
  const Json& root;
  ClipSide& side;

  void Problem(const std::string& text) { side.problems.push_back(text); }

  // The field's value when it has the type that isType accepts; kBad (said)
  // for another type, kAbsent (said when required) for none.
  template <typename IsType>
  Field Find(const char* key, bool required, IsType isType, const Json** value) {
    const auto it = root.find(key);
    if (it == root.end()) {
      if (required) Problem(std::string(key) + " missing");
      return Field::kAbsent;
    }
    if (!isType(*it)) {
      Problem(std::string(key) + " is " + KindOf(*it));
      return Field::kBad;
    }
    *value = &*it;
    return Field::kGood;
  }

  Field Number(const char* key, bool required, double& out) {
    const Json* value = nullptr;
    const Field f = Find(key, required, [](const Json& v) { return v.is_number(); }, &value);
    if (f == Field::kGood) out = value->get<double>();
    return f;
  }

  Field Bool(const char* key, bool required, bool& out) {
    const Json* value = nullptr;
    const Field f = Find(key, required, [](const Json& v) { return v.is_boolean(); }, &value);
    if (f == Field::kGood) out = value->get<bool>();
    return f;
  }

  // A text field; null counts as absent where nullable (a clip without a
  // video).
  Field Text(const char* key, bool nullable, std::string& out) {
    const Json* value = nullptr;
    const Field f = Find(
        key, false, [nullable](const Json& v) { return v.is_string() || (nullable && v.is_null()); },
        &value);
    if (f == Field::kGood && value->is_string()) out = value->get<std::string>();
    return f;
  }

  // "<key> <value as written> is not <what>", for a value out of range.
  void OutOfRange(const char* key, const std::string& what) {
    Problem(std::string(key) + " " + root.at(key).dump() + " is not " + what);
  }
};

bool Whole(double v) { return v == std::floor(v); }

// The text of a regular file of at most kLongestSideFile bytes; false when
// it cannot be read, with *tooLong set for a longer one.
bool ReadSmallFile(const std::string& path, std::string& text, bool& tooLong) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[4096];
  std::size_t got = 0;
  tooLong = false;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, got);
    if (text.size() > kLongestSideFile) {
      tooLong = true;
      break;
    }
  }
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

// Parses text as JSON; false with what is wrong in a few words. nlohmann's
// own exceptions are caught here: the syntax error's byte is only told
// through them.
bool ParseSide(const std::string& text, Json& root, std::string& problem) {
  if (text.empty()) {
    problem = "empty";
    return false;
  }
  try {
    root = Json::parse(text);
  } catch (const Json::parse_error& e) {
    problem = "not JSON (syntax error at byte " + std::to_string(e.byte) + ")";
    return false;
  } catch (const Json::exception& e) {
    // A number beyond a double, for one: "[json.exception.out_of_range.406]
    // number overflow parsing '1e400'".
    std::string what = e.what();
    const std::size_t cut = what.find("] ");
    problem = "not JSON (" + (cut == std::string::npos ? what : what.substr(cut + 2)) + ")";
    return false;
  }
  if (!root.is_object()) {
    problem = "not a JSON object but " + KindOf(root);
    return false;
  }
  return true;
}

}  // namespace

ClipSide ReadClipSide(const std::string& audioPath) {
  ClipSide side;
  const std::string suffix = "_16ch.wav";
  if (audioPath.size() <= suffix.size() ||
      audioPath.compare(audioPath.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return side;
  }
  const std::string sidePath = audioPath.substr(0, audioPath.size() - suffix.size()) + ".json";
  // Only a regular file is read: opening a FIFO or a device of that name
  // would wait for ever (or read without end).
  struct stat st;
  if (stat(sidePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return side;
  std::string text;
  bool tooLong = false;
  if (!ReadSmallFile(sidePath, text, tooLong)) return side;
  side.found = true;
  side.path = sidePath;
  if (tooLong) {
    side.problems.push_back("longer than 1 MB, not a clip's side file");
    return side;
  }
  Json root;
  std::string problem;
  if (!ParseSide(text, root, problem)) {
    side.problems.push_back(problem);
    return side;
  }

  FieldReader read{root, side};
  double start = 0.0;
  if (read.Number("mapBlockStart", true, start) == Field::kGood) {
    if (start >= 0.0 && start < 9e15 && Whole(start)) {
      side.blockKnown = true;
      side.mapBlockStart = static_cast<long long>(start);
    } else {
      read.OutOfRange("mapBlockStart", "a frame of the recording");
    }
  }
  read.Bool("mirror", true, side.mirror);
  read.Bool("flip", true, side.flip);
  // The band the clip's map was made over (key B, --band): within 100 Hz
  // and half the highest rate. Older side files name none; one half alone
  // is a damaged file.
  double low = 0.0;
  double high = 0.0;
  const bool bandNamed = root.contains("bandLowHz") || root.contains("bandHighHz");
  const Field lowField = read.Number("bandLowHz", bandNamed, low);
  const Field highField = read.Number("bandHighHz", bandNamed, high);
  if (lowField == Field::kGood && highField == Field::kGood) {
    if (Whole(low) && Whole(high) && low >= 100.0 && low < high && high <= 96000.0) {
      side.hasBand = true;
      side.band.low = static_cast<int>(low);
      side.band.high = static_cast<int>(high);
    } else {
      side.problems.push_back("bandLowHz " + root.at("bandLowHz").dump() + " to bandHighHz " +
                              root.at("bandHighHz").dump() + " is not a band of 100 to 96000 Hz");
    }
  }
  // The lens the clip's map was made for (--fov 1 to 170); older side files
  // have none.
  double focal = 0.0;
  if (read.Number("focalLengthPixels", false, focal) == Field::kGood) {
    if (focal >= FocalLengthForFov(170.0) && focal <= FocalLengthForFov(1.0)) {
      side.focalPixels = focal;
    } else {
      read.OutOfRange("focalLengthPixels", "the lens of a field of view of 1 to 170 degrees");
    }
  }
  // The map method and its settings.
  std::string method;
  if (read.Text("mapMethod", false, method) == Field::kGood) {
    side.method = FindMapMethod(method);
    if (side.method == nullptr) read.OutOfRange("mapMethod", "a map method of this program");
  }
  double average = 0.0;
  if (read.Number("averageSeconds", false, average) == Field::kGood) {
    if (average >= kMinAverageSeconds && average <= kMaxAverageSeconds) {
      side.averageSeconds = average;
    } else {
      read.OutOfRange("averageSeconds", "within 0.02 to 60 s");
    }
  }
  double exponent = 0.0;
  if (read.Number("exponent", false, exponent) == Field::kGood) {
    if (Whole(exponent) && exponent >= kMinExponent && exponent <= kMaxExponent) {
      side.exponent = static_cast<int>(exponent);
    } else {
      read.OutOfRange("exponent", "a whole number from 1 to 64");
    }
  }
  // The level under its name with the unit, or under the older one.
  const char* levelKey = root.contains("levelDbfs") ? "levelDbfs" : "level";
  side.hasLevel = read.Number(levelKey, false, side.levelDbfs) == Field::kGood;
  read.Text("audio", false, side.names.audio);
  read.Text("wav", false, side.names.wav);
  read.Text("video", true, side.names.video);
  read.Text("recorded", true, side.recorded);
  return side;
}

std::string ClipSideProblemText(const ClipSide& side) {
  if (side.problems.empty()) return "";
  std::string text = "side file " + side.path + ": ";
  for (std::size_t i = 0; i < side.problems.size(); ++i) {
    text += (i == 0 ? "" : ", ") + side.problems[i];
  }
  return text + "; the command line's settings are used";
}
