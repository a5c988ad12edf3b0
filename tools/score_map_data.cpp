// Scores the maps of a map-data CSV (tavrisk --offline FILE --video
// --map-data) against the cells where the sources really are:
//   tavrisk_score_map_data CSV --cell C,R [--cell C,R] [--loud DB] [--maxima-within DB]
// The CSV: a header row (any), then per map "time_s,level_dBFS," and 1,200
// values, the cells' dB relative to the map's peak, row 0 first, 40 a row.
// A cell counts as found when the map's point is within 1 cell of it
// (Chebyshev distance, so the 8 cells around it count).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kColumns = 40;
constexpr int kRows = 30;
constexpr int kCells = kColumns * kRows;

const char kUsage[] =
    "usage: %s CSV --cell C,R [--cell C,R] [--loud DB] [--maxima-within DB]\n"
    "  --cell C,R          a source's true cell (column 0..39, row 0..29); twice for two\n"
    "  --loud DB           count only maps within DB of the loudest map's level\n"
    "  --maxima-within DB  two sources: only local maxima within DB of the peak count\n"
    "Prints \"maps N  within 1 cell P %%\"; with two sources \"maps N  near either P %%\n"
    "both found Q %%\" (the two highest local maxima near the two sources, one each).\n";

struct Cell {
  int column;
  int row;
};

struct Map {
  double level = 0.0;
  std::vector<double> db;  // kCells, row by row
};

bool Near(const Cell& a, const Cell& b) {
  return std::abs(a.column - b.column) <= 1 && std::abs(a.row - b.row) <= 1;
}

// A value that is not a number (a map of silence) sorts below all others.
double Value(double v) { return std::isnan(v) ? -INFINITY : v; }

bool ParseNumber(const char*& p, double& v) {
  char* end = nullptr;
  errno = 0;
  v = std::strtod(p, &end);
  if (end == p) return false;
  p = end;
  return true;
}

// One data row; false when it is not "time,level," and kCells numbers.
bool ParseRow(const std::string& line, Map& map) {
  const char* p = line.c_str();
  double time = 0.0;
  if (!ParseNumber(p, time) || *p++ != ',') return false;
  if (!ParseNumber(p, map.level) || *p++ != ',') return false;
  map.db.resize(kCells);
  for (int i = 0; i < kCells; ++i) {
    if (!ParseNumber(p, map.db[static_cast<std::size_t>(i)])) return false;
    if (i + 1 < kCells && *p++ != ',') return false;
  }
  while (*p == ' ' || *p == '\r') ++p;
  return *p == '\0';
}

Cell PeakCell(const Map& map) {
  int best = 0;
  for (int i = 1; i < kCells; ++i) {
    if (Value(map.db[static_cast<std::size_t>(i)]) > Value(map.db[static_cast<std::size_t>(best)])) best = i;
  }
  return Cell{best % kColumns, best / kColumns};
}

// The cells that are higher than every 8-neighbour, highest first. Of equal
// neighbours the first in row order counts, so a flat top is one maximum.
std::vector<int> LocalMaxima(const Map& map, double within) {
  std::vector<int> maxima;
  double peak = -INFINITY;
  for (double v : map.db) peak = std::max(peak, Value(v));
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      const int i = r * kColumns + c;
      const double v = Value(map.db[static_cast<std::size_t>(i)]);
      if (v == -INFINITY || v < peak - within) continue;
      bool top = true;
      for (int dr = -1; dr <= 1 && top; ++dr) {
        for (int dc = -1; dc <= 1 && top; ++dc) {
          const int rr = r + dr;
          const int cc = c + dc;
          if ((dr == 0 && dc == 0) || rr < 0 || rr >= kRows || cc < 0 || cc >= kColumns) continue;
          const int j = rr * kColumns + cc;
          const double w = Value(map.db[static_cast<std::size_t>(j)]);
          top = j < i ? v > w : v >= w;
        }
      }
      if (top) maxima.push_back(i);
    }
  }
  std::stable_sort(maxima.begin(), maxima.end(), [&](int a, int b) {
    return Value(map.db[static_cast<std::size_t>(a)]) > Value(map.db[static_cast<std::size_t>(b)]);
  });
  return maxima;
}

