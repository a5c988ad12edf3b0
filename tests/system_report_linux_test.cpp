// The Linux side of the system report: its readings of the system's texts,
// its facts about this machine against what the system's own tools show, its
// adapters in a network namespace made for the test, and the whole report as
// a program beside its library files writes it.
#if defined(__linux__)

#include "diag/system_report_linux.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "diag/log.h"
#include "diag/system_report.h"
#include "support/child_program.h"
#include "support/program_run.h"
#include "support/pe_file.h"

namespace {


std::string Trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t\n");
  if (a == std::string::npos) return std::string();
  return s.substr(a, s.find_last_not_of(" \t\n") + 1 - a);
}

std::string ReadSys(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

TEST(SystemReportLinuxTest, KernelRelease) {
  struct Case {
    const char* release;
    unsigned long major, minor, patch;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64", 6, 1, 0},
      {"6.18.44-fc-v1607", 6, 18, 44},
      {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153},
      {"4.19", 4, 19, 0},
      {"3", 3, 0, 0},
      {"", 0, 0, 0},
      {"linux", 0, 0, 0},
      {"6.x.2", 6, 0, 0},
      {"99999999999999999999999.1", 0, 0, 0},
  };
  for (const Case& c : cases) {
    unsigned long major = 7, minor = 7, patch = 7;
    ParseKernelRelease(c.release, &major, &minor, &patch);
    EXPECT_EQ(major, c.major) << c.release;
    EXPECT_EQ(minor, c.minor) << c.release;
    EXPECT_EQ(patch, c.patch) << c.release;
  }
}

TEST(SystemReportLinuxTest, ProcessorNameFromCpuinfo) {
  const std::string x86 =
      "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\n"
      "model name\t: Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz  \nstepping\t: 10\n\n"
      "processor\t: 1\nmodel name\t: second\n";
  EXPECT_EQ(ProcessorNameFromCpuinfo(x86), "Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz");
  // 64-bit ARM kernels give no model name.
  const std::string arm =
      "processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\nCPU part\t: 0xd08\n";
  EXPECT_EQ(ProcessorNameFromCpuinfo(arm), "?");
  EXPECT_EQ(ProcessorNameFromCpuinfo(""), "?");
  EXPECT_EQ(ProcessorNameFromCpuinfo("model name\t:\nmodel name\t: later\n"), "later");
  EXPECT_EQ(ProcessorNameFromCpuinfo("model name\t: " + std::string(300, 'x')),
            std::string(255, 'x'));
}

TEST(SystemReportLinuxTest, LinkSpeedFromSysfs) {
  EXPECT_EQ(LinkSpeedFromSysfs("1000\n"), 1000u);
  EXPECT_EQ(LinkSpeedFromSysfs("100"), 100u);
  EXPECT_EQ(LinkSpeedFromSysfs("10000\n"), 10000u);
  EXPECT_EQ(LinkSpeedFromSysfs("-1\n"), 0u);  // the kernel's "unknown"
  EXPECT_EQ(LinkSpeedFromSysfs(""), 0u);      // the read failed
  EXPECT_EQ(LinkSpeedFromSysfs("fast"), 0u);
  EXPECT_EQ(LinkSpeedFromSysfs("99999999999"), 0u);
}

// The addresses that `ip` lists for interfaces that are up and running (an
// operational state of up or unknown) and not loopbacks, with the speed that
// /sys gives for each.
std::vector<AdapterAddress> AdaptersFromIp() {
  std::vector<AdapterAddress> result;
  std::istringstream lines(Shell("ip -4 -o addr show 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string index, device, family, address, word, label;
    words >> index >> device >> family >> address;
    if (family != "inet") continue;
    while (words >> word) {
      if (!word.empty() && word.back() == '\\') {
        label = word.substr(0, word.size() - 1);
        break;
      }
    }
    if (label.empty()) label = device;
    const std::string sys = "/sys/class/net/" + device + "/";
    unsigned long flags = std::strtoul(ReadSys(sys + "flags").c_str(), nullptr, 16);
    const std::string state = ReadSys(sys + "operstate");
    if (!(flags & 0x1) || (flags & 0x8) || (state != "up" && state != "unknown")) continue;
    long speed = std::atol(ReadSys(sys + "speed").c_str());
    result.push_back({address.substr(0, address.find('/')), label,
                      speed > 0 ? static_cast<std::uint32_t>(speed) : 0u});
  }
  return result;
}

std::vector<std::string> AsText(const std::vector<AdapterAddress>& adapters) {
  std::vector<std::string> text;
  for (const AdapterAddress& a : adapters) {
    text.push_back(a.address + " / " + a.name + " / " + std::to_string(a.speedMbps));
  }
  return text;
}

TEST(SystemReportLinuxTest, FactsOfThisMachine) {
  SystemFacts facts = GatherSystemFacts();
  EXPECT_EQ(facts.osName, "Linux");
  unsigned long major = 0, minor = 0, patch = 0;
  ASSERT_GE(std::sscanf(Shell("uname -r").c_str(), "%lu.%lu.%lu", &major, &minor, &patch), 2);
  EXPECT_EQ(facts.osMajor, major);
  EXPECT_EQ(facts.osMinor, minor);
  EXPECT_EQ(facts.osBuild, patch);

  std::string model = Trim(Shell("grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2-"));
  EXPECT_EQ(facts.processorName, model.empty() ? "?" : model);
  EXPECT_EQ(facts.logicalProcessors,
            static_cast<unsigned>(std::atoi(Shell("getconf _NPROCESSORS_ONLN").c_str())));
  unsigned long long kib =
      std::strtoull(Shell("awk '/^MemTotal:/ {print $2}' /proc/meminfo").c_str(), nullptr, 10);
  EXPECT_EQ(facts.physicalMemoryBytes, kib * 1024);

  std::vector<std::string> expected = AsText(AdaptersFromIp());
  EXPECT_EQ(AsText(facts.adapters), expected);
  for (const AdapterAddress& a : facts.adapters)
    EXPECT_NE(a.address.rfind("127.", 0), 0u) << a.address;
}

// In a network namespace of its own (root only), with a veth pair whose one
// end carries two addresses and an alias label, and a second pair whose peer
// is down. Runs in a forked child so that nothing of it touches this process.
TEST(SystemReportLinuxTest, AdaptersInANamespaceOfTheirOwn) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipeFds[0]);
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) _exit(77);
    // /sys shows the interfaces of the namespace that mounted it.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
      _exit(77);
    }
    std::string out;
    if (std::system("ip link set lo up") != 0) _exit(78);
    for (const std::string& s : AsText(GatherSystemFacts().adapters)) out += s + "\n";
    out += "--\n";
    const char* script =
        "ip link add tva type veth peer name tvb && ip link set tva up && ip link set tvb up && "
        "ip addr add 198.51.100.1/24 dev tva && ip addr add 198.51.100.7/24 dev tva && "
        "ip addr add 198.51.100.9/24 dev tva label tva:1 && ip addr add 198.51.100.20/24 dev tvb "
        "&& "
        "ip link add tvc type veth peer name tvd && ip link set tvc up && "
        "ip addr add 203.0.113.1/24 dev tvc && ip addr add 203.0.113.2/24 dev tvd";
    if (std::system(script) != 0) _exit(78);
    // The kernel publishes a new carrier with a short delay.
    for (int i = 0; i < 500; ++i) {
      if (ReadSys("/sys/class/net/tva/operstate") == "up" &&
          ReadSys("/sys/class/net/tvb/operstate") == "up") {
        break;
      }
      usleep(10000);
    }
    for (const std::string& s : AsText(GatherSystemFacts().adapters)) out += s + "\n";
    ssize_t written = write(pipeFds[1], out.data(), out.size());
    _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 79);
  }
  close(pipeFds[1]);
  std::string out;
  char buffer[1024];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "making a network namespace needs root";
  if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "no ip command or no veth interfaces here";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::size_t split = out.find("--\n");
  ASSERT_NE(split, std::string::npos);
  // Only the loopback is up: no adapter.
  EXPECT_EQ(out.substr(0, split), "");
  std::vector<std::string> lines;
  std::istringstream rest(out.substr(split + 3));
  std::string line;
  while (std::getline(rest, line)) lines.push_back(line);
  // The peers get their indexes in an order of the kernel's choosing; within
  // one interface the addresses keep their order. tvc has no carrier, tvd is
  // down: neither is listed.
  std::vector<std::string> tva, tvb;
  for (const std::string& l : lines)
    (l.find(" / tvb / ") != std::string::npos ? tvb : tva).push_back(l);
  EXPECT_EQ(tva,
            (std::vector<std::string>{"198.51.100.1 / tva / 10000", "198.51.100.7 / tva / 10000",
                                      "198.51.100.9 / tva:1 / 10000"}));
  EXPECT_EQ(tvb, (std::vector<std::string>{"198.51.100.20 / tvb / 10000"}));
}

}  // namespace

