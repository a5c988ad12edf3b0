// The system report from the real Windows calls (under Wine: Wine's answers),
// checked against other sources of the same facts: the registry's own
// version keys, other system calls, and under Wine the Linux files behind
// them (drive Z: is the Linux root).
#include "diag/system_report.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <gtest/gtest.h>

#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag/log.h"
#include "diag/platform.h"
#include "support/windows_test_support.h"

namespace {

std::string BuildFile(const char* path) {
  std::string name = path;
  if (!name.empty() && name[0] == '/') {
    name = "Z:" + name;
    for (char& c : name) {
      if (c == '/') c = '\\';
    }
  }
  return name;
}

const std::string kVersionedDll = BuildFile(TAVRISK_PUCLIB_FILE);  // file version 1.2.3.4

std::string ThisProgram() {
  char path[MAX_PATH + 1] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return path;
}

bool WriteText(const std::string& path, const char* text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fputs(text, f);
  return std::fclose(f) == 0;
}

std::string RegistryText(const char* key, const char* name) {
  char value[256] = {};
  DWORD size = sizeof value;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS) {
    return "";
  }
  return value;
}

bool RegistryNumber(const char* key, const char* name, DWORD* number) {
  DWORD size = sizeof *number;
  return RegGetValueA(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, number, &size) ==
         ERROR_SUCCESS;
}

// The value of the first "key : value" line of a Linux /proc file.
std::string ProcValue(const std::string& content, const std::string& key) {
  std::size_t at = 0;
  while (at < content.size()) {
    std::size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(at, end - at);
    at = end + 1;
    if (line.compare(0, key.size(), key) != 0) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t first = line.find_first_not_of(" \t", colon + 1);
    std::size_t last = line.find_last_not_of(" \t\r");
    return first == std::string::npos ? "" : line.substr(first, last + 1 - first);
  }
  return "";
}

// The processor's brand string from the processor itself (CPUID leaves
// 0x80000002 to 0x80000004); "" when it has none.
void Cpuid(unsigned int leaf, unsigned int (&registers)[4]) {
#if defined(_MSC_VER)
  int values[4];
  __cpuid(values, static_cast<int>(leaf));
  for (int i = 0; i < 4; ++i) registers[i] = static_cast<unsigned int>(values[i]);
#else
  __cpuid(leaf, registers[0], registers[1], registers[2], registers[3]);
#endif
}

std::string BrandString() {
  unsigned int registers[4];
  Cpuid(0x80000000u, registers);
  if (registers[0] < 0x80000004u) return "";
  char text[49] = {};
  for (unsigned int leaf = 0; leaf < 3; ++leaf) {
    Cpuid(0x80000002u + leaf, registers);
    std::memcpy(text + 16 * leaf, registers, 16);
  }
  return text;
}

std::string Trimmed(const std::string& text) {
  std::size_t first = text.find_first_not_of(' ');
  std::size_t last = text.find_last_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first, last + 1 - first);
}

TEST(SystemReportWindowsTest, OsVersionAgreesWithTheRegistry) {
  SystemFacts facts = GatherSystemFacts();
  EXPECT_EQ(facts.osName, "Windows");
  const char* key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  // Windows 10 and later keep the numbers apart; older ones only as "6.1".
  DWORD major = 0;
  DWORD minor = 0;
  if (!RegistryNumber(key, "CurrentMajorVersionNumber", &major) ||
      !RegistryNumber(key, "CurrentMinorVersionNumber", &minor)) {
    std::string text = RegistryText(key, "CurrentVersion");
    ASSERT_EQ(std::sscanf(text.c_str(), "%lu.%lu", &major, &minor), 2) << text;
  }
  const std::string build = RegistryText(key, "CurrentBuildNumber");
  ASSERT_FALSE(build.empty());
  EXPECT_EQ(facts.osMajor, major);
  EXPECT_EQ(facts.osMinor, minor);
  EXPECT_EQ(facts.osBuild, std::strtoul(build.c_str(), nullptr, 10));
  EXPECT_GT(facts.osBuild, 0u);
}

TEST(SystemReportWindowsTest, ProcessorAndMemoryAgreeWithOtherSources) {
  SystemFacts facts = GatherSystemFacts();
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  EXPECT_EQ(facts.logicalProcessors, system.dwNumberOfProcessors);
  EXPECT_NE(facts.processorName, "?");
  EXPECT_FALSE(facts.processorName.empty());
  EXPECT_LE(facts.processorName.size(), 255u);
  EXPECT_GT(facts.physicalMemoryBytes, 0u);

  // The name is the processor's brand string, as the processor itself tells
  // it (the system may drop the spaces around it).
  std::string brand = BrandString();
  if (!brand.empty()) {
    EXPECT_EQ(facts.processorName, Trimmed(brand));
  }
  if (!RunningUnderWine()) return;

  // Under Wine the memory is the Linux kernel's total, rounded down to whole
  // pages.
  const std::string total = ProcValue(ReadWholeFile("Z:\\proc\\meminfo"), "MemTotal");
  ASSERT_FALSE(total.empty());
  const unsigned long long bytes = std::strtoull(total.c_str(), nullptr, 10) * 1024ull;
  EXPECT_LE(facts.physicalMemoryBytes, bytes);
  EXPECT_GT(facts.physicalMemoryBytes + 65536u, bytes);
}