bool ParseCell(const char* text, Cell& cell) {
  char* end = nullptr;
  const long c = std::strtol(text, &end, 10);
  if (end == text || *end != ',') return false;
  const char* rest = end + 1;
  const long r = std::strtol(rest, &end, 10);
  if (end == rest || *end != '\0') return false;
  if (c < 0 || c >= kColumns || r < 0 || r >= kRows) return false;
  cell = Cell{static_cast<int>(c), static_cast<int>(r)};
  return true;
}

bool ParseDb(const char* text, double& db) {
  char* end = nullptr;
  db = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(db) && db >= 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::printf(kUsage, argv[0]);
      return 0;
    }
  }
  std::string path;
  std::vector<Cell> cells;
  double loud = INFINITY;
  double within = INFINITY;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = value != nullptr;
    if (option == "--cell") {
      Cell cell{};
      ok = ok && ParseCell(value, cell) && cells.size() < 2;
      cells.push_back(cell);
    } else if (option == "--loud") {
      ok = ok && ParseDb(value, loud);
    } else if (option == "--maxima-within") {
      ok = ok && ParseDb(value, within);
    } else if (option.compare(0, 1, "-") != 0 && path.empty()) {
      path = option;
      continue;
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      std::fprintf(stderr, kUsage, argv[0]);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "%s: missing or bad value\n", option.c_str());
      std::fprintf(stderr, kUsage, argv[0]);
      return 2;
    }
    ++i;
  }
  if (path.empty() || cells.empty()) {
    std::fprintf(stderr, kUsage, argv[0]);
    return 2;
  }

  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::vector<Map> maps;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (number == 1) continue;  // the header
    if (line.empty() || line == "\r") continue;
    Map map;
    if (!ParseRow(line, map)) {
      std::fprintf(stderr, "%s:%d: not a map (time, level and %d numbers)\n", path.c_str(), number, kCells);
      return 1;
    }
    maps.push_back(std::move(map));
  }
  if (in.bad()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }

  if (maps.empty()) {
    std::fprintf(stderr, "%s holds no maps\n", path.c_str());
    return 1;
  }
  double loudest = -INFINITY;
  for (const Map& m : maps) loudest = std::max(loudest, Value(m.level));
  int counted = 0;
  int nearFirst = 0;  // one source: near it; two: near either
  int bothFound = 0;
  for (const Map& m : maps) {
    if (std::isfinite(loud) && !(Value(m.level) >= loudest - loud)) continue;
    ++counted;
    const Cell peak = PeakCell(m);
    bool near = false;
    for (const Cell& c : cells) near = near || Near(peak, c);
    if (near) ++nearFirst;
    if (cells.size() == 2) {
      const std::vector<int> maxima = LocalMaxima(m, within);
      if (maxima.size() >= 2) {
        const Cell a{maxima[0] % kColumns, maxima[0] / kColumns};
        const Cell b{maxima[1] % kColumns, maxima[1] / kColumns};
        if ((Near(a, cells[0]) && Near(b, cells[1])) || (Near(a, cells[1]) && Near(b, cells[0]))) ++bothFound;
      }
    }
  }
  const auto percent = [&](int n) { return counted > 0 ? 100.0 * n / counted : 0.0; };
  std::string left;
  if (std::isfinite(loud)) {
    char text[96];
    std::snprintf(text, sizeof text, "  (%d quieter maps left out)", static_cast<int>(maps.size()) - counted);
    left = text;
  }
  if (cells.size() == 1) {
    std::printf("maps %d  within 1 cell %.1f %%%s\n", counted, percent(nearFirst), left.c_str());
  } else {
    std::printf("maps %d  near either %.1f %%  both found %.1f %%%s\n", counted, percent(nearFirst),
                percent(bothFound), left.c_str());
  }
  return 0;
}