// Not a test of its own: the body of the child that the test below starts,
// a program that writes its report into its own logs folder.
TEST(SystemReportChild, DISABLED_Report) {
  LogOpen();
  LogPrint("Tavrisk start (shutter=1/1000, threshold -55 dBFS)");
  SystemReport(cv::getVersionString());
  LogClose();
}

namespace {

TEST(SystemReportLinuxTest, ReportOfAProgramBesideItsLibraries) {
  const std::string folder = MakeTestFolder(TAVRISK_TEST_TMP, "system_report");
  const std::string program = CopySelfInto(folder, "reporting_program");
  ASSERT_FALSE(program.empty());
  PeFileSpec puclib;  // file version 1.2.3.4
  ASSERT_TRUE(WriteBytes(folder + "/PUCLIB.dll", MakePeFile(puclib)));
  // An OpenCV library file beside the program changes nothing: the line
  // tells the OpenCV the program runs with.
  PeFileSpec opencv;
  opencv.pe32Plus = false;
  opencv.fileMs = 0x00050000;
  opencv.fileLs = 0x0000000B;
  ASSERT_TRUE(WriteBytes(folder + "/opencv_world500.dll", MakePeFile(opencv)));
  // Present but no library: no version.
  ASSERT_TRUE(WriteBytes(folder + "/PICCLIB.dll", {'n', 'o', 't', ' ', 'a', ' ', 'P', 'E'}));

  ChildResult child = RunChildTest(program, "SystemReportChild.DISABLED_Report", {});
  ASSERT_TRUE(child.started);
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.console;
  std::vector<std::string> logs = ListFileNames(folder + "/logs", "", ".log");
  ASSERT_EQ(logs.size(), 1u);
  std::vector<std::string> lines = ReadLines(folder + "/logs/" + logs[0]);

  SystemFacts facts = GatherSystemFacts();
  char memory[32];
  std::snprintf(memory, sizeof memory, "%.1f",
                static_cast<double>(facts.physicalMemoryBytes) / (1 << 30));
  std::vector<std::string> expected = {
      "Tavrisk start (shutter=1/1000, threshold -55 dBFS)",
      "OS: Linux " + std::to_string(facts.osMajor) + "." + std::to_string(facts.osMinor) +
          " build " + std::to_string(facts.osBuild),
      "CPU: " + facts.processorName + " / " + std::to_string(facts.logicalProcessors) +
          " logical processors / memory " + memory + " GB",
      "DLL: PUCLIB.dll" + std::string(11, ' ') + "1.2.3.4",
      "DLL: PUCUTIL.dll          ?",
      "DLL: IGETHERB.dll         ?",
      "DLL: PICCLIB.dll          ?",
      "OpenCV: " CV_VERSION,
  };
  for (const std::string& a : AsText(AdaptersFromIp()))
    expected.push_back("adapter: " + a + " Mbps");
  ASSERT_EQ(lines.size(), 1 + expected.size()) << child.console;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string& l = lines[i + 1];
    ASSERT_GE(l.size(), 25u);
    EXPECT_EQ(l.substr(23, 2), "  ");
    EXPECT_EQ(l.substr(25), expected[i]);
  }
  // The console got the same lines.
  for (const std::string& e : expected)
    EXPECT_NE(child.console.find("  " + e + "\n"), std::string::npos) << e;
}

#if defined(TAVRISK_PROGRAM)
// Offline mode writes no start line and no report.
TEST(SystemReportLinuxTest, OfflineModeWritesNoReport) {
  const std::string folder = MakeTestFolder(TAVRISK_TEST_TMP, "system_report_offline");
  const std::string program = folder + "/tavrisk";
  ASSERT_EQ(std::system(("cp '" TAVRISK_PROGRAM "' '" + program + "'").c_str()), 0);
  std::system(("'" + program + "' --offline '" + folder + "/missing.raw' >/dev/null 2>&1").c_str());
  std::vector<std::string> logs = ListFileNames(folder + "/logs", "", ".log");
  ASSERT_EQ(logs.size(), 1u);
  std::string log = ReadWholeFile(folder + "/logs/" + logs[0]);
  EXPECT_NE(log.find("  log file: "), std::string::npos);
  EXPECT_EQ(log.find("Tavrisk start"), std::string::npos);
  EXPECT_EQ(log.find("  OS: "), std::string::npos);
  EXPECT_EQ(log.find("  DLL: "), std::string::npos);
}
#endif

}  // namespace

#endif  // __linux__
