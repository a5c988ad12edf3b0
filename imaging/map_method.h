#pragma once
// The beamformer's map methods: how a block of the 16 channels becomes a
// map. Each is a record with its name and its one operation; the options,
// the key that cycles them, the side file and the offline analysis find a
// method by name, and every map maker calls the record without asking which
// method it is.
//
//   srp-phat    the steered response power of the phase-transformed spectra
//               of one block: every bin weighs alike, so sudden and
//               broadband sounds stand out at once. The default, and what
//               the sound trigger's clips have always shown.
//   steady      the conventional beamformer on the cross-spectral matrix of
//               every bin, averaged over time, with its diagonal removed (the
//               microphones' own noise does not fill the map). Its values
//               are levels: a plane wave reads, at its own cell, what one
//               microphone hears of it. Finds hums and tones that one block
//               cannot.
//   functional  functional beamforming on the same average, each bin's
//               matrix first divided by its trace so that every bin weighs
//               alike: (w^H C^(1/nu) w)^nu summed over the band. Narrow
//               peaks that keep two steady sources apart.

#include <complex>
#include <string>
#include <vector>

class Srp;

struct MapMethod {
  const char* name;
  // The map's values are levels (the dB display's 0 dB is the peak's level);
  // otherwise they are relative, and the peak direction's level comes from
  // Srp::PeakLevel.
  bool levels;
  // The map carries a time average from one block to the next, so maps must
  // be made in time order, each hopFrames after the one before.
  bool averages;
  // Makes the map of one block into srp.map (Srp::Process's contract) and
  // returns the block's level in dBFS.
  double (*process)(Srp& srp, const float* block, double smoothing);
};

constexpr int kMapMethodCount = 3;
extern const MapMethod kMapMethods[kMapMethodCount];

// The method of that name, or null.
const MapMethod* FindMapMethod(const std::string& name);
// The method after m in kMapMethods, the first after the last (the key's
// cycle).
const MapMethod& NextMapMethod(const MapMethod& m);
// "srp-phat, steady, functional", for messages.
std::string MapMethodNames();

// The settings of the averaging methods and their ranges.
constexpr double kDefaultAverageSeconds = 0.35;
constexpr double kMinAverageSeconds = 0.02;
constexpr double kMaxAverageSeconds = 60.0;
constexpr int kDefaultExponent = 16;
constexpr int kMinExponent = 1;
constexpr int kMaxExponent = 64;

// The time average of the averaging methods: exponentially decayed sums,
// each block weighing exp(-hop / (average seconds x rate)) of the one after
// it, divided by the decayed count of blocks so that the first blocks are
// not faded in.
struct MapAverage {
  double weight = 0.0;        // decayed count of the blocks summed
  std::vector<double> power;  // steady: the blocks' level maps, 1,200 cells
  // functional: per bin position, the 16 x 16 cross-spectral matrix
  // (column-major, as Eigen keeps it)
  std::vector<std::complex<double>> spectra;
  // functional: the lag rows of every bin's root (see functional_map.cpp),
  // kept for the maps that do not renew them all.
  std::vector<float> roots;
  long long blocks = 0;  // blocks in the average (one map each)
};

// The weight of the sums so far when one more block comes in.
double AverageDecay(const Srp& srp);

// How far before a block an averaging method's map of it reaches back: three
// time constants in whole hops, at most 10 s; 0 for the other methods.
long long AverageLeadFrames(const Srp& srp);

// Makes srp's map of the block that starts at frame blockStart of samples
// (16 interleaved channels, smoothing 0): a one-block method from that block
// alone; an averaging method from a fresh average over the blocks hopFrames
// apart that end with it, reaching back at most lead frames and not before
// the samples' start. Returns the block's level in dBFS.
double MapOfBlockAt(Srp& srp, const float* samples, long long blockStart, long long lead);
