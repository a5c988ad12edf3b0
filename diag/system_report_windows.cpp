// Windows side of the system report: RtlGetVersion for the OS line, the
// registry, GlobalMemoryStatusEx and the thread library for the CPU line, the
// version API for the library files, GetAdaptersAddresses for the adapters.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <iphlpapi.h>

#include <cstring>
#include <thread>
#include <vector>

#include "diag/system_report.h"
#include "diag/utf8_windows.h"

namespace {

// RtlGetVersion's record in its wide-character form (OSVERSIONINFOW).
struct OsVersionRecord {
  ULONG size;
  ULONG major;
  ULONG minor;
  ULONG build;
  ULONG platform;
  WCHAR servicePack[128];
};
static_assert(sizeof(OsVersionRecord) == 276, "the OS version record is 276 bytes");

using RtlGetVersionCall = LONG(WINAPI*)(OsVersionRecord*);

constexpr DWORD kNameBytes = 256;
constexpr ULONG kAdapterBufferBytes = 32768;
constexpr ULONG kSoftwareLoopback = 24;  // IF_TYPE_SOFTWARE_LOOPBACK

void ReadOsVersion(SystemFacts& facts) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr) return;
  FARPROC found = GetProcAddress(ntdll, "RtlGetVersion");
  if (found == nullptr) return;
  // Through void(*)(): the cast the compiler accepts between unrelated
  // function types without a warning.
  auto getVersion = reinterpret_cast<RtlGetVersionCall>(reinterpret_cast<void (*)()>(found));
  OsVersionRecord record;
  std::memset(&record, 0, sizeof record);
  record.size = sizeof record;
  if (getVersion(&record) != 0) return;
  facts.osMajor = record.major;
  facts.osMinor = record.minor;
  facts.osBuild = record.build;
}

void ReadProcessorName(SystemFacts& facts) {
  char name[kNameBytes];
  std::memset(name, 0, sizeof name);
  name[0] = '?';
  DWORD size = sizeof name;
  LSTATUS status = RegGetValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                                "ProcessorNameString", RRF_RT_REG_SZ, nullptr, name, &size);
  // A value too long for the buffer may leave part of it there: a value that
  // cannot be read shows as "?".
  if (status != ERROR_SUCCESS) {
    std::memset(name, 0, sizeof name);
    name[0] = '?';
  }
  name[sizeof name - 1] = '\0';
  facts.processorName = name;
}

void ReadMemory(SystemFacts& facts) {
  MEMORYSTATUSEX status;
  std::memset(&status, 0, sizeof status);
  status.dwLength = sizeof status;
  static_assert(sizeof(MEMORYSTATUSEX) == 64, "the memory status record is 64 bytes");
  if (GlobalMemoryStatusEx(&status)) facts.physicalMemoryBytes = status.ullTotalPhys;
}

void ReadAdapters(SystemFacts& facts) {
  // Zero-filled and aligned for the records the call lays out in it.
  std::vector<ULONGLONG> buffer(kAdapterBufferBytes / sizeof(ULONGLONG), 0);
  IP_ADAPTER_ADDRESSES* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  ULONG size = kAdapterBufferBytes;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // One try: a list larger than the buffer gives no adapter lines.
  if (GetAdaptersAddresses(AF_INET, flags, nullptr, list, &size) != ERROR_SUCCESS) return;
  for (IP_ADAPTER_ADDRESSES* a = list; a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == kSoftwareLoopback) continue;
    char name[kNameBytes];
    WideToUtf8(a->FriendlyName, name, sizeof name);
    for (IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKADDR* address = u->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      char text[64];
      std::memset(text, 0, sizeof text);
      const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(address);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
      AdapterAddress entry;
      entry.address = text;
      entry.name = name;
      entry.speedMbps = LinkSpeedMbps(a->TransmitLinkSpeed);
      facts.adapters.push_back(entry);
    }
  }
}

}  // namespace

SystemFacts GatherSystemFacts() {
  SystemFacts facts;
  facts.osName = "Windows";
  ReadOsVersion(facts);
  ReadProcessorName(facts);
  facts.logicalProcessors = std::thread::hardware_concurrency();
  ReadMemory(facts);
  ReadAdapters(facts);
  return facts;
}

std::string FileVersionText(const std::string& path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return "?";
  std::vector<unsigned char> info(size, 0);
  if (!GetFileVersionInfoA(path.c_str(), 0, size, info.data())) return "?";
  void* block = nullptr;
  UINT blockSize = 0;
  if (!VerQueryValueA(info.data(), "\\", &block, &blockSize) || block == nullptr ||
      blockSize < sizeof(VS_FIXEDFILEINFO)) {
    return "?";
  }
  const VS_FIXEDFILEINFO* fixed = static_cast<const VS_FIXEDFILEINFO*>(block);
  return FileVersionFromWords(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
}
