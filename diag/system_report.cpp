/*
 * Turns the facts about the machine into log lines. SystemReport gathers the facts and one version
 * text per library, then logs what SystemReportLines makes of them. SystemReportLines queries
 * nothing itself, so its result depends on its arguments alone. The versions are matched to
 * kReportLibraries by index, so both must keep the same order.
 */
#include "diag/system_report.h"

#include "diag/format_into.h"
#include "diag/log.h"
#include "diag/platform.h"

const char* const kReportLibraries[kReportLibraryCount] = {
    "PUCLIB.dll", "PUCUTIL.dll", "IGETHERB.dll", "PICCLIB.dll",
};

std::string FileVersionFromWords(std::uint32_t ms, std::uint32_t ls) {
  char text[64];
  FormatInto(text, "%u.%u.%u.%u", static_cast<unsigned>(ms >> 16),
             static_cast<unsigned>(ms & 0xffffu), static_cast<unsigned>(ls >> 16),
             static_cast<unsigned>(ls & 0xffffu));
  return text;
}

double MemoryGigabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

std::uint32_t LinkSpeedMbps(std::uint64_t bitsPerSecond) {
  return static_cast<std::uint32_t>(bitsPerSecond / 1000000u);
}

std::vector<std::string> SystemReportLines(const SystemFacts& facts,
                                           const std::vector<std::string>& versions,
                                           const std::string& opencvVersion) {
  std::vector<std::string> lines;
  // The processor and adapter names hold up to 255 bytes each; 1,024 bytes
  // hold every line whole, as the log does.
  char line[1024];
  FormatInto(line, "OS: %s %lu.%lu build %lu", facts.osName.c_str(), facts.osMajor, facts.osMinor,
             facts.osBuild);
  // The text is copied into the vector here, so the same buffer can be overwritten for the next
  // line.
  lines.emplace_back(line);
  FormatInto(line, "CPU: %s / %u logical processors / memory %.1f GB", facts.processorName.c_str(),
             facts.logicalProcessors, MemoryGigabytes(facts.physicalMemoryBytes));
  lines.emplace_back(line);
  for (int i = 0; i < kReportLibraryCount; ++i) {
    // The size check lets versions be shorter than the library list without reading past its end.
    const char* version = static_cast<std::size_t>(i) < versions.size()
                              ? versions[static_cast<std::size_t>(i)].c_str()
                              : "?";
    FormatInto(line, "DLL: %-20s %s", kReportLibraries[i], version);
    lines.emplace_back(line);
  }
  FormatInto(line, "OpenCV: %s", opencvVersion.c_str());
  lines.emplace_back(line);
  for (const AdapterAddress& a : facts.adapters) {
    FormatInto(line, "adapter: %s / %s / %u Mbps", a.address.c_str(), a.name.c_str(),
               static_cast<unsigned>(a.speedMbps));
    lines.emplace_back(line);
  }
  return lines;
}

void SystemReport(const std::string& opencvVersion) {
  SystemFacts facts = GatherSystemFacts();
  std::vector<std::string> versions;
  const std::string folder = ProgramDirectory();
  for (const char* file : kReportLibraries) {
    versions.push_back(FileVersionText(folder + kPathSeparator + file));
  }
  // The line is passed as an argument, not as the format, so a percent sign in an adapter name is
  // printed as it stands.
  for (const std::string& line : SystemReportLines(facts, versions, opencvVersion)) LogPrint("%s", line.c_str());
}
