// Linux side of the system report: the kernel's version for the OS line,
// /proc/cpuinfo, sysinfo, getifaddrs and /sys/class/net for the rest.
#include "diag/system_report_linux.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "diag/pe_version.h"
#include "diag/system_report.h"

namespace {

std::string ReadTextFile(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::string text;
  char buffer[4096];
  while (text.size() < limit && in.read(buffer, sizeof buffer).gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

// Interface names come from the kernel (at most 15 bytes, no '/'); an alias
// label "eth0:1" shares the speed of its device "eth0".
std::uint32_t InterfaceSpeed(const char* name) {
  std::string device(name);
  device = device.substr(0, device.find(':'));
  if (device.empty() || device == "." || device == ".." || device.find('/') != std::string::npos) {
    return 0;
  }
  return LinkSpeedFromSysfs(ReadTextFile("/sys/class/net/" + device + "/speed", 64));
}

}  // namespace

void ParseKernelRelease(const char* release, unsigned long* major, unsigned long* minor,
                        unsigned long* patch) {
  unsigned long* parts[3] = {major, minor, patch};
  for (unsigned long* p : parts) *p = 0;
  const char* s = release;
  for (int i = 0; i < 3 && s != nullptr; ++i) {
    if (*s < '0' || *s > '9') break;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(s, &end, 10);
    if (errno != 0) break;
    *parts[i] = value;
    s = *end == '.' ? end + 1 : nullptr;
  }
}

std::string ProcessorNameFromCpuinfo(const std::string& cpuinfo) {
  static const char kKey[] = "model name";
  std::size_t at = 0;
  while (at < cpuinfo.size()) {
    std::size_t end = cpuinfo.find('\n', at);
    if (end == std::string::npos) end = cpuinfo.size();
    std::string line = cpuinfo.substr(at, end - at);
    at = end + 1;
    if (line.compare(0, sizeof kKey - 1, kKey) != 0) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t first = line.find_first_not_of(" \t", colon + 1);
    if (first == std::string::npos) continue;
    std::size_t last = line.find_last_not_of(" \t\r");
    std::string name = line.substr(first, last + 1 - first);
    // The name buffer of the report holds 255 bytes.
    if (name.size() > 255) name.resize(255);
    return name;
  }
  return "?";
}

std::uint32_t LinkSpeedFromSysfs(const std::string& text) {
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(s, &end, 10);
  if (end == s || errno != 0 || value < 0 || value > 0xffffffffLL) return 0;
  return static_cast<std::uint32_t>(value);
}

SystemFacts GatherSystemFacts() {
  SystemFacts facts;
  facts.osName = "Linux";
  utsname names;
  if (uname(&names) == 0) {
    ParseKernelRelease(names.release, &facts.osMajor, &facts.osMinor, &facts.osBuild);
  }

  facts.processorName = ProcessorNameFromCpuinfo(ReadTextFile("/proc/cpuinfo", 1 << 20));
  facts.logicalProcessors = std::thread::hardware_concurrency();
  struct sysinfo memory;
  if (sysinfo(&memory) == 0) {
    facts.physicalMemoryBytes =
        static_cast<std::uint64_t>(memory.totalram) * static_cast<std::uint64_t>(memory.mem_unit);
  }

  // Up and running (the operational state), not a loopback, IPv4 only; in
  // the kernel's order of interfaces and addresses.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      const unsigned flags = a->ifa_flags;
      if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
      char text[64] = {};
      const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
      AdapterAddress entry;
      entry.address = text;
      entry.name = a->ifa_name != nullptr ? a->ifa_name : "";
      entry.speedMbps = InterfaceSpeed(entry.name.c_str());
      facts.adapters.push_back(entry);
    }
    freeifaddrs(list);
  }
  return facts;
}

// Linux has no version records of its own; the five files are the Windows
// libraries, so a file that is there is read as the PE file it should be.
std::string FileVersionText(const std::string& path) {
  PeVersion v;
  if (!ReadPeFileVersion(path, &v)) return "?";
  return FileVersionFromWords(v.ms, v.ls);
}
