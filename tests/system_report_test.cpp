// The report's lines from given facts: what both platforms share.
#include "diag/system_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each call builds a fresh copy, so a test can overwrite one fact without touching the others. Two
// adapters share a name and differ only in address, so a report that merged adapters by name would
// fail.
SystemFacts Workstation() {
  SystemFacts f;
  f.osName = "Windows";
  f.osMajor = 10;
  f.osMinor = 0;
  f.osBuild = 19045;
  f.processorName = "Intel(R) Core(TM) i9-12900K";
  f.logicalProcessors = 24;
  f.physicalMemoryBytes = 17179869184ull;  // 16 GiB
  f.adapters = {{"192.168.10.2", "Camera link", 1000},
                {"192.168.10.3", "Camera link", 1000},
                {"10.0.0.7", "Ethernet 2", 100}};
  return f;
}

TEST(SystemReportLinesTest, LinesInOrderAndFormat) {
  // Versions go to the DLL names by position, so the order of this list matters: the first and
  // last are known here, and the "?" entries pass through unchanged.
  std::vector<std::string> lines =
      SystemReportLines(Workstation(), {"1.2.3.4", "?", "?", "2.0.0.11"}, "4.6.0");
  const std::vector<std::string> expected = {
      "OS: Windows 10.0 build 19045",
      "CPU: Intel(R) Core(TM) i9-12900K / 24 logical processors / memory 16.0 GB",
      "DLL: PUCLIB.dll           1.2.3.4",
      "DLL: PUCUTIL.dll          ?",
      "DLL: IGETHERB.dll         ?",
      "DLL: PICCLIB.dll          2.0.0.11",
      "OpenCV: 4.6.0",
      "adapter: 192.168.10.2 / Camera link / 1000 Mbps",
      "adapter: 192.168.10.3 / Camera link / 1000 Mbps",
      "adapter: 10.0.0.7 / Ethernet 2 / 100 Mbps",
  };
  EXPECT_EQ(lines, expected);
  // DLL:, one space, the name, ten spaces of padding to 20 and the separator.
  EXPECT_EQ(lines[2], "DLL: PUCLIB.dll" + std::string(11, ' ') + "1.2.3.4");
}

TEST(SystemReportLinesTest, PlaceholdersWhenNothingIsKnown) {
  SystemFacts unknown;
  unknown.osName = "Linux";
  // An empty version list still gives four DLL lines, each with "?". An empty OpenCV version gets
  // no such placeholder: only the label and its space remain.
  std::vector<std::string> lines = SystemReportLines(unknown, {}, "");
  // One OS line, one CPU line, four DLL lines and one OpenCV line make seven. It is an ASSERT
  // because the checks below index up to 6.
  ASSERT_EQ(lines.size(), 7u);  // no adapter line
  EXPECT_EQ(lines[0], "OS: Linux 0.0 build 0");
  EXPECT_EQ(lines[1], "CPU: ? / 0 logical processors / memory 0.0 GB");
  EXPECT_EQ(lines[2], "DLL: PUCLIB.dll           ?");
  EXPECT_EQ(lines[5], "DLL: PICCLIB.dll          ?");
  EXPECT_EQ(lines[6], "OpenCV: ");
}

TEST(SystemReportLinesTest, LongNamesStayWhole) {
  SystemFacts f = Workstation();
  f.processorName = std::string(255, 'p');
  // 4294967295 is the largest 32-bit unsigned value; formatted as a signed number it would come
  // out as -1.
  f.adapters = {{"255.255.255.255", std::string(255, 'n'), 4294967295u}};
  std::vector<std::string> lines = SystemReportLines(f, {}, "4.6.0");
  EXPECT_EQ(lines[1],
            "CPU: " + std::string(255, 'p') + " / 24 logical processors / memory 16.0 GB");
  // Index 7 is the first adapter line, right after the seven fixed lines.
  EXPECT_EQ(lines[7], "adapter: 255.255.255.255 / " + std::string(255, 'n') + " / 4294967295 Mbps");
}

// The label says GB but the divisor is 2^30: 25275973632 / 1073741824 is 23.54, shown as 23.5. The
// last digit is rounded, not cut, so one byte less than 2^30 still shows 1.0.
TEST(SystemReportLinesTest, MemoryInUnitsOfTwoToThe30) {
  struct Case {
    unsigned long long bytes;
    const char* shown;
  };
  const Case cases[] = {
      {17179869184ull, "16.0"},            // 16 GiB
      {25275973632ull, "23.5"},            // 24,683,568 KiB
      {8ull * 1000 * 1000 * 1000, "7.5"},  // 8 GB decimal is 7.45 GiB
      {1073741823ull, "1.0"},
      {0, "0.0"},
  };
  for (const Case& c : cases) {
    SystemFacts f = Workstation();
    f.physicalMemoryBytes = c.bytes;
    EXPECT_EQ(SystemReportLines(f, {}, "4.6.0")[1],
              std::string("CPU: Intel(R) Core(TM) i9-12900K / 24 logical processors / memory ") +
                  c.shown + " GB")
        << c.bytes;
  }
  EXPECT_DOUBLE_EQ(MemoryGigabytes(17179869184ull), 16.0);
}

TEST(SystemReportLinesTest, LinkSpeedFromBitsPerSecond) {
  EXPECT_EQ(LinkSpeedMbps(1000000000ull), 1000u);
  EXPECT_EQ(LinkSpeedMbps(100000000ull), 100u);
  // This value does not fit in 32 bits, so the parameter has to stay 64 bits wide.
  EXPECT_EQ(LinkSpeedMbps(10000000000ull), 10000u);
  EXPECT_EQ(LinkSpeedMbps(999999ull), 0u);  // integer division
  EXPECT_EQ(LinkSpeedMbps(0), 0u);
}

// Each word carries two 16-bit parts, high half first: 0x00010002 gives 1 and 2. 0xFFFF must print
// as 65535, so the halves are unsigned.
TEST(SystemReportLinesTest, FileVersionFromItsTwoWords) {
  EXPECT_EQ(FileVersionFromWords(0x00010002u, 0x00030004u), "1.2.3.4");
  EXPECT_EQ(FileVersionFromWords(0xFFFFFFFFu, 0x00000000u), "65535.65535.0.0");
  EXPECT_EQ(FileVersionFromWords(0x00040006u, 0x0000FFFFu), "4.6.0.65535");
}

}  // namespace