// The same adapters through the older IPv4 address table and the interface
// rows: every address of an interface that is up and not a loopback.
std::vector<std::string> AdaptersFromAddressTable() {
  std::vector<std::string> entries;
  ULONG size = 0;
  if (GetIpAddrTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) return entries;
  std::vector<ULONGLONG> buffer(size / sizeof(ULONGLONG) + 1, 0);
  MIB_IPADDRTABLE* table = reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data());
  if (GetIpAddrTable(table, &size, FALSE) != NO_ERROR) return entries;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    MIB_IF_ROW2 row;
    std::memset(&row, 0, sizeof row);
    row.InterfaceIndex = table->table[i].dwIndex;
    if (GetIfEntry2(&row) != NO_ERROR) continue;
    if (row.OperStatus != IfOperStatusUp || row.Type == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    in_addr address;
    address.S_un.S_addr = table->table[i].dwAddr;
    char text[64] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    char name[512] = {};
    WideCharToMultiByte(CP_UTF8, 0, row.Alias, -1, name, sizeof name, nullptr, nullptr);
    entries.push_back(std::string(text) + " / " + name + " / " +
                      std::to_string(row.TransmitLinkSpeed / 1000000u));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST(SystemReportWindowsTest, AdaptersAgreeWithTheAddressTable) {
  SystemFacts facts = GatherSystemFacts();
  std::vector<std::string> reported;
  for (const AdapterAddress& a : facts.adapters) {
    EXPECT_NE(a.address.compare(0, 4, "127."), 0) << "a loopback address was reported";
    reported.push_back(a.address + " / " + a.name + " / " + std::to_string(a.speedMbps));
  }
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, AdaptersFromAddressTable());
}

TEST(SystemReportWindowsTest, FileVersionComesFromTheFixedFileInformation) {
  const std::string folder = FreshTestFolder("file_version");
  const std::string junk = folder + "\\junk.dll";
  ASSERT_TRUE(WriteText(junk, "not a program file"));
  const struct {
    std::string path;
    const char* version;
  } cases[] = {
      {kVersionedDll, "1.2.3.4"},         // file version, not the product version 9.9.9.9
      {ThisProgram(), "?"},               // a program without a version record
      {junk, "?"},                        // not a program file at all
      {folder + "\\missing.dll", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileVersionText(c.path), c.version) << c.path;
}

// In a copy of this program whose folder holds the test DLL as PUCLIB.dll,
// this program itself as PICCLIB.dll (no version record) and a text file as
// IGETHERB.dll: the report's lines in the log.
TAVRISK_CHILD(Report) {
  LogOpen();
  SystemReport("4.6.0-test");
  LogClose();
  return 0;
}

TEST(SystemReportWindowsTest, ReportLinesInOrderWithTheFilesBesideTheProgram) {
  const std::string folder = FreshTestFolder("system_report");
  const std::string program = CopySelfInto(folder, "report_child.exe");
  ASSERT_FALSE(program.empty());
  ASSERT_TRUE(CopyFileA(kVersionedDll.c_str(), (folder + "\\PUCLIB.dll").c_str(), FALSE));
  ASSERT_TRUE(CopyFileA(ThisProgram().c_str(), (folder + "\\PICCLIB.dll").c_str(), FALSE));
  ASSERT_TRUE(WriteText(folder + "\\IGETHERB.dll", "not a program file"));
  ChildOptions options;
  options.shareOutput = true;
  std::string error;
  ASSERT_EQ(RunChildProgram(program, "Report", options, &error), 0) << error;

  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\logs\\*.log").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  FindClose(search);
  std::vector<std::string> messages;
  const std::string content = ReadWholeFile(folder + "\\logs\\" + found.cFileName);
  std::size_t at = 0;
  while (at < content.size()) {
    std::size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 25) messages.push_back(line.substr(25));
    at = end + 1;
  }

  // This process sees the same machine: the lines the child should have
  // written, from its facts; the files are the child's.
  SystemFacts facts = GatherSystemFacts();
  char cpu[512];
  std::snprintf(cpu, sizeof cpu, "CPU: %s / %u logical processors / memory %.1f GB",
                facts.processorName.c_str(), facts.logicalProcessors,
                static_cast<double>(facts.physicalMemoryBytes) / (1024.0 * 1024.0 * 1024.0));
  std::vector<std::string> expected = {
      "OS: Windows " + std::to_string(facts.osMajor) + "." + std::to_string(facts.osMinor) +
          " build " + std::to_string(facts.osBuild),
      cpu,
      "DLL: PUCLIB.dll           1.2.3.4",
      "DLL: PUCUTIL.dll          ?",
      "DLL: IGETHERB.dll         ?",
      "DLL: PICCLIB.dll          ?",
      "OpenCV: 4.6.0-test",
  };
  for (const AdapterAddress& a : facts.adapters) {
    expected.push_back("adapter: " + a.address + " / " + a.name + " / " +
                       std::to_string(a.speedMbps) + " Mbps");
  }
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].compare(0, 10, "log file: "), 0) << messages[0];
  messages.erase(messages.begin());
  EXPECT_EQ(messages, expected);
}

}  // namespace
