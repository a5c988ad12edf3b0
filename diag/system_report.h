#pragma once
// The system report: a fixed set of log lines describing the machine at the
// start of live mode (operating system, processor and memory, the versions of
// the library files beside the program, the active IPv4 adapters).
//
// The lines are made here once (system_report.cpp) from the facts that each
// platform gathers (system_report_linux.cpp, system_report_windows.cpp).
// Nothing in the report fails: a query that fails gives its placeholder.
//
// Thread safety: every call may be made from any thread; the platform
// queries keep no state.

#include <cstdint>
#include <string>
#include <vector>

// One IPv4 address of an adapter that is up and not a loopback.
struct AdapterAddress {
  std::string address;          // dotted decimal
  std::string name;             // the adapter's name as the system shows it, UTF-8
  std::uint32_t speedMbps = 0;  // link speed; 0 when the system does not know it
};

// What one platform tells about the machine.
struct SystemFacts {
  std::string osName;         // "Windows", "Linux"
  unsigned long osMajor = 0;  // 0 when unknown, as are the next two
  unsigned long osMinor = 0;
  unsigned long osBuild = 0;
  std::string processorName = "?";
  unsigned logicalProcessors = 0;  // 0 when unknown
  std::uint64_t physicalMemoryBytes = 0;
  std::vector<AdapterAddress> adapters;  // in the system's order; empty when the query failed
};

// The camera maker's library files whose versions the report shows, looked
// for in the program's folder, in this order. OpenCV is not among them: the
// Windows program links it statically, so there is no file to look for; its
// line gives the version built into the program.
constexpr int kReportLibraryCount = 4;
extern const char* const kReportLibraries[kReportLibraryCount];

// Gathers the facts of this machine (platform file). Never fails: what cannot
// be read keeps its placeholder.
SystemFacts GatherSystemFacts();

// "%u.%u.%u.%u" from the file version of the file's fixed version
// information, or "?" when the file is missing or has no readable version
// (platform file).
std::string FileVersionText(const std::string& path);

// The report's messages, in order: the OS line, the CPU line, one "DLL:" line
// per library (versions[i] belongs to kReportLibraries[i]; a missing entry
// reads "?"), "OpenCV: <opencvVersion>", one "adapter:" line per address.
std::vector<std::string> SystemReportLines(const SystemFacts& facts,
                                           const std::vector<std::string>& versions,
                                           const std::string& opencvVersion);

// "%u.%u.%u.%u" from the two words of a file version: the upper and lower 16
// bits of the most significant word, then of the least significant one.
std::string FileVersionFromWords(std::uint32_t ms, std::uint32_t ls);

// Memory in units of 2^30 bytes, as the CPU line shows it.
double MemoryGigabytes(std::uint64_t bytes);

// Link speed in megabits per second from bits per second (integer division),
// as an unsigned 32-bit number.
std::uint32_t LinkSpeedMbps(std::uint64_t bitsPerSecond);

// Logs the report's lines through LogPrint: the facts of this machine, the
// versions of the library files in ProgramDirectory() and the version of the
// OpenCV the program is built with (cv::getVersionString(): this folder does
// not use OpenCV).
void SystemReport(const std::string& opencvVersion);
